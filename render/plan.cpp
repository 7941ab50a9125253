#include "render/plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "shell/suite_cache.h"

namespace veffect {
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

}  // namespace

int32_t ToInt(double value) {
  // The open interval holds exactly the values whose truncation fits 32 bits
  // (-2147483648.9 truncates to INT32_MIN itself). The rest, and NaN, which
  // fails every comparison, become INT32_MIN, what x86-64's truncating
  // conversion gives, rather than the undefined behaviour of a cast out of
  // range.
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
    plan.sample_count = std::clamp(std::min(samples_value, plan.span_units), 1, MAX_SAMPLES);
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
  // The largest integer not above w; one outside the 32-bit range, NaN
  // included, becomes INT32_MIN through ToInt.
  plan.sample_time_step = ToInt(std::floor(w));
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
  // A non-empty bounds has left < right and top < bottom, as std::clamp needs.
  if (IsEmptyRect(bounds)) return bounds;
  return PF_LRect{std::clamp(rect.left, bounds.left, bounds.right),
                  std::clamp(rect.top, bounds.top, bounds.bottom),
                  std::clamp(rect.right, bounds.left, bounds.right),
                  std::clamp(rect.bottom, bounds.top, bounds.bottom)};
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

  // A mend: the interface asks for a handle of the 4-byte count alone and no
  // deletion function, which leaves the host no way to free it, one handle
  // lost per frame. The block is PRE_RENDER_DATA_SIZE (16) bytes instead: the
  // count at offset 0, where the render reads it, and beside it the dispose
  // function that DeletePreRenderData, which is given no context, frees the
  // handle with.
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

}  // namespace veffect
