#include "host/frame_memory.h"

#include <map>
#include <mutex>
#include <utility>

namespace vhost {
namespace {

struct Kept {
  std::mutex mutex;
  uint64_t max_bytes = 0;
  uint64_t bytes = 0;
  std::multimap<size_t, std::unique_ptr<uint8_t[]>> blocks;  // by size
};

Kept& K() {
  static Kept* kept = new Kept;  // never destroyed: blocks may end after main
  return *kept;
}

}  // namespace

void KeepFrameMemory(uint64_t max_bytes) {
  std::multimap<size_t, std::unique_ptr<uint8_t[]>> dropped;
  Kept& k = K();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.max_bytes = max_bytes;
  if (max_bytes == 0) {
    dropped.swap(k.blocks);
    k.bytes = 0;
  }
}

std::unique_ptr<uint8_t[]> TakeFrameMemory(size_t size) {
  {
    Kept& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    const auto it = k.blocks.find(size);
    if (it != k.blocks.end()) {
      std::unique_ptr<uint8_t[]> block = std::move(it->second);
      k.blocks.erase(it);
      k.bytes -= size;
      return block;
    }
  }
  return std::unique_ptr<uint8_t[]>(new uint8_t[size]);
}

void GiveFrameMemory(std::unique_ptr<uint8_t[]> block, size_t size) {
  if (!block) return;
  Kept& k = K();
  std::lock_guard<std::mutex> lock(k.mutex);
  if (k.bytes + size > k.max_bytes) {
    // Room for this size goes first to it: a render's sizes change rarely,
    // so the blocks of another size are the ones to let go.
    for (auto it = k.blocks.begin(); it != k.blocks.end() && k.bytes + size > k.max_bytes;) {
      if (it->first == size) {
        ++it;
        continue;
      }
      k.bytes -= it->first;
      it = k.blocks.erase(it);
    }
    if (k.bytes + size > k.max_bytes) return;  // freed here, outside any list
  }
  k.blocks.emplace(size, std::move(block));
  k.bytes += size;
}

uint64_t KeptFrameMemory() {
  Kept& k = K();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.bytes;
}

}  // namespace vhost
