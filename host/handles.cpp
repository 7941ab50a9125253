/*
 * Hands out memory blocks to the effect and looks each handle up in a set of known blocks before
 * reading what is behind it. The callbacks at the end find the thread's current command, log the
 * call through it and pass the handle to that host's table. Disposing takes a block off the live
 * set, returns its bytes and keeps its record for a while as a tombstone. The table's lists are
 * under its own mutex and the shared registry under another; code needing both takes the table's
 * first.
 */
#include "host/handles.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "host/call_log.h"
#include "host/command.h"
#include "host/frame_memory.h"
#include "host/guarded_memory.h"

namespace vhost {

// The record stays put while the bytes behind `ptr` move, which is why the handle survives a move
// and a pointer read from it does not.
struct HandleBlock {
  void* ptr;  // first: the handle is this field's address
  uint64_t size;
  const HandleTable* owner;
  const void* command;  // whose host calls move it; null once that command ended
  int64_t locks;
  bool disposed;
  bool guarded;  // the bytes are guarded memory
};

namespace {

// Every block of every table, live or tombstone: a handle is looked up here
// before anything behind it is read, so that a stale or foreign pointer is
// told apart instead of dereferenced.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::unordered_set<const HandleBlock*>& Registry() {
  static std::unordered_set<const HandleBlock*> r;
  return r;
}

// Enough to tell a double dispose from a stray pointer for any frame's
// handles, while a long run's memory stays flat.
constexpr size_t MAX_TOMBSTONES = 4096;

}  // namespace

HandleTable::HandleTable(CallLog& log, bool relocate) : log_(log), relocate_(relocate) {}

// The records leave the registry before they are deleted, so that another table's Find cannot meet
// a freed one. Tombstones have no bytes left, only the record.
HandleTable::~HandleTable() {
  std::lock_guard<std::mutex> lock(mutex_);
  {
    std::lock_guard<std::mutex> registry(RegistryMutex());
    for (HandleBlock* b : live_) Registry().erase(b);
    for (HandleBlock* b : tombstones_) Registry().erase(b);
  }
  for (HandleBlock* b : live_) {
    FreeBytes(b->ptr, b->size, b->guarded);
    delete b;
  }
  for (HandleBlock* b : tombstones_) delete b;
}

