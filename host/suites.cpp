/*
 * Lends the effect tables of host functions, looked up by suite name and version. AcquireSuite
 * checks the faults set in the host-wide SuiteState, then takes the table from the command's
 * SuiteTables and counts the success; ReleaseSuite undoes both counts. Under poisoning each
 * command gets a guarded copy that is retired at its last release, so a pointer kept too long does
 * not lead to the shared table. SuiteState locks a mutex because commands share it, while
 * SuiteTables belongs to one command.
 */
#include "host/suites.h"

#include <cstring>

#include "host/command.h"
#include "host/guarded_memory.h"
#include "host/handles.h"
#include "host/iterate.h"
#include "host/parameters.h"

namespace vhost {
namespace {

PF_Err NewWorld(PF_ProgPtr, int32_t, int32_t, PF_Boolean, PF_PixelFormat, PF_EffectWorld*) {
  return PF_Err_BAD_CALLBACK_PARAM;  // the effect makes no worlds of its own
}
PF_Err DisposeWorld(PF_ProgPtr, PF_EffectWorld*) {
  return PF_Err_BAD_CALLBACK_PARAM;
}

// No effect reference is passed in, so the command comes from CurrentCommand, and the call fails
// outside one.
PF_Err GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format) {
  Command* c = CurrentCommand();
  if (!c) return PF_Err_BAD_CALLBACK_PARAM;
  if (auto fault = c->Enter("PF_GetPixelFormat", true)) return fault->code;
  if (!world || !format) return PF_Err_BAD_CALLBACK_PARAM;
  PF_PixelFormat forced;
  // A forced format wins before the world's record is looked at, so it is returned even for a
  // record whose depth cannot be told.
  if (c->host.suites.forced_format(&forced)) {
    *format = forced;
    return PF_Err_NONE;
  }
  Depth depth;
  if (!World::DepthOfRecord(world, &depth)) return PF_Err_BAD_CALLBACK_PARAM;
  *format = PixelFormatOf(depth);
  return PF_Err_NONE;
}

// The host's own table of a suite and its size, null for one it lacks.
const void* StaticTable(const SuiteKey& key, size_t* size) {
  // Being static, these tables keep one address for the whole run, which lets Acquire return them
  // directly when poisoning is off.
  static const PF_ParamUtilsSuite2 param_utils{&UpdateParamUI};
  static const PF_HandleSuite2 handles{&HostNewHandle, &HostLockHandle, &HostUnlockHandle,
                                       &HostDisposeHandle, &HostGetHandleSize};
  static const PF_WorldSuite2 worlds{&NewWorld, &DisposeWorld, &GetPixelFormat};
  static const PF_iterateFloatSuite1 iterate_float{&IterateRoutine<PF_PixelFloat>};
  const std::string& name = key.first;
  const int32_t version = key.second;
  // Name and version must both match; a known name with another version falls through to null.
  if (name == kPFParamUtilsSuite && version == kPFParamUtilsSuiteVersion2) {
    *size = sizeof param_utils;
    return &param_utils;
  }
  if (name == kPFHandleSuite && version == kPFHandleSuiteVersion2) {
    *size = sizeof handles;
    return &handles;
  }
  if (name == kPFWorldSuite && version == kPFWorldSuiteVersion2) {
    *size = sizeof worlds;
    return &worlds;
  }
  if (name == kPFIterateFloatSuite && version == kPFIterateFloatSuiteVersion1) {
    *size = sizeof iterate_float;
    return &iterate_float;
  }
  return nullptr;
}

}  // namespace

// ---- SuiteState -----------------------------------------------------------------

void SuiteState::SetFault(const SuiteKey& key, SuiteFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[key] = fault;
}

// Removes the faults but keeps the balance and the running totals.
void SuiteState::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
  force_format_ = false;
  pica_null_ = false;
}

// Leaves `fault` unset when it returns false, so callers must test the result first.
bool SuiteState::FaultOf(const SuiteKey& key, SuiteFault* fault) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = faults_.find(key);
  if (it == faults_.end()) return false;
  *fault = it->second;
  return true;
}

void SuiteState::SetPicaNull(bool null) {
  std::lock_guard<std::mutex> lock(mutex_);
  pica_null_ = null;
}

bool SuiteState::pica_null() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pica_null_;
}

// The code is stored even when `on` is false, but forced_format does not hand it out then.
void SuiteState::ForcePixelFormat(bool on, PF_PixelFormat code) {
  std::lock_guard<std::mutex> lock(mutex_);
  force_format_ = on;
  forced_format_ = code;
}

bool SuiteState::forced_format(PF_PixelFormat* code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (force_format_) *code = forced_format_;
  return force_format_;
}

