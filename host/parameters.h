// The effect's parameters as the host holds them: the definitions the effect
// added, values that change over time, the exact-length array handed to each
// command, and the callbacks that read and change them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "hostapi/pf_api.h"

namespace vhost {

struct ParameterStore {
  ParameterStore();
  // The value a control has at `what_time`: its animation's, else its own.
  void ApplyAnimation(int32_t index, int32_t what_time, PF_ParamDef& def) const;

  // Index 0 is the layer, which the host supplies itself.
  std::vector<PF_ParamDef> defs;
  std::map<int32_t, std::function<int32_t(int32_t)>> animations;
  std::atomic<int64_t> checkouts_outstanding{0};
};

// The first 32-bit field of a definition's value union.
int32_t FirstValueField(const PF_ParamDef& def);
void SetFirstValueField(PF_ParamDef& def, int32_t value);

// The parameter array of one command: exactly one pointer per parameter.
// Guarded, nothing readable lies behind the last one, so that an index past
// num_params faults instead of reading a neighbour. UI commands see the
// host's own records (PF_UpdateParamUI changes them); others see copies
// holding the values at `current_time`.
class ParamList {
 public:
  ParamList(ParameterStore& store, bool host_records, int32_t current_time, bool guarded);
  ~ParamList();
  ParamList(const ParamList&) = delete;
  ParamList& operator=(const ParamList&) = delete;

  PF_ParamDef** data() { return list_; }
  int32_t size() const { return static_cast<int32_t>(count_); }

 private:
  std::vector<PF_ParamDef> current_;
  size_t count_ = 0;
  bool guarded_ = false;
  std::vector<PF_ParamDef*> plain_;  // the list when not guarded
  PF_ParamDef** list_ = nullptr;
};

// in_data->inter's callbacks and "PF Param Utils Suite" 2's PF_UpdateParamUI.
PF_Err CheckoutParam(PF_ProgPtr effect_ref, int32_t index, int32_t what_time, int32_t time_step,
                     uint32_t time_scale, PF_ParamDef* param);
PF_Err CheckinParam(PF_ProgPtr effect_ref, PF_ParamDef* param);
PF_Err AddParam(PF_ProgPtr effect_ref, int32_t index, PF_ParamDefPtr def);
PF_Err UpdateParamUI(PF_ProgPtr effect_ref, int32_t index, const PF_ParamDef* def);

}  // namespace vhost
