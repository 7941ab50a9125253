/*
 * Registers the effect's controls with the host and later greys them out or restores them. At
 * setup each control's function fills a shared record through Begin, sets its own fields and hands
 * it over through Add, in the order that fixes the controls' positions. Afterwards DisableParamUI
 * and EnableParamUI copy the host's current record, change its flags and send the copy back
 * through UpdateParamUI.
 */
#include "params/params.h"

#include <cstring>
#include <initializer_list>

namespace veffect {
namespace {

// Next free index: the host appends behind the controls it already has.
constexpr int32_t APPEND_PARAM_INDEX = -1;

void Begin(PF_InData* in_data, PF_ParamDef& def, PF_ParamType type, const char* name) {
  // Clears what the previous control left in the shared record, so Begin must run before any other
  // field is set; fields not set afterwards stay zero.
  std::memset(&def, 0, sizeof def);
  def.param_type = type;
  in_data->utils->ansi.strcpy(def.name, name);
}

PF_Err Add(PF_InData* in_data, PF_ParamDef& def, int32_t id) {
  // The id names the control independently of its position in the list.
  def.uu.id = id;
  return in_data->inter.add_param(in_data->effect_ref, APPEND_PARAM_INDEX, &def);
}

PF_Err AddSamples(PF_InData* in_data, PF_ParamDef& def) {
  Begin(in_data, def, PF_Param_SLIDER, SAMPLES_NAME);
  def.u.sd.value = SAMPLES_DEFAULT;
  def.u.sd.dephault = SAMPLES_DEFAULT;
  def.u.sd.valid_min = SAMPLES_VALID_MIN;
  def.u.sd.valid_max = SAMPLES_VALID_MAX;
  def.u.sd.slider_min = SAMPLES_SLIDER_MIN;
  def.u.sd.slider_max = SAMPLES_SLIDER_MAX;
  def.u.sd.value_str[0] = '\0';
  def.u.sd.value_desc[0] = '\0';
  return Add(in_data, def, PARAM_SAMPLES);
}

PF_Err AddOverrideShutter(PF_InData* in_data, PF_ParamDef& def) {
  Begin(in_data, def, PF_Param_CHECKBOX, OVERRIDE_SHUTTER_NAME);
  def.u.bd.value = OVERRIDE_SHUTTER_DEFAULT;
  def.u.bd.dephault = OVERRIDE_SHUTTER_DEFAULT;
  // Only the pointer is stored here, unlike the name, which Begin copies into the record.
  def.u.bd.u.nameptr = OVERRIDE_SHUTTER_LABEL;
  def.flags = OVERRIDE_SHUTTER_FLAGS;
  return Add(in_data, def, PARAM_OVERRIDE_SHUTTER);
}

PF_Err AddShutterAngle(PF_InData* in_data, PF_ParamDef& def) {
  Begin(in_data, def, PF_Param_FIX_SLIDER, SHUTTER_ANGLE_NAME);
  def.u.fd.value = SHUTTER_ANGLE_DEFAULT;
  def.u.fd.dephault = SHUTTER_ANGLE_DEFAULT;
  def.u.fd.valid_min = SHUTTER_ANGLE_VALID_MIN;
  def.u.fd.valid_max = SHUTTER_ANGLE_VALID_MAX;
  def.u.fd.slider_min = SHUTTER_ANGLE_SLIDER_MIN;
  def.u.fd.slider_max = SHUTTER_ANGLE_SLIDER_MAX;
  def.u.fd.value_str[0] = '\0';
  def.u.fd.value_desc[0] = '\0';
  // No decimals are shown, though the slider's value is fixed-point.
  def.u.fd.precision = 0;
  def.u.fd.display_flags = 0;
  def.flags = SHUTTER_ANGLE_FLAGS;
  return Add(in_data, def, PARAM_SHUTTER_ANGLE);
}

PF_Err AddNativeBlur(PF_InData* in_data, PF_ParamDef& def) {
  Begin(in_data, def, PF_Param_POPUP, NATIVE_BLUR_NAME);
  def.u.pd.num_choices = NATIVE_BLUR_CHOICE_COUNT;
  // Popup choices count from 1, not 0.
  def.u.pd.dephault = NATIVE_BLUR_DEFAULT;
  def.u.pd.value = NATIVE_BLUR_DEFAULT;
  def.u.pd.u.namesptr = NATIVE_BLUR_CHOICES;
  return Add(in_data, def, PARAM_NATIVE_BLUR);
}

// Disabling a control collapses its twirl-down unless its type is one the
// host keeps as it is.
bool CollapsesWhenDisabled(PF_ParamType type) {
  const uint32_t t = static_cast<uint32_t>(type);
  // Bit t of the mask stands for type t: type 3 is kept when bit 3 is set. The limit is tested
  // first, so that a type above it is never used as a shift count.
  return t > TWIRL_KEPT_TYPE_LIMIT || ((TWIRL_KEPT_TYPE_MASK >> t) & 1u) == 0;
}

PF_Err UpdateParamUI(CommandContext& context, int32_t index, const PF_ParamDef& def) {
  const PF_ParamUtilsSuite2& suite = context.suites.Get<PF_ParamUtilsSuite2>();
  return suite.PF_UpdateParamUI(context.in_data->effect_ref, index, &def);
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data) {
  // One record serves all four controls; the host keeps its own copies.
  PF_ParamDef def;
  using AddFn = PF_Err (*)(PF_InData*, PF_ParamDef&);
  // The first failure ends setup and goes back to the host, with num_params not yet set.
  for (AddFn add : {AddSamples, AddOverrideShutter, AddShutterAngle, AddNativeBlur}) {
    if (PF_Err err = add(in_data, def)) return err;
  }
  out_data->num_params = PARAM_COUNT;
  return PF_Err_NONE;
}

PF_Err DisableParamUI(CommandContext& context, int32_t index) {
  // A copy, so the host's own record stays as it is.
  PF_ParamDef def = *context.params[index];
  // The flag is added to those already set, so other UI flags survive; `index` is a position in
  // context.params and is not checked here.
  def.ui_flags |= PF_PUI_DISABLED;
  if (CollapsesWhenDisabled(def.param_type)) def.flags |= PF_ParamFlag_COLLAPSE_TWIRLY;
  return UpdateParamUI(context, index, def);
}

PF_Err EnableParamUI(CommandContext& context, int32_t index) {
  // flags pass as the host holds them: the twirl-down keeps its state.
  PF_ParamDef def = *context.params[index];
  // Clears this one bit only, undoing what DisableParamUI set in ui_flags.
  def.ui_flags &= ~PF_PUI_DISABLED;
  return UpdateParamUI(context, index, def);
}

}  // namespace veffect