// Size 0 becomes one byte, so that an empty block still has an address of its own. Failure is null
// on both paths: TakeFrameMemory throws, and the catch turns that into null.
void* HandleTable::AllocateBytes(uint64_t size, bool guarded) {
  if (size > SIZE_MAX / 2) return nullptr;
  const size_t n = static_cast<size_t>(size ? size : 1);
  if (guarded) return guarded::Allocate(n);
  try {
    return TakeFrameMemory(n).release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// `size` and `guarded` must be those of the allocation: kept memory is filed under its size, and
// guarded memory finds its pages from it. Size 0 becomes 1 here as in AllocateBytes.
void HandleTable::FreeBytes(void* bytes, uint64_t size, bool guarded) {
  if (guarded) {
    guarded::Retire(bytes, static_cast<size_t>(size ? size : 1));
  } else {
    GiveFrameMemory(std::unique_ptr<uint8_t[]>(static_cast<uint8_t*>(bytes)),
                    static_cast<size_t>(size ? size : 1));
  }
}

PF_Handle HandleTable::New(uint64_t size, const void* command) {
  // Handed out uncleared, as the real host does: an effect must clear what
  // it relies on.
  const bool guarded = relocate_.load();
  // The flag was read once and is stored with the block, so a SetRelocating in between cannot send
  // the bytes back to the wrong allocator.
  void* bytes = AllocateBytes(size, guarded);
  if (!bytes) return nullptr;
  auto* block = new (std::nothrow) HandleBlock{bytes, size, this, command, 0, false, guarded};
  if (!block) {
    FreeBytes(bytes, size, guarded);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(block);
    std::lock_guard<std::mutex> registry(RegistryMutex());
    Registry().insert(block);
  }
  alive_.fetch_add(1, std::memory_order_relaxed);
  allocated_.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<PF_Handle>(&block->ptr);
}

// The order of the checks matters: `owner` and `disposed` may be read only once the registry knows
// the block. A disposed handle whose tombstone has been dropped is reported as one the host never
// made.
HandleBlock* HandleTable::Find(PF_Handle handle, const char* during) {
  auto* block = reinterpret_cast<HandleBlock*>(handle);
  const char* wrong = nullptr;
  {
    std::lock_guard<std::mutex> registry(RegistryMutex());
    if (!handle) {
      wrong = "a null handle";
    } else if (!Registry().count(block)) {
      wrong = "a handle the host never made";
    } else if (block->owner != this) {
      wrong = "another host's handle";
    } else if (block->disposed) {
      wrong = "a disposed handle";
    }
  }
  if (!wrong) return block;
  log_.Violate(std::string(during) + " of " + wrong, during);
  return nullptr;
}

void* HandleTable::Lock(PF_Handle handle, const char* during) {
  std::lock_guard<std::mutex> lock(mutex_);
  HandleBlock* block = Find(handle, during);
  if (!block) return nullptr;
  // Locks are counted: after two locks, one unlock still leaves the block where it is.
  ++block->locks;
  return block->ptr;
}

void HandleTable::Unlock(PF_Handle handle, const char* during) {
  std::lock_guard<std::mutex> lock(mutex_);
  HandleBlock* block = Find(handle, during);
  if (!block) return;
  // Unlocking more often than locking leaves the block as unlocked as it can
  // be; real hosts count the same way.
  if (block->locks > 0) --block->locks;
}

uint64_t HandleTable::Size(PF_Handle handle, const char* during) {
  std::lock_guard<std::mutex> lock(mutex_);
  HandleBlock* block = Find(handle, during);
  // 0 means a refused handle or a block made with size 0.
  return block ? block->size : 0;
}

uint64_t HandleTable::PeekSize(PF_Handle handle) const {
  auto* block = reinterpret_cast<const HandleBlock*>(handle);
  std::lock_guard<std::mutex> lock(mutex_);
  // The address is only compared with the live set; the size is read once it is found there.
  return handle && live_.count(const_cast<HandleBlock*>(block)) ? block->size : 0;
}

void HandleTable::Dispose(PF_Handle handle, const char* during) {
  void* bytes = nullptr;
  uint64_t size = 0;
  bool guarded = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    HandleBlock* block = Find(handle, during);
    if (!block) return;
    live_.erase(block);
    bytes = block->ptr;
    size = block->size;
    guarded = block->guarded;
    {
      // Find reads this flag under the registry lock, so it is written under it too.
      std::lock_guard<std::mutex> registry(RegistryMutex());
      block->disposed = true;
    }
    block->ptr = nullptr;
    if (tombstones_.size() < MAX_TOMBSTONES) {
      tombstones_.push_back(block);
    } else {
      // The full list works as a ring: this slot holds the oldest tombstone, the new one takes its
      // place and the index steps on, from 4095 back to 0.
      HandleBlock*& oldest = tombstones_[oldest_tombstone_];
      {
        // Out of the registry before the delete, or a late lookup would read freed memory.
        std::lock_guard<std::mutex> registry(RegistryMutex());
        Registry().erase(oldest);
      }
      delete oldest;
      oldest = block;
      oldest_tombstone_ = (oldest_tombstone_ + 1) % MAX_TOMBSTONES;
    }
  }
  FreeBytes(bytes, size, guarded);
  alive_.fetch_sub(1, std::memory_order_relaxed);
}

void HandleTable::MoveUnlocked(const void* command) {
  // A null command must not get through: blocks whose command ended without a successor carry null
  // and are to stay put.
  if (!relocate_.load(std::memory_order_relaxed) || !command) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (HandleBlock* block : live_) {
    if (block->command != command || block->locks > 0) continue;
    void* moved = AllocateBytes(block->size, true);
    if (!moved) continue;  // stays where it is, as a host short of memory would leave it
    std::memcpy(moved, block->ptr, static_cast<size_t>(block->size));
    // The old bytes go back only after the new ones were allocated and filled, so the address
    // really changes. The block's old flag is still needed here; a block from ordinary memory
    // becomes guarded at its first move.
    FreeBytes(block->ptr, block->size, block->guarded);
    block->ptr = moved;
    block->guarded = true;
    moved_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Commands are told apart by address alone, so this has to run before another command can take the
// same address.
void HandleTable::EndCommand(const void* command, const void* successor) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (HandleBlock* block : live_) {
    if (block->command == command) block->command = successor;
  }
}

// ---- Callbacks ---------------------------------------------------------------

PF_Handle HostNewHandle(uint64_t size) {
  Command* c = CurrentCommand();
  if (!c) return nullptr;
  // A true answer from Enter makes the call fail before anything is allocated.
  if (c->Enter("host_new_handle", true, {static_cast<int64_t>(size)})) return nullptr;
  return c->host.handles.New(size, c);
}

void* HostLockHandle(PF_Handle handle) {
  Command* c = CurrentCommand();
  if (!c) return nullptr;
  if (c->Enter("host_lock_handle", true)) return nullptr;
  return c->host.handles.Lock(handle, "host_lock_handle");
}

void HostUnlockHandle(PF_Handle handle) {
  Command* c = CurrentCommand();
  if (!c) return;
  // There is no result to fail with, so Enter's answer is not used and the unlock goes ahead.
  c->Enter("host_unlock_handle", false);
  c->host.handles.Unlock(handle, "host_unlock_handle");
}

uint64_t HostGetHandleSize(PF_Handle handle) {
  Command* c = CurrentCommand();
  if (!c) return 0;
  c->Enter("host_get_handle_size", false);
  return c->host.handles.Size(handle, "host_get_handle_size");
}

void HostDisposeHandle(PF_Handle handle) {
  Command* c = CurrentCommand();
  if (!c) return;
  // PeekSize gives the log its size without recording anything; a bad handle is logged with 0, and
  // its one violation comes from Dispose.
  c->Enter("host_dispose_handle", false, {static_cast<int64_t>(c->host.handles.PeekSize(handle))});
  c->host.handles.Dispose(handle, "host_dispose_handle");
}

}  // namespace vhost
