#include "cli/options.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "media/text.h"

namespace vcli {
namespace {

const char* const ON_OFF = "on|off";

std::string Quote(const std::string& s) {
  return "\"" + s + "\"";
}

// One keyframe of a scene's list: "time:value", [time, number] or
// [time, [x, y]], as the text the flag takes.
bool KeyframeToText(const nlohmann::json& pair, std::string* text, std::string* why) {
  if (pair.is_string()) {
    *text = pair.get<std::string>();
    return true;
  }
  if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number()) {
    *why = "each keyframe must be \"time:value\" or [time, value]";
    return false;
  }
  const nlohmann::json& v = pair[1];
  if (v.is_number()) {
    *text = pair[0].dump() + ":" + v.dump();
    return true;
  }
  if (v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number()) {
    *text = pair[0].dump() + ":" + v[0].dump() + "," + v[1].dump();
    return true;
  }
  *why = "a keyframe's value must be a number or [x, y]";
  return false;
}

// A JSON value as the text the same flag would take.
bool JsonToText(const OptionSpec& spec, const nlohmann::json& v, std::string* text,
                std::string* why) {
  if (v.is_boolean()) {
    *text = v.get<bool>() ? "on" : "off";
    return true;
  }
  if (v.is_number()) {
    *text = v.dump();
    return true;
  }
  if (v.is_string()) {
    *text = v.get<std::string>();
    return true;
  }
  if (v.is_array() && spec.kind == ValueKind::kSize && v.size() == 2 && v[0].is_number_integer() &&
      v[1].is_number_integer()) {
    *text = v[0].dump() + "x" + v[1].dump();
    return true;
  }
  if (v.is_array() && spec.kind == ValueKind::kKeyframes) {
    std::string out;
    for (const auto& pair : v) {
      std::string one;
      if (!KeyframeToText(pair, &one, why)) return false;
      out += (out.empty() ? "" : ";") + one;
    }
    *text = out;
    return true;
  }
  const std::string flag = std::string("--") + spec.name + " " + spec.value_name;
  switch (spec.kind) {
    case ValueKind::kOnOff:
    case ValueKind::kFlag:
      *why = "must be true or false";
      break;
    case ValueKind::kSize:
      *why = "must be [width, height] or a string as " + flag + " takes";
      break;
    case ValueKind::kKeyframes:
      *why = "must be a list of [time, value] or a string as " + flag + " takes";
      break;
    case ValueKind::kText:
      *why = "must be a number or a string as " + flag + " takes";
      break;
  }
  return false;
}

// The scene file's JSON document, or false with a message.
bool ReadJson(const std::string& path, nlohmann::json* doc, std::string* error) {
  namespace fs = std::filesystem;
  const std::string where = "--scene " + path;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    *error = where + ": " + (fs::exists(path, ec) ? "not a file" : "no such file");
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = where + ": cannot be read";
    return false;
  }
  try {
    *doc = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    *error = where + ": not valid JSON (" + e.what() + ")";
    return false;
  }
  if (!doc->is_object()) {
    *error = where + ": must hold one JSON object of option names and values";
    return false;
  }
  return true;
}

using K = ValueKind;

