// The options of `render` in one table: the command line's flags, a scene
// file's keys and the help text are all read from it. Beside it, the few
// parsers that every option shares.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hostapi/pf_api.h"
#include "media/text.h"

namespace vcli {

// What kind of value an option takes, which decides how a scene file's JSON
// value becomes the text the flag would take.
enum class ValueKind {
  kText,       // a string or a number
  kOnOff,      // on|off, or true/false in a scene
  kFlag,       // no value on the command line, true/false in a scene
  kSize,       // WxH, or [W, H] in a scene
  kKeyframes,  // "T:V ...", or a list of [time, value] in a scene
};

// One option of `render`: "--name" on the command line, "name" in a scene.
struct OptionSpec {
  const char* name;
  const char* value_name;  // empty for flags without a value
  const char* help;
  ValueKind kind;
  bool path;  // relative paths in a scene file are taken from its folder
  // A scene file may set it. Scene files travel between people: which code
  // runs is for the command line alone to say.
  bool scene_key = true;
};
const std::vector<OptionSpec>& RenderOptions();
const OptionSpec* FindOption(const std::string& name);

// A value as given, and where from, for messages.
struct RawValue {
  std::string text;
  std::string origin;  // "--samples" or "key \"samples\" of scene.json"
};
using RawOptions = std::map<std::string, RawValue>;

// Reads a scene file into `raw`, leaving keys already present (given on the
// command line) alone. False with a message for an unreadable file, bad JSON,
// an unknown key or a value of the wrong kind.
bool LoadSceneFile(const std::string& path, RawOptions* raw, std::string* error);

// "on" or "off", exactly.
bool ParseOnOff(const std::string& text, bool* on);
// Degrees as the host's 16.16 fixed point, rounded to nearest, where
// `degrees_per_one` degrees make 1.0: 360 for the composition's shutter, which
// the host keeps as a fraction of a frame, 1 for the effect's angle control.
PF_Fixed DegreesToFixed(double degrees, double degrees_per_one);

}  // namespace vcli