// The total is atomic and kept outside the lock, so acquired() can read it without taking the
// mutex.
void SuiteState::Acquired(const SuiteKey& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++balance_[key];
  }
  acquired_.fetch_add(1, std::memory_order_relaxed);
}

void SuiteState::Released(const SuiteKey& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --balance_[key];
  }
  released_.fetch_add(1, std::memory_order_relaxed);
}

// A suite released as often as it was acquired keeps an entry of 0 in balance_, which is skipped
// here: two acquisitions and one release show as 1.
std::map<SuiteKey, int64_t> SuiteState::Balance() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<SuiteKey, int64_t> out;
  for (const auto& kv : balance_) {
    if (kv.second != 0) out.insert(kv);
  }
  return out;
}

// ---- SuiteTables ----------------------------------------------------------------

SuiteTables::~SuiteTables() {
  // A table the command never gave back dies with it.
  for (auto& kv : held_) {
    // Without poisoning no copy was made and the table is null, so the static tables are never
    // retired.
    if (poison_ && kv.second.table) guarded::Retire(kv.second.table, kv.second.size);
  }
}

const void* SuiteTables::Acquire(const SuiteKey& key) {
  size_t size = 0;
  const void* table = StaticTable(key, &size);
  if (!table) return nullptr;
  Held& held = held_[key];
  // Nested acquisitions share one copy: the first raises count to 1 and makes it, the second
  // raises count to 2 and returns the same address.
  if (held.count++ > 0 && held.table) return held.table;
  if (!poison_) return table;
  // A fresh copy at a fresh address for every run of acquisitions.
  void* copy = guarded::Allocate(size);
  if (!copy) {
    // Takes back the count from above, so that a failed acquisition leaves nothing to release.
    --held.count;
    return nullptr;
  }
  std::memcpy(copy, table, size);
  held.table = copy;
  held.size = size;
  return copy;
}

// Entries stay in the map at count 0, so a suite never acquired and one already given back are
// both refused.
bool SuiteTables::Release(const SuiteKey& key) {
  auto it = held_.find(key);
  if (it == held_.end() || it->second.count == 0) return false;
  if (--it->second.count == 0 && it->second.table) {
    guarded::Retire(it->second.table, it->second.size);
    // Null makes the next Acquire build a new copy, and keeps the destructor from retiring this
    // one twice.
    it->second.table = nullptr;
  }
  return true;
}

const void* UnreadableSuite() {
  return guarded::Unreadable();
}

// ---- Callbacks -------------------------------------------------------------------

SPErr AcquireSuite(const char* name, int32_t version, const void** suite) {
  Command* c = CurrentCommand();
  if (!c || !name || !suite) return kSPSuiteNotFoundError;
  const bool poison = c->host.options.poison_suites;
  if (auto fault = c->Enter("AcquireSuite", true, {version}, name)) {
    // A real host may leave anything in the pointer of a failed call.
    if (poison) *suite = UnreadableSuite();
    return fault->code;
  }
  const SuiteKey key(name, version);
  SuiteFault fault;
  if (c->host.suites.FaultOf(key, &fault)) {
    // This fault reports success with a null table. Nothing is recorded as held, so a ReleaseSuite
    // for it counts as a violation unless the command holds the suite from another call.
    if (fault == SuiteFault::kNull) {
      *suite = nullptr;
      return kSPNoError;
    }
    if (poison) *suite = UnreadableSuite();
    return kSPSuiteNotFoundError;
  }
  const void* table = c->suites.Acquire(key);
  if (!table) {
    if (poison) *suite = UnreadableSuite();
    return kSPSuiteNotFoundError;
  }
  *suite = table;
  // Reached only when the effect really got a table, so failed and null acquisitions stay out of
  // the balance.
  c->host.suites.Acquired(key);
  return kSPNoError;
}

SPErr ReleaseSuite(const char* name, int32_t version) {
  Command* c = CurrentCommand();
  if (!c || !name) return kSPSuiteNotFoundError;
  // Unlike in AcquireSuite, the result is ignored: the release goes ahead whatever Enter returns.
  c->Enter("ReleaseSuite", false, {version}, name);
  const SuiteKey key(name, version);
  // Holdings are kept per command, so giving back a suite that only another command acquired is a
  // violation, and the host's balance stays unchanged.
  if (!c->suites.Release(key)) {
    c->Violate("ReleaseSuite of \"" + key.first + "\" " + std::to_string(version) +
                   ", which the command does not hold",
               "ReleaseSuite");
    return kSPSuiteNotFoundError;
  }
  c->host.suites.Released(key);
  return kSPNoError;
}

}  // namespace vhost
