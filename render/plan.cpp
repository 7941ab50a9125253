#include "render/plan.h"

#include <algorithm>
#include <cstring>

#include "shell/suite_cache.h"

namespace velltrace {
namespace {

// Wrapping addition: instants far beyond the 32-bit range are the host's to
// refuse, but must not be undefined behaviour here.
int32_t AddTime(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Checks a control out, takes the first 32-bit field of its value union and
// checks it back in; the callbacks' results are not examined.
int32_t ReadIntParam(PF_InData* in_data, int32_t index, int32_t what_time, int32_t time_step,
                     uint32_t time_scale) {
  PF_ParamDef def{};
  in_data->inter.checkout_param(in_data->effect_ref, index, what_time, time_step, time_scale, &def);
  const int32_t value = def.u.sd.value;
  in_data->inter.checkin_param(in_data->effect_ref, &def);
  return value;
}

int32_t Clamp(int32_t value, int32_t low, int32_t high) {
  return value < low ? low : (value > high ? high : value);
}

}  // namespace

int32_t ToInt(double value) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(value);
}

SamplePlan PlanSamples(int32_t time_step, double comp_shutter_fraction, double comp_phase_fraction,
                       int32_t samples_value, bool override_shutter, double shutter_degrees,
                       int32_t native_blur_choice) {
  const double shutter_fraction =
      override_shutter ? shutter_degrees * DEGREES_TO_FRACTION : comp_shutter_fraction;
  const double phase_fraction = override_shutter ? 0.0 : comp_phase_fraction;
  const double frame = static_cast<double>(time_step);

  SamplePlan plan{};
  plan.phase_offset = ToInt(frame * phase_fraction);
  const double span = frame * shutter_fraction;
  plan.span_units = ToInt(span);

  // Never more samples than whole time units in the span.
  if (samples_value < 1) {
    plan.sample_count = 1;
  } else {
    plan.sample_count = Clamp(std::min(samples_value, plan.span_units), 1, MAX_SAMPLES);
  }

  if (native_blur_choice != NATIVE_BLUR_ON) {
    plan.sample_time_step = 0;
    return plan;
  }
  // One sample interval, stretched by the composition's own shutter so that
  // the host's blur of each instant reaches the next; divided in this order.
  double fraction = comp_shutter_fraction;
  if (fraction == 0.0) fraction = 1.0;
  const double w = (span / static_cast<double>(plan.sample_count)) / fraction;
  int32_t step = ToInt(w);
  if (w < 0 && static_cast<double>(step) != w && step != INT32_MIN) step -= 1;
  plan.sample_time_step = step;
  return plan;
}

int32_t SampleOffset(const SamplePlan& plan, int32_t index) {
  // In 64 bits so that no product of the running sum can overflow.
  const int64_t sum = static_cast<int64_t>(index) * plan.span_units;
  return static_cast<int32_t>(sum / plan.sample_count);
}

bool IsEmptyRect(const PF_LRect& rect) {
  return rect.left >= rect.right || rect.top >= rect.bottom;
}

void UnionRect(PF_LRect& into, const PF_LRect& from) {
  if (IsEmptyRect(into)) {
    into = from;
  } else if (!IsEmptyRect(from)) {
    into.left = std::min(into.left, from.left);
    into.top = std::min(into.top, from.top);
    into.right = std::max(into.right, from.right);
    into.bottom = std::max(into.bottom, from.bottom);
  }
}

PF_LRect ClampRect(const PF_LRect& rect, const PF_LRect& bounds) {
  if (IsEmptyRect(bounds)) return bounds;
  return PF_LRect{
      Clamp(rect.left, bounds.left, bounds.right), Clamp(rect.top, bounds.top, bounds.bottom),
      Clamp(rect.right, bounds.left, bounds.right), Clamp(rect.bottom, bounds.top, bounds.bottom)};
}

double ReadFixedParam(PF_InData* in_data, int32_t index, int32_t what_time, int32_t time_step,
                      uint32_t time_scale) {
  PF_ParamDef def{};
  in_data->inter.checkout_param(in_data->effect_ref, index, what_time, time_step, time_scale, &def);
  const double value = static_cast<double>(def.u.fd.value) * FIXED_SCALE;
  in_data->inter.checkin_param(in_data->effect_ref, &def);
  return value;
}

PF_Err SmartPreRender(PF_InData* in_data, PF_OutData* /*out_data*/, PF_PreRenderExtra* extra) {
  const int32_t now = in_data->current_time;
  const int32_t time_step = in_data->time_step;
  const uint32_t time_scale = in_data->time_scale;
  const double comp_phase = static_cast<double>(in_data->shutter_phase) * FIXED_SCALE;
  const double comp_shutter = static_cast<double>(in_data->shutter_angle) * FIXED_SCALE;

  // The host sees the controls read in this order.
  const int32_t native_blur = ReadIntParam(in_data, PARAM_NATIVE_BLUR, now, time_step, time_scale);
  const int32_t samples = ReadIntParam(in_data, PARAM_SAMPLES, now, time_step, time_scale);
  const bool override_shutter =
      ReadIntParam(in_data, PARAM_OVERRIDE_SHUTTER, now, time_step, time_scale) != 0;
  const double degrees = ReadFixedParam(in_data, PARAM_SHUTTER_ANGLE, now, time_step, time_scale);

  const SamplePlan plan = PlanSamples(time_step, comp_shutter, comp_phase, samples,
                                      override_shutter, degrees, native_blur);

  PF_RenderRequest request = extra->input->output_request;
  request.field = PF_Field_FRAME;
  request.preserve_rgb_of_zero_alpha = 0;

  PF_PreRenderOutput* output = extra->output;
  const int32_t first = AddTime(now, plan.phase_offset);
  for (int32_t i = 0; i < plan.sample_count; ++i) {
    PF_CheckoutResult result{};
    if (PF_Err err = extra->cb->checkout_layer(
            in_data->effect_ref, PARAM_INPUT, FIRST_SAMPLE_CHECKOUT_ID + i, &request,
            AddTime(first, SampleOffset(plan, i)), plan.sample_time_step, time_scale, &result)) {
      return err;
    }
    UnionRect(output->max_result_rect, result.max_result_rect);
  }
  output->result_rect = ClampRect(output->max_result_rect, request.rect);

  SuiteCache suites(in_data->pica_basicP);
  const PF_HandleSuite2& handles = suites.Get<PF_HandleSuite2>();
  PF_Handle handle = handles.host_new_handle(PRE_RENDER_DATA_SIZE);
  if (!handle) return PF_Err_NONE;
  auto* data = static_cast<PreRenderData*>(handles.host_lock_handle(handle));
  if (!data) {
    // Not handed to the host, so nobody else would ever free it.
    handles.host_dispose_handle(handle);
    return PF_Err_NONE;
  }
  std::memset(data, 0, sizeof *data);
  data->sample_count = plan.sample_count;
  data->host_dispose_handle = handles.host_dispose_handle;
  output->pre_render_data = handle;
  output->delete_pre_render_data_func = DeletePreRenderData;
  return PF_Err_NONE;
}

void DeletePreRenderData(void* pre_render_data) {
  auto handle = static_cast<PF_Handle>(pre_render_data);
  if (!handle || !*handle) return;
  const auto* data = static_cast<const PreRenderData*>(*handle);
  data->host_dispose_handle(handle);
}

}  // namespace velltrace
