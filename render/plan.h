// Sample planning for the smart pre-render: where the instants of one frame
// lie, how many there are, which time step the host renders each with, and
// the block that carries the count to the render.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostapi/pf_api.h"
#include "params/params.h"

namespace veffect {

// Sample i is checked out under FIRST_SAMPLE_CHECKOUT_ID + i.
constexpr int32_t FIRST_SAMPLE_CHECKOUT_ID = 1000;
// The 16-bit sums of an 8-bit accumulation entry hold at most 255 samples.
constexpr int32_t MAX_SAMPLES = 255;
static_assert(SAMPLES_VALID_MAX == MAX_SAMPLES, "the typed range stays within the sample cap");

// The double nearest to 1/360: the override's shutter fraction is a product
// with it, which differs in the last bit from a division by 360.
constexpr double DEGREES_TO_FRACTION = 0.002777777777777778;
// PF_Fixed to double.
constexpr double FIXED_SCALE = 1.0 / 65536.0;

struct SamplePlan {
  int32_t sample_count;      // 1 to MAX_SAMPLES
  int32_t phase_offset;      // time units from current_time to the first instant
  int32_t span_units;        // whole time units of the shutter span
  int32_t sample_time_step;  // handed with every checkout; 0 without native blur
};

// The block behind the pre-render data handle, 16 bytes where the interface
// names 4 (a mend, see SmartPreRender). The count stays at offset 0, where the
// render reads it; the dispose function lets the deletion callback, which gets
// no context, free the handle with the suite that made it.
struct PreRenderData {
  int32_t sample_count;
  void (*host_dispose_handle)(PF_Handle handle);
};
static_assert(offsetof(PreRenderData, sample_count) == 0, "the render reads the count at 0");
static_assert(offsetof(PreRenderData, host_dispose_handle) == 8, "8-byte aligned behind it");
constexpr uint64_t PRE_RENDER_DATA_SIZE = 16;
static_assert(sizeof(PreRenderData) == PRE_RENDER_DATA_SIZE, "the handle's size");

// The host's to-int: truncation toward zero, anything outside the signed
// 32-bit range (or not a number) becoming INT32_MIN.
int32_t ToInt(double value);

// The planning arithmetic alone: no host, no state.
SamplePlan PlanSamples(int32_t time_step, double comp_shutter_fraction, double comp_phase_fraction,
                       int32_t samples_value, bool override_shutter, double shutter_degrees,
                       int32_t native_blur_choice);

// The instant of sample i relative to current_time + phase_offset.
int32_t SampleOffset(const SamplePlan& plan, int32_t index);

// Empty when left >= right or top >= bottom.
bool IsEmptyRect(const PF_LRect& rect);
// Grows `into` to cover `from` (an empty `into` takes `from` as it is).
void UnionRect(PF_LRect& into, const PF_LRect& from);
// Clamps each edge of `rect` into `bounds`; an empty `bounds` replaces it.
PF_LRect ClampRect(const PF_LRect& rect, const PF_LRect& bounds);

// Reads a PF_Fixed control at a time as a double.
double ReadFixedParam(PF_InData* in_data, int32_t index, int32_t what_time, int32_t time_step,
                      uint32_t time_scale);

// Selector 23.
PF_Err SmartPreRender(PF_InData* in_data, PF_OutData* out_data, PF_PreRenderExtra* extra);

// The host's delete_pre_render_data_func: frees the block SmartPreRender made.
void DeletePreRenderData(void* pre_render_data);

}  // namespace veffect
