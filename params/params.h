// The effect's four controls: their indices, ids, ranges and defaults, their
// registration, and the switch that makes one of them usable or not.
#pragma once

#include <cstdint>

#include "hostapi/pf_api.h"
#include "shell/command_context.h"

namespace veffect {

// Positions in the host's parameter array; the ids saved with projects equal
// these indices.
enum : int32_t {
  PARAM_INPUT = 0,  // the layer, supplied by the host
  PARAM_SAMPLES = 1,
  PARAM_OVERRIDE_SHUTTER = 2,
  PARAM_SHUTTER_ANGLE = 3,
  PARAM_NATIVE_BLUR = 4,
  PARAM_COUNT = 5,
};

// Choices of "Native Motion Blur", counted from 1 as the host numbers them.
enum : int32_t {
  NATIVE_BLUR_ON = 1,
  NATIVE_BLUR_OFF = 2,
};

constexpr const char* SAMPLES_NAME = "Motion Blur Samples";
constexpr int32_t SAMPLES_DEFAULT = 8;
constexpr int32_t SAMPLES_VALID_MIN = 1;
constexpr int32_t SAMPLES_VALID_MAX = 255;
constexpr int32_t SAMPLES_SLIDER_MIN = 1;
constexpr int32_t SAMPLES_SLIDER_MAX = 32;

// The checkbox has no name of its own; the text is its label.
constexpr const char* OVERRIDE_SHUTTER_NAME = "";
constexpr const char* OVERRIDE_SHUTTER_LABEL = "Override Shutter Angle";
constexpr PF_Boolean OVERRIDE_SHUTTER_DEFAULT = 1;
constexpr PF_ParamFlags OVERRIDE_SHUTTER_FLAGS =
    PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY;

// PF_Fixed degrees: the stored value is degrees times 65536.
constexpr PF_Fixed FixedDegrees(int32_t degrees) {
  return degrees * 65536;
}
constexpr const char* SHUTTER_ANGLE_NAME = "Shutter Angle";
constexpr PF_Fixed SHUTTER_ANGLE_DEFAULT = FixedDegrees(180);
constexpr PF_Fixed SHUTTER_ANGLE_VALID_MIN = FixedDegrees(0);
constexpr PF_Fixed SHUTTER_ANGLE_VALID_MAX = FixedDegrees(3600);  // ten frames of shutter
constexpr PF_Fixed SHUTTER_ANGLE_SLIDER_MIN = FixedDegrees(0);
constexpr PF_Fixed SHUTTER_ANGLE_SLIDER_MAX = FixedDegrees(360);
constexpr PF_ParamFlags SHUTTER_ANGLE_FLAGS = PF_ParamFlag_COLLAPSE_TWIRLY;

constexpr const char* NATIVE_BLUR_NAME = "Native Motion Blur";
constexpr const char* NATIVE_BLUR_CHOICES = "On|Off";
constexpr int16_t NATIVE_BLUR_CHOICE_COUNT = 2;
constexpr int16_t NATIVE_BLUR_DEFAULT = NATIVE_BLUR_OFF;

// Parameter types whose twirl-down stays as it is when the control is
// disabled: layer, checkbox, colour, point, popup, arbitrary data, path.
constexpr uint32_t TWIRL_KEPT_TYPE_MASK = 0x18F1;
constexpr uint32_t TWIRL_KEPT_TYPE_LIMIT = 12;

// Selector 4: appends controls 1 to 4 and sets num_params.
PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data);
// Make the control at `index` usable or unusable in the host's panel.
PF_Err EnableParamUI(CommandContext& context, int32_t index);
PF_Err DisableParamUI(CommandContext& context, int32_t index);

}  // namespace veffect
