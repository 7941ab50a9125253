/*
 * Numbers the calls reported to it, picks the injected fault that should fail one, and keeps the
 * lists of calls and violations. Enter ties these together under one mutex: it counts, matches,
 * records and returns the fault, and the counts it raises last until ClearCalls. The getters
 * return copies, so a caller can read them while other threads go on logging.
 */
#include "host/call_log.h"

namespace vhost {
namespace {

// A long run of one mistake says nothing more after this many.
constexpr size_t MAX_VIOLATIONS_KEPT = 1000;

}  // namespace

std::optional<Fault> CallLog::Enter(const char* name, bool failable, std::vector<int64_t> args,
                                    std::string text) {
  calls_total_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t nth = ++call_counts_[name];
  // Calls that cannot fail leave this count alone: with a "*" fault at nth 2, the second failable
  // call is hit, however many others came between.
  const int64_t any_nth = failable ? ++failable_count_ : 0;
  std::optional<Fault> hit;
  for (const Fault& f : faults_) {
    const bool any = f.callback.empty() || f.callback == "*";
    if ((!any && f.callback == name && f.nth == nth) || (any && failable && f.nth == any_nth)) {
      hit = f;
      break;
    }
  }
  // Counting and matching are already done, so faults fire the same way with recording off.
  if (recording_) {
    calls_.push_back(CallRecord{name, std::move(args), std::move(text), failable, hit.has_value()});
  }
  return hit;
}

void CallLog::Violate(std::string what, std::string during) {
  violation_count_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  if (violations_.size() < MAX_VIOLATIONS_KEPT) {
    violations_.push_back(Violation{std::move(what), std::move(during)});
  }
}

void CallLog::SetRecording(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = on;
}

void CallLog::InjectFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

void CallLog::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

std::vector<CallRecord> CallLog::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<CallRecord> CallLog::CallsNamed(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CallRecord> out;
  for (const CallRecord& r : calls_) {
    if (r.name == name) out.push_back(r);
  }
  return out;
}

// Injected faults stay in place, so one that has fired can fire again once the counts restart.
void CallLog::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  call_counts_.clear();
  failable_count_ = 0;
}

std::vector<Violation> CallLog::Violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

void CallLog::ClearViolations() {
  std::lock_guard<std::mutex> lock(mutex_);
  violations_.clear();
  violation_count_.store(0, std::memory_order_relaxed);
}

}  // namespace vhost
