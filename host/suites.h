// Suites handed out through SPBasicSuite: which exist, the faults injected
// into them, the balance of acquisitions and releases, and the tables
// themselves, which under HostOptions::poison_suites live only while
// acquired.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "host/host.h"
#include "hostapi/pf_api.h"

namespace vhost {

using SuiteKey = std::pair<std::string, int32_t>;

// What one host knows about suites across its commands.
class SuiteState {
 public:
  void SetFault(const SuiteKey& key, SuiteFault fault);
  // Clears suite faults, the forced pixel format and the null pica_basicP.
  void ClearFaults();
  bool FaultOf(const SuiteKey& key, SuiteFault* fault) const;
  void SetPicaNull(bool null);
  bool pica_null() const;
  void ForcePixelFormat(bool on, PF_PixelFormat code);
  bool forced_format(PF_PixelFormat* code) const;

  void Acquired(const SuiteKey& key);
  void Released(const SuiteKey& key);
  std::map<SuiteKey, int64_t> Balance() const;
  int64_t acquired() const { return acquired_.load(std::memory_order_relaxed); }
  int64_t released() const { return released_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mutex_;
  std::map<SuiteKey, SuiteFault> faults_;
  std::map<SuiteKey, int64_t> balance_;
  bool pica_null_ = false;
  bool force_format_ = false;
  PF_PixelFormat forced_format_ = PF_PixelFormat_INVALID;
  std::atomic<int64_t> acquired_{0};
  std::atomic<int64_t> released_{0};
};

// The suites one command holds: how often each is acquired and the table it
// was given. A command's calls come from one thread, so no lock.
class SuiteTables {
 public:
  explicit SuiteTables(bool poison) : poison_(poison) {}
  ~SuiteTables();
  SuiteTables(const SuiteTables&) = delete;
  SuiteTables& operator=(const SuiteTables&) = delete;

  // The table for an acquisition of `key`, null for a suite the host lacks.
  const void* Acquire(const SuiteKey& key);
  // False when the command holds no acquisition of `key`.
  bool Release(const SuiteKey& key);

 private:
  struct Held {
    int64_t count = 0;
    void* table = nullptr;  // own copy under poisoning
    size_t size = 0;
  };
  const bool poison_;
  std::map<SuiteKey, Held> held_;
};

// An address that faults when read: what a failed acquisition leaves in the
// effect's suite pointer under poisoning.
const void* UnreadableSuite();

// The SPBasicSuite callbacks.
SPErr AcquireSuite(const char* name, int32_t version, const void** suite);
SPErr ReleaseSuite(const char* name, int32_t version);

}  // namespace vhost
