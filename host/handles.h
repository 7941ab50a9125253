// Memory handles: the blocks the effect asks for through host_new_handle and
// the handle suite. A handle is the address of the block pointer, so one
// dereference gives the memory, as the effect relies on; the host may move an
// unlocked block between calls, so the effect must dereference again after
// every host call.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "hostapi/pf_api.h"

namespace vhost {

class CallLog;
struct HandleBlock;

class HandleTable {
 public:
  // While relocating, new blocks come from guarded memory and unlocked ones
  // move at every host call of the command that made them (MoveUnlocked).
  HandleTable(CallLog& log, bool relocate);
  void SetRelocating(bool relocate) { relocate_.store(relocate); }
  ~HandleTable();
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // `command` is the command the block belongs to until it ends.
  PF_Handle New(uint64_t size, const void* command);
  // Each of these refuses, and records a violation, for a handle that is not
  // a live one of this table: unknown, another host's, or disposed already.
  void* Lock(PF_Handle handle, const char* during);
  void Unlock(PF_Handle handle, const char* during);
  uint64_t Size(PF_Handle handle, const char* during);
  void Dispose(PF_Handle handle, const char* during);
  // The size of a live block of this table, 0 for any other handle; records
  // nothing (for the call log).
  uint64_t PeekSize(PF_Handle handle) const;

  // Moves every unlocked block of `command` to a new address and makes the
  // old one unreadable. Nothing happens unless the table relocates.
  void MoveUnlocked(const void* command);
  // The command is over: its blocks that outlive it move with `successor`'s
  // calls from now on (the render of a pre-render's frame), or stay put.
  void EndCommand(const void* command, const void* successor = nullptr);

  int64_t alive() const { return alive_.load(std::memory_order_relaxed); }
  int64_t allocated() const { return allocated_.load(std::memory_order_relaxed); }
  int64_t moved() const { return moved_.load(std::memory_order_relaxed); }

 private:
  // The live block of this table behind `handle`, or null after recording
  // what is wrong with it. Called with mutex_ held.
  HandleBlock* Find(PF_Handle handle, const char* during);
  static void* AllocateBytes(uint64_t size, bool guarded);
  static void FreeBytes(void* bytes, uint64_t size, bool guarded);

  CallLog& log_;
  std::atomic<bool> relocate_;
  mutable std::mutex mutex_;
  std::unordered_set<HandleBlock*> live_;
  // Disposed blocks kept as tombstones, so that a second dispose is told
  // from an unknown pointer and never reads freed memory; the oldest go.
  std::vector<HandleBlock*> tombstones_;
  size_t oldest_tombstone_ = 0;
  std::atomic<int64_t> alive_{0};
  std::atomic<int64_t> allocated_{0};
  std::atomic<int64_t> moved_{0};
};

// The handle callbacks of in_data->utils and of "PF Handle Suite" 2; they
// serve the thread's current command.
PF_Handle HostNewHandle(uint64_t size);
void* HostLockHandle(PF_Handle handle);
void HostUnlockHandle(PF_Handle handle);
void HostDisposeHandle(PF_Handle handle);
uint64_t HostGetHandleSize(PF_Handle handle);

}  // namespace vhost
