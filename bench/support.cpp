/*
 * Supplies the benchmarks with repeatable pixels, memory figures and row-parallel loops.
 * FillSample hashes coordinates and a seed into pixels, SamplePool fills its worlds with it, and
 * PoolFor keeps one such pool in a global for callers to share. ForRows cuts a loop into blocks
 * and runs them on the process's shared thread pool.
 */
#include "bench/support.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/cpu_budget.h"
#include "host/thread_pool.h"

namespace vbench {
namespace {

// Enough distinct sample bytes to exceed the last-level cache many times, so
// that no pass finds its sample already cached by an earlier one.
constexpr uint64_t POOL_BYTES = uint64_t{256} << 20;

// Multiplies and shifts spread each input bit over the word, so neighbouring pixels and seeds give
// unrelated bytes.
uint32_t Mix(uint32_t x, uint32_t y, uint32_t seed) {
  uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

std::unique_ptr<SamplePool> g_pool;

}  // namespace

int CoreCount() {
  return vhost::CpuBudget();
}

int64_t PeakResidentKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  int64_t kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    long long v = 0;
    // Only the VmHWM line matches the literal text and yields a number; the others leave v unused.
    if (std::sscanf(line, "VmHWM: %lld kB", &v) == 1) {
      kib = v;
      break;
    }
  }
  std::fclose(f);
  return kib;
}

const char* DepthName(vhost::Depth depth) {
  switch (depth) {
    case vhost::Depth::k8:
      return "8bit";
    case vhost::Depth::k16:
      return "16bit";
    case vhost::Depth::k32:
      return "float";
  }
  return "?";
}

void FillSample(vhost::World& world, uint32_t seed) {
  for (int32_t y = 0; y < world.height(); ++y) {
    for (int32_t x = 0; x < world.width(); ++x) {
      const uint32_t h = Mix(static_cast<uint32_t>(x), static_cast<uint32_t>(y), seed);
      // The remainder is 0..254, so alpha is 1..255; a top byte of 255 wraps round to 1.
      const uint32_t a = 1 + (h >> 24) % 255;  // never transparent
      switch (world.depth()) {
        case vhost::Depth::k8:
          world.at<PF_Pixel>(x, y) =
              PF_Pixel{static_cast<uint8_t>(a), static_cast<uint8_t>(h),
                       static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)};
          break;
        case vhost::Depth::k16:
          // The shift takes 255 to 32640, which stays below 32768, the host's white at 16 bits.
          world.at<PF_Pixel16>(x, y) =
              PF_Pixel16{static_cast<uint16_t>(a << 7), static_cast<uint16_t>((h & 0xFF) << 7),
                         static_cast<uint16_t>(((h >> 8) & 0xFF) << 7),
                         static_cast<uint16_t>(((h >> 16) & 0xFF) << 7)};
          break;
        case vhost::Depth::k32:
          world.at<PF_PixelFloat>(x, y) =
              PF_PixelFloat{a / 255.0f, (h & 0xFF) / 255.0f, ((h >> 8) & 0xFF) / 255.0f,
                            ((h >> 16) & 0xFF) / 255.0f};
          break;
      }
    }
  }
}

SamplePool::SamplePool(int32_t width, int32_t height, vhost::Depth depth, int32_t samples)
    : width_(width), height_(height), depth_(depth) {
  const uint64_t bytes = static_cast<uint64_t>(width) * height * vhost::PixelBytes(depth);
  // Rounds up: a 1920x1080 8-bit world takes 8294400 bytes, so 33 of them are wanted. Width and
  // height must be positive, or this divides by zero.
  const int64_t wanted = static_cast<int64_t>((POOL_BYTES + bytes - 1) / bytes);
  const int64_t count = std::max<int64_t>(1, std::min<int64_t>({wanted, samples, 255}));
  worlds_.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    worlds_.emplace_back(width, height, depth);
    // A different seed for each world keeps their contents distinct.
    FillSample(worlds_.back(), static_cast<uint32_t>(1000 + i));
  }
}

bool SamplePool::Fits(int32_t width, int32_t height, vhost::Depth depth, int32_t samples) const {
  if (width != width_ || height != height_ || depth != depth_) return false;
  const uint64_t bytes = static_cast<uint64_t>(width) * height * vhost::PixelBytes(depth);
  const int64_t wanted = static_cast<int64_t>((POOL_BYTES + bytes - 1) / bytes);
  // The same limit as in the constructor, so a pool larger than needed also fits.
  return size() >= std::min<int64_t>({wanted, samples, 255});
}

SamplePool& PoolFor(int32_t width, int32_t height, vhost::Depth depth, int32_t samples) {
  if (!g_pool || !g_pool->Fits(width, height, depth, samples)) {
    // Frees the old pool before building the next, so the two never take up memory together.
    // References to the old pool or its worlds dangle from here on.
    g_pool.reset();
    // Asking for at least 255 samples means a later call with a higher count but the same shape
    // needs no rebuild.
    g_pool = std::make_unique<SamplePool>(width, height, depth, std::max(samples, 255));
  }
  return *g_pool;
}

void ReleasePool() {
  g_pool.reset();
}

void Team::ForRows(int32_t rows, const std::function<void(int32_t, int32_t)>& work) {
  constexpr int BLOCKS_PER_MEMBER = 8;
  // Four threads and 1080 rows give 32 blocks. Fewer rows than that give one block per row, so
  // none is empty.
  const int64_t blocks = std::min<int64_t>(rows, int64_t{threads_} * BLOCKS_PER_MEMBER);
  if (blocks <= 0) return;
  const std::function<void(int64_t)> block = [&](int64_t b) {
    // Neighbouring blocks share a bound, so rows are neither skipped nor repeated: of those 32
    // blocks, the first covers 0..33 and the second 33..67, ends excluded. b is 64-bit, which
    // keeps the product from overflowing.
    work(static_cast<int32_t>(rows * b / blocks), static_cast<int32_t>(rows * (b + 1) / blocks));
  };
  // The caller works too, so one thread fewer is asked for as help.
  vhost::SharedPool().ParallelFor(blocks, block, nullptr, threads_ - 1);
}

}  // namespace vbench
