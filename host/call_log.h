// The host's record of what the effect did: every callback invocation in
// order, the faults injected into them, and the contract violations seen.
// Shared by every command of a host and safe to use from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace vhost {

class CallLog {
 public:
  // Records one call and returns the fault that fails it, if any.
  std::optional<Fault> Enter(const char* name, bool failable, std::vector<int64_t> args = {},
                             std::string text = {});
  // Records a violation seen during `during`.
  void Violate(std::string what, std::string during);

  void SetRecording(bool on);
  void InjectFault(const Fault& fault);
  void ClearFaults();
  std::vector<CallRecord> Calls() const;
  std::vector<CallRecord> CallsNamed(const std::string& name) const;
  // Forgets the calls and restarts the counts that faults are matched by.
  void ClearCalls();
  std::vector<Violation> Violations() const;
  void ClearViolations();
  int64_t calls_total() const { return calls_total_.load(std::memory_order_relaxed); }
  int64_t violation_count() const { return violation_count_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mutex_;
  bool recording_ = true;
  std::vector<CallRecord> calls_;
  std::vector<Fault> faults_;
  std::map<std::string, int64_t> call_counts_;
  int64_t failable_count_ = 0;
  std::vector<Violation> violations_;
  std::atomic<int64_t> calls_total_{0};
  std::atomic<int64_t> violation_count_{0};
};

}  // namespace vhost
