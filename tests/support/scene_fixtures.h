// What the scene tests share: the controls as the effect registers them, and
// options given as flags.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "cli/options.h"
#include "cli/render/controls.h"
#include "cli/scene.h"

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

// Options as the command line reads them: each value checked as it is
// parsed. False with the message, "--name: why", for the first bad one.
inline bool ReadFlags(std::initializer_list<std::pair<const char*, const char*>> values,
                      Options* given, std::string* error) {
  for (const auto& v : values) {
    const OptionSpec* spec = FindOption(v.first);
    OptionValue value(v.second, std::string("--") + v.first);
    std::string why;
    if (!spec || !ReadText(*spec, v.second, &value, &why)) {
      *error = value.origin + ": " + (spec ? why : "no such option");
      return false;
    }
    (*given)[v.first] = value;
  }
  return true;
}

// Good flags; a bad one fails the test.
inline Options Flags(std::initializer_list<std::pair<const char*, const char*>> values) {
  Options given;
  std::string error;
  EXPECT_TRUE(ReadFlags(values, &given, &error)) << error;
  return given;
}

// The flags read, then the scene checked against the registered controls:
// what render does before it loads a file.
inline bool ParseFlags(std::initializer_list<std::pair<const char*, const char*>> values,
                       Scene* scene, std::string* error) {
  Options given;
  return ReadFlags(values, &given, error) && ParseScene(given, Registered(), scene, error);
}

}  // namespace vcli