// The table itself: flags, scene keys and help are all read from it.
const OptionSpec OPTIONS[] = {
    {"plugin", "PATH",
     "the effect module: Mirevo.so, or Mirevo.aex for its descriptor (default the Mirevo.so "
     "beside velltrace); never a scene key",
     K::kText, true, false},
    {"size", "WxH", "composition size (default 960x540, or the sequence's frame)", K::kSize, false},
    {"fps", "RATE", "composition rate: 24, 25, 29.97, 30000/1001, any N/D up to 1000 (default 24)",
     K::kText, false},
    {"frames", "A-B", "frames to render, inclusive (default 0-23, or the sequence's)", K::kText,
     false},
    {"comp-shutter-angle", "DEG",
     "composition shutter angle, 0 to 720 (default 180); the effect uses it only with "
     "--override off, the host's own blur always",
     K::kText, false},
    {"comp-shutter-phase", "DEG",
     "composition shutter phase, -360 to 360 (default -90); as the angle, the effect uses it "
     "only with --override off",
     K::kText, false},
    {"samples", "N", "the effect's Motion Blur Samples, 1 to 255 (default 8)", K::kText, false},
    {"override", ON_OFF,
     "the effect's Override Shutter Angle: on, its own --shutter-angle; off, the "
     "composition's shutter (default on)",
     K::kOnOff, false},
    {"shutter-angle", "DEG",
     "the effect's Shutter Angle, 0 to 3600, used while --override is on (default 180)", K::kText,
     false},
    {"native-blur", ON_OFF, "the effect's Native Motion Blur (default off)", K::kOnOff, false},
    {"depth", "8|16|32", "bits per channel of every world (default 8)", K::kText, false},
    {"layer-image", "FILE",
     "a still image as the layer, moved by the keyframes (PNG, TIFF, EXR, DPX, Cineon, JPEG; "
     "default the built-in test card)",
     K::kText, true},
    {"layer-sequence", "PATTERN",
     "numbered image files as the layer (frame_####.exr), read as --layer-image", K::kText, true},
    {"layer-movie", "FILE",
     "a movie as the layer, .mov, .mp4, .m4v, .mkv, .webm, .avi or .mxf, as --layer-sequence "
     "takes one too (default none)",
     K::kText, true},
    {"layer-fps", "RATE",
     "frame rate of the footage, as --fps (default the movie's, or the composition's)", K::kText,
     false},
    {"layer-blend", "MODE",
     "footage between its frames: none, the frame before; mix, a cross-fade; motion, along the "
     "motion (default none)",
     K::kText, false},
    {"layer-start", "FRAME|file",
     "composition frame of the footage's first frame, or file: the first file's number (default "
     "0)",
     K::kText, false},
    {"max-layer-pixels", "N", "refuse larger layer files (default 268435456, 16384x16384)",
     K::kText, false},
    {"position", "T:X,Y ...",
     "keyframes of the image's centre in pixels, seconds:x,y (default the composition's centre)",
     K::kKeyframes, false},
    {"rotation", "T:DEG ...", "keyframes of the image's turn, clockwise degrees (default 0)",
     K::kKeyframes, false},
    {"scale", "T:PCT ...", "keyframes of the image's size in percent (default 100)", K::kKeyframes,
     false},
    {"host-blur", ON_OFF, "the host's own motion blur of the moving layer (default off)", K::kOnOff,
     false},
    {"host-blur-samples", "N", "instants of the host's own blur, 1 to 64 (default 8)", K::kText,
     false},
    {"output", "PATTERN",
     "output files .png (8 or 16 bits), .tif/.tiff (as deep as the render) or .exr (float), "
     "#### or %04d for the frame; or one movie: .mkv (FFV1), .mov (PNG), .mp4 (H.264 over "
     "black) (default out/frame_####.png, .exr at 32)",
     K::kText, true},
    {"compare", "", "also write each frame without the effect, name_without.ext (default off)",
     K::kFlag, false},
    {"no-clobber", "",
     "leave existing output files as they are: skip frames whose files exist (default off)",
     K::kFlag, false},
    {"overwrite", "", "replace existing output files (the default)", K::kFlag, false},
    {"contact-sheet", "FILE",
     "write a PNG sheet of a few frames without and with the effect (default none)", K::kText,
     true},
    {"threads", "N",
     "threads to render, decode and write with (default every usable CPU; 1 runs all on one)",
     K::kText, false},
    {"quiet", "", "print nothing but errors (default off)", K::kFlag, false},
};

}  // namespace

const std::vector<OptionSpec>& RenderOptions() {
  static const std::vector<OptionSpec> options(std::begin(OPTIONS), std::end(OPTIONS));
  return options;
}

const OptionSpec* FindOption(const std::string& name) {
  for (const OptionSpec& o : RenderOptions()) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

bool LoadSceneFile(const std::string& path, RawOptions* raw, std::string* error) {
  nlohmann::json doc;
  if (!ReadJson(path, &doc, error)) return false;
  const std::filesystem::path base = std::filesystem::path(path).parent_path();
  RawOptions from_file;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string origin = "key " + Quote(it.key()) + " of " + path;
    const OptionSpec* spec = FindOption(it.key());
    if (!spec) {
      std::vector<std::string> keys;
      for (const OptionSpec& o : RenderOptions()) {
        if (o.scene_key) keys.push_back(o.name);
      }
      const std::string near = Suggest(it.key(), keys);
      *error = "--scene " + path + ": unknown key " + Quote(Printable(it.key())) +
               (near.empty() ? " (the keys are the names of render's flags without --)"
                             : " (did you mean " + Quote(near) + "?)");
      return false;
    }
    if (!spec->scene_key) {
      *error = origin + ": a scene file cannot choose the code that runs; give --" + spec->name +
               " on the command line";
      return false;
    }
    std::string text, why;
    if (!JsonToText(*spec, it.value(), &text, &why)) {
      *error = origin + ": " + why;
      return false;
    }
    if (spec->path && !text.empty() && text[0] != '/' && !base.empty()) {
      text = base.string() + "/" + text;
    }
    from_file[it.key()] = RawValue{text, origin};
  }
  for (auto& kv : from_file) raw->emplace(kv.first, kv.second);  // flags win
  return true;
}

bool ParseOnOff(const std::string& text, bool* on) {
  if (text != "on" && text != "off") return false;
  *on = text == "on";
  return true;
}

PF_Fixed DegreesToFixed(double degrees, double degrees_per_one) {
  return static_cast<PF_Fixed>(std::llround(degrees / degrees_per_one * 65536.0));
}

}  // namespace vcli
