// The options of `render` in one table: the command line's flags, a scene
// file's keys, the help text, each value's check and its default are all read
// from it. Values are typed as they are read: a scene's numbers stay numbers.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hostapi/pf_api.h"
#include "layers/keyframes.h"
#include "media/text.h"

namespace vcli {

struct EffectControls;

// What kind of value an option takes on the command line, and in a scene.
enum class ValueKind {
  kText,       // a string; a number too in a scene (a rate: 29.97)
  kInt,        // a whole number in [lo, hi]
  kDegrees,    // a number of degrees in [lo, hi]
  kChoice,     // one of `words`; a number in a scene too (depth 16)
  kOnOff,      // on|off, or true/false in a scene
  kFlag,       // no value on the command line (or =on|off), true/false in a scene
  kSize,       // WxH, or [W, H] in a scene
  kKeyframes,  // "T:V ...", or a list of [time, value] in a scene
};

// One option: "--name" on the command line, "name" in a scene.
struct OptionSpec {
  const char* name;
  const char* value_name;  // empty for flags without a value
  const char* help;        // what it sets; range and default are added to it
  ValueKind kind;
  std::string dflt;       // the value when not given, as the flag takes it; "" none
  std::string dflt_note;  // for help, after the default: ", or the sequence's frame"
  double lo = 0, hi = 0;  // kInt, kDegrees: the range checked
  std::string words;      // kChoice: "8|16|32"
  int dims = 1;           // kKeyframes: numbers in a key's value
  const char* note = "";  // for help, after the default
  bool path = false;      // relative paths in a scene file are taken from its folder
  // A scene file may set it. Scene files travel between people: which code
  // runs is for the command line alone to say.
  bool scene_key = true;
  // The effect's control: its range and default are what the effect
  // registered, not the table's.
  bool control = false;
  const char* short_flag = "";  // "-v", beside "--name"
};
const std::vector<OptionSpec>& RenderOptions();
const OptionSpec* FindOption(const std::string& name);

// A value as read, typed by its option's kind, and where it came from.
struct OptionValue {
  OptionValue() = default;
  OptionValue(std::string given_text, std::string given_origin)
      : text(std::move(given_text)), origin(std::move(given_origin)) {}
  std::string text;            // as given (a scene's value as JSON), or the path as used
  std::string origin;          // "--samples" or "key \"samples\" of scene.json"
  bool on = false;             // kOnOff, kFlag
  int64_t integer = 0;         // kInt
  double number = 0;           // kDegrees
  int width = 0, height = 0;   // kSize
  std::vector<Keyframe> keys;  // kKeyframes, in the order given
};
// The options given, by name.
using Options = std::map<std::string, OptionValue>;

// The value given, else the option's default read as if given (an empty
// value when it has none).
OptionValue ValueOf(const Options& given, const OptionSpec& spec);

// `text` as the command line gives it (or a scene's string), checked against
// the option's kind and table range. False with the reason, which the caller
// prefixes with the origin.
bool ReadText(const OptionSpec& spec, const std::string& text, OptionValue* value,
              std::string* why);
// A scene file's JSON value, the same way.
bool ReadJson(const OptionSpec& spec, const nlohmann::json& json, OptionValue* value,
              std::string* why);
// The value as a scene file holds it, which ReadJson reads back the same.
nlohmann::json ToJson(const OptionSpec& spec, const OptionValue& value);

// The option's line of help: what it sets, its range and its default. The
// effect's controls show what `controls` registered; null when the effect
// could not be loaded.
std::string OptionHelp(const OptionSpec& spec, const EffectControls* controls);

// Reads a scene file into `options`, leaving options already present (given
// on the command line) alone. False with a message for an unreadable file,
// bad JSON (with its line and column), an unknown key or a bad value.
bool LoadSceneFile(const std::string& path, Options* options, std::string* error);

// Degrees as the host's 16.16 fixed point, rounded to nearest, where
// `degrees_per_one` degrees make 1.0: 360 for the composition's shutter, which
// the host keeps as a fraction of a frame, 1 for the effect's angle control.
PF_Fixed DegreesToFixed(double degrees, double degrees_per_one);

// A number as help and messages write it: 180, 0.5.
std::string NumberText(double v);

}  // namespace vcli
