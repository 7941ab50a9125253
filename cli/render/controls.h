// The effect's controls as it registered them with our host: what `info`
// shows, and the ranges and defaults that `render` checks values against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostapi/pf_api.h"

namespace vcli {

struct ControlDesc {
  int index = 0;  // position in the parameter array
  int32_t id = 0;
  int32_t type = 0;
  std::string type_name;  // "slider", "fixed slider", "checkbox", "popup", ...
  std::string name;
  std::string label;  // a checkbox's text beside the box
  int32_t flags = 0;
  int32_t ui_flags = 0;
  // Numbers as the user sees them (a fixed slider's 16.16 value as a
  // double), and the stored words.
  double value = 0, default_value = 0;
  double valid_min = 0, valid_max = 0, slider_min = 0, slider_max = 0;
  int32_t raw_value = 0, raw_default = 0, raw_valid_min = 0, raw_valid_max = 0;
  int32_t raw_slider_min = 0, raw_slider_max = 0;
  int precision = 0;
  std::vector<std::string> choices;  // a popup's, numbered from 1
};

std::string ParamTypeName(int32_t type);
// Every control behind the layer (index 0).
std::vector<ControlDesc> DescribeControls(const std::vector<PF_ParamDef>& params);

// The command-line options that set the effect's controls, and the control id
// and type each one expects.
struct ControlBinding {
  const char* option;
  int32_t id;
  int32_t type;
};
const std::vector<ControlBinding>& ControlBindings();

// The controls the options set, found by id, with the popup's "On" and "Off"
// choices. False with a message when the effect registered something else.
struct EffectControls {
  ControlDesc samples, override_shutter, shutter_angle, native_blur;
  int32_t native_on = 1, native_off = 2;
};
bool FindEffectControls(const std::vector<ControlDesc>& controls, EffectControls* out,
                        std::string* error);

}  // namespace vcli
