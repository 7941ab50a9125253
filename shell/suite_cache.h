// Scoped acquisition of host suites: each suite is acquired on its first use
// within one command or pass and released, under the name and version it was
// acquired with, when the cache ends, also while an exception passes.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "hostapi/pf_api.h"

namespace veffect {

// Name and version of each suite the effect takes through a cache. The general
// template is left undefined so that asking for an unlisted suite does not
// compile.
template <class Suite>
struct SuiteTraits;
template <>
struct SuiteTraits<PF_ParamUtilsSuite2> {
  static constexpr const char* NAME = kPFParamUtilsSuite;
  static constexpr int32_t VERSION = kPFParamUtilsSuiteVersion2;
};
template <>
struct SuiteTraits<PF_HandleSuite2> {
  static constexpr const char* NAME = kPFHandleSuite;
  static constexpr int32_t VERSION = kPFHandleSuiteVersion2;
};
template <>
struct SuiteTraits<PF_iterateFloatSuite1> {
  static constexpr const char* NAME = kPFIterateFloatSuite;
  static constexpr int32_t VERSION = kPFIterateFloatSuiteVersion1;
};

// Every suite a cache may hold; its slots are counted from this list, so a
// suite can only be taken through a cache once it is listed here.
template <class... Suites>
struct SuiteList {
  static constexpr int COUNT = sizeof...(Suites);
  template <class Suite>
  static constexpr bool CONTAINS = (std::is_same_v<Suite, Suites> || ...);
};
using CachedSuites = SuiteList<PF_ParamUtilsSuite2, PF_HandleSuite2, PF_iterateFloatSuite1>;

class SuiteCache {
 public:
  // Throws PF_Err_BAD_CALLBACK_PARAM (as a PF_Err) for a null pica_basicP.
  explicit SuiteCache(SPBasicSuite* pica_basicP) : pica_(pica_basicP) {
    if (!pica_) throw PF_Err(PF_Err_BAD_CALLBACK_PARAM);
  }
  ~SuiteCache() {
    for (int i = slots_used_; i-- > 0;) pica_->ReleaseSuite(slots_[i].name, slots_[i].version);
  }
  SuiteCache(const SuiteCache&) = delete;
  SuiteCache& operator=(const SuiteCache&) = delete;

  // The suite, acquired on first use; throws PF_Err_BAD_CALLBACK_PARAM when
  // the host refuses it or hands back a null suite.
  template <class Suite>
  const Suite& Get() {
    static_assert(CachedSuites::CONTAINS<Suite>, "list the suite in CachedSuites");
    return *static_cast<const Suite*>(
        Acquire(SuiteTraits<Suite>::NAME, SuiteTraits<Suite>::VERSION));
  }

 private:
  struct Slot {
    const char* name;
    int32_t version;
    const void* suite;
  };
  static constexpr int SLOT_COUNT = CachedSuites::COUNT;

  const void* Acquire(const char* name, int32_t version) {
    for (int i = 0; i < slots_used_; ++i) {
      if (slots_[i].version == version && std::strcmp(slots_[i].name, name) == 0) {
        return slots_[i].suite;
      }
    }
    if (slots_used_ == SLOT_COUNT) throw PF_Err(PF_Err_BAD_CALLBACK_PARAM);
    const void* suite = nullptr;
    if (pica_->AcquireSuite(name, version, &suite) != kSPNoError || !suite) {
      throw PF_Err(PF_Err_BAD_CALLBACK_PARAM);
    }
    slots_[slots_used_++] = Slot{name, version, suite};
    return suite;
  }

  SPBasicSuite* pica_;
  Slot slots_[SLOT_COUNT] = {};
  int slots_used_ = 0;
};

}  // namespace veffect
