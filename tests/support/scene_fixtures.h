// What the scene tests share: the controls as the effect registers them, and
// options given as flags.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "cli/options.h"
#include "cli/render/controls.h"

namespace vcli {

inline EffectControls Registered() {
  EffectControls c;
  c.samples.index = 1;
  c.samples.raw_default = 8;
  c.samples.raw_valid_min = 1;
  c.samples.raw_valid_max = 255;
  c.samples.name = "Motion Blur Samples";
  c.override_shutter.raw_default = 1;
  c.shutter_angle.raw_default = 180 << 16;
  c.shutter_angle.raw_valid_min = 0;
  c.shutter_angle.raw_valid_max = 3600 << 16;
  c.shutter_angle.valid_max = 3600;
  c.native_blur.raw_default = 2;
  c.native_on = 1;
  c.native_off = 2;
  return c;
}

inline RawOptions Flags(std::initializer_list<std::pair<const char*, const char*>> values) {
  RawOptions raw;
  for (const auto& v : values) raw[v.first] = RawValue{v.second, std::string("--") + v.first};
  return raw;
}

}  // namespace vcli
