#include "cli/scene.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/image_io.h"

namespace vcli {
namespace {

constexpr int MAX_SIZE = 16384;
constexpr int MAX_HOST_BLUR_SAMPLES = 64;
constexpr int MAX_THREADS = 1024;
constexpr double MAX_COMP_SHUTTER_ANGLE = 720;
constexpr double MAX_COMP_SHUTTER_PHASE = 360;

const char* const ON_OFF = "on|off";

bool Has(const RawOptions& raw, const char* name) {
  return raw.count(name) != 0;
}

std::string Quote(const std::string& s) {
  return "\"" + s + "\"";
}

std::string Number(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

bool ParseOnOff(const std::string& text, bool* on) {
  if (text == "on") {
    *on = true;
    return true;
  }
  if (text == "off") {
    *on = false;
    return true;
  }
  return false;
}

// A JSON value as the text the same flag would take.
bool JsonToText(const OptionSpec& spec, const nlohmann::json& v, std::string* text,
                std::string* why) {
  const std::string name = spec.name;
  const bool keyframes = name == "position" || name == "rotation" || name == "scale";
  if (v.is_boolean()) {
    *text = v.get<bool>() ? "on" : "off";
    return true;
  }
  if (v.is_number_integer() || v.is_number_unsigned()) {
    *text = v.dump();
    return true;
  }
  if (v.is_number_float()) {
    *text = v.dump();
    return true;
  }
  if (v.is_string()) {
    *text = v.get<std::string>();
    return true;
  }
  if (v.is_array() && name == "size" && v.size() == 2 && v[0].is_number_integer() &&
      v[1].is_number_integer()) {
    *text = v[0].dump() + "x" + v[1].dump();
    return true;
  }
  if (v.is_array() && keyframes) {
    std::string out;
    for (const auto& pair : v) {
      std::string one;
      if (pair.is_string()) {
        one = pair.get<std::string>();
      } else if (pair.is_array() && pair.size() == 2 && pair[0].is_number()) {
        one = pair[0].dump() + ":";
        if (pair[1].is_number()) {
          one += pair[1].dump();
        } else if (pair[1].is_array() && pair[1].size() == 2 && pair[1][0].is_number() &&
                   pair[1][1].is_number()) {
          one += pair[1][0].dump() + "," + pair[1][1].dump();
        } else {
          *why = "a keyframe's value must be a number or [x, y]";
          return false;
        }
      } else {
        *why = "each keyframe must be \"time:value\" or [time, value]";
        return false;
      }
      out += (out.empty() ? "" : ";") + one;
    }
    *text = out;
    return true;
  }
  *why = std::string("must be ") +
         (spec.value_name[0] ? "a " + std::string(spec.value_name) + " value" : "true or false");
  return false;
}

}  // namespace

const std::vector<OptionSpec>& RenderOptions() {
  static const std::vector<OptionSpec> options = {
      {"plugin", "PATH", "the effect module (Mirevo.so, or Mirevo.aex for its descriptor)", true},
      {"size", "WxH", "composition size (default 960x540, or the layer image's size)", false},
      {"fps", "RATE", "24, 25, 30, 48, 50, 60, 23.976, 29.97 or 59.94 (default 24)", false},
      {"frames", "A-B", "frames to render, inclusive (default 0-23)", false},
      {"comp-shutter-angle", "DEG", "composition shutter angle, 0 to 720 (default 180)", false},
      {"comp-shutter-phase", "DEG", "composition shutter phase, -360 to 360 (default -90)", false},
      {"samples", "N", "the effect's Motion Blur Samples (default as registered)", false},
      {"override", ON_OFF, "the effect's Override Shutter Angle checkbox", false},
      {"shutter-angle", "DEG", "the effect's Shutter Angle, used while override is on", false},
      {"native-blur", ON_OFF, "the effect's Native Motion Blur", false},
      {"depth", "8|16|32", "bits per channel of every world (default 8)", false},
      {"layer-image", "FILE", "a still image as the layer, moved by the keyframes", true},
      {"layer-sequence", "PATTERN", "numbered image files as the layer (frame_####.png)", true},
      {"layer-fps", "RATE", "frame rate of the sequence (default the composition's)", false},
      {"position", "T:X,Y ...", "keyframes of the image's centre in pixels (seconds:x,y)", false},
      {"rotation", "T:DEG ...", "keyframes of the image's turn, clockwise degrees", false},
      {"scale", "T:PCT ...", "keyframes of the image's size in percent", false},
      {"host-blur", ON_OFF, "the host's own motion blur of the moving layer (default off)", false},
      {"host-blur-samples", "N", "instants of the host's own blur, 1 to 64 (default 8)", false},
      {"output", "PATTERN",
       "output files, #### or %04d for the frame (default out/frame_####.png, .exr at 32)", true},
      {"compare", "", "also write each frame without the effect (name_without.ext)", false},
      {"contact-sheet", "FILE", "write a PNG sheet of a few frames without and with the effect",
       true},
      {"threads", "N", "threads of the host's iterate routines (default every core)", false},
      {"quiet", "", "print nothing but errors", false},
  };
  return options;
}

const OptionSpec* FindOption(const std::string& name) {
  for (const OptionSpec& o : RenderOptions()) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

bool LoadSceneFile(const std::string& path, RawOptions* raw, std::string* error) {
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
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    *error = where + ": not valid JSON (" + e.what() + ")";
    return false;
  }
  if (!doc.is_object()) {
    *error = where + ": must hold one JSON object of option names and values";
    return false;
  }
  const fs::path base = fs::path(path).parent_path();
  RawOptions from_file;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string origin = "key " + Quote(it.key()) + " of " + path;
    const OptionSpec* spec = FindOption(it.key());
    if (!spec) {
      *error = where + ": unknown key " + Quote(it.key()) +
               " (the keys are the names of render's flags without --)";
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

bool ParseInt(const std::string& text, int64_t lo, int64_t hi, int64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    if (v > (std::numeric_limits<int64_t>::max() - 9) / 10) return false;
    v = v * 10 + (text[i] - '0');
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return false;
  *value = v;
  return true;
}

std::string DefaultOutput(vhost::Depth depth) {
  return depth == vhost::Depth::k32 ? "out/frame_####.exr" : "out/frame_####.png";
}

bool ParseScene(const RawOptions& raw, const EffectControls& controls, Scene* out,
                std::string* error) {
  Scene s;
  auto fail = [&](const char* name, const std::string& why) {
    auto it = raw.find(name);
    *error = (it != raw.end() ? it->second.origin : std::string("--") + name) + ": " + why;
    return false;
  };
  auto text = [&](const char* name) -> const std::string& { return raw.at(name).text; };
  // Every name in `raw` must be an option: catches typos in callers.
  for (const auto& kv : raw) {
    if (!FindOption(kv.first)) {
      *error = kv.second.origin + ": unknown option";
      return false;
    }
  }

  if (Has(raw, "size")) {
    const std::string& t = text("size");
    const size_t x = t.find('x');
    int64_t w = 0, h = 0;
    if (x == std::string::npos || !ParseInt(t.substr(0, x), 1, MAX_SIZE, &w) ||
        !ParseInt(t.substr(x + 1), 1, MAX_SIZE, &h)) {
      return fail("size", Quote(t) + " is not WxH with whole numbers from 1 to " +
                              std::to_string(MAX_SIZE));
    }
    s.width = static_cast<int>(w);
    s.height = static_cast<int>(h);
    s.size_given = true;
  }

  s.rate = FindCompRate("24");
  if (Has(raw, "fps")) {
    const std::string& t = text("fps");
    s.rate = FindCompRate(t);
    double v = 0;
    if (!s.rate && ParseNumber(t, &v)) {
      for (const CompRate& r : CompRates()) {
        double rv = 0;
        if (ParseNumber(r.name, &rv) && rv == v) s.rate = &r;
      }
    }
    if (!s.rate) return fail("fps", Quote(t) + " is not one of " + CompRateList());
  }

  if (Has(raw, "frames")) {
    const std::string& t = text("frames");
    // Frame f starts at f x duration, which must stay a 32-bit host time.
    const int64_t max_frame = std::numeric_limits<int32_t>::max() / s.rate->frame_duration - 2;
    const size_t dash = t.find('-', 1);
    int64_t a = 0, b = 0;
    const bool ok = dash == std::string::npos ? ParseInt(t, 0, max_frame, &a)
                                              : ParseInt(t.substr(0, dash), 0, max_frame, &a) &&
                                                    ParseInt(t.substr(dash + 1), 0, max_frame, &b);
    if (!ok) {
      return fail("frames", Quote(t) + " is not A-B with frame numbers from 0 to " +
                                std::to_string(max_frame));
    }
    if (dash == std::string::npos) b = a;
    if (b < a) return fail("frames", Quote(t) + " ends before it starts");
    s.first_frame = a;
    s.last_frame = b;
  }

  auto degrees = [&](const char* name, double lo, double hi, double* v) {
    if (!ParseNumber(text(name), v) || *v < lo || *v > hi) {
      return fail(name, Quote(text(name)) + " is not a number of degrees from " + Number(lo) +
                            " to " + Number(hi));
    }
    return true;
  };
  if (Has(raw, "comp-shutter-angle")) {
    double v = 0;
    if (!degrees("comp-shutter-angle", 0, MAX_COMP_SHUTTER_ANGLE, &v)) return false;
    s.comp_shutter_angle = static_cast<PF_Fixed>(std::llround(v / 360.0 * 65536.0));
  }
  if (Has(raw, "comp-shutter-phase")) {
    double v = 0;
    if (!degrees("comp-shutter-phase", -MAX_COMP_SHUTTER_PHASE, MAX_COMP_SHUTTER_PHASE, &v))
      return false;
    s.comp_shutter_phase = static_cast<PF_Fixed>(std::llround(v / 360.0 * 65536.0));
  }

  // The effect's controls: defaults and ranges as it registered them.
  s.samples = controls.samples.raw_default;
  if (Has(raw, "samples")) {
    int64_t v = 0;
    const ControlDesc& c = controls.samples;
    if (!ParseInt(text("samples"), c.raw_valid_min, c.raw_valid_max, &v)) {
      return fail("samples", Quote(text("samples")) + " is not a whole number in the range " +
                                 std::to_string(c.raw_valid_min) + " to " +
                                 std::to_string(c.raw_valid_max) + " of \"" + c.name + "\"");
    }
    s.samples = static_cast<int32_t>(v);
  }
  s.override_shutter = controls.override_shutter.raw_default != 0 ? 1 : 0;
  if (Has(raw, "override")) {
    bool on = false;
    if (!ParseOnOff(text("override"), &on)) return fail("override", "must be on or off");
    s.override_shutter = on ? 1 : 0;
  }
  s.shutter_angle = controls.shutter_angle.raw_default;
  if (Has(raw, "shutter-angle")) {
    const ControlDesc& c = controls.shutter_angle;
    double v = 0;
    if (!degrees("shutter-angle", c.valid_min, c.valid_max, &v)) return false;
    const long long fixed = std::llround(v * 65536.0);
    if (fixed < c.raw_valid_min || fixed > c.raw_valid_max) {
      return fail("shutter-angle",
                  Quote(text("shutter-angle")) + " is outside the control's range");
    }
    s.shutter_angle = static_cast<PF_Fixed>(fixed);
  }
  s.native_blur = controls.native_blur.raw_default;
  if (Has(raw, "native-blur")) {
    bool on = false;
    if (!ParseOnOff(text("native-blur"), &on)) return fail("native-blur", "must be on or off");
    s.native_blur = on ? controls.native_on : controls.native_off;
  }
  s.native_blur_on = s.native_blur == controls.native_on;

  if (Has(raw, "depth")) {
    int64_t bits = 0;
    if (!ParseInt(text("depth"), 8, 32, &bits) ||
        !vhost::DepthFromBits(static_cast<int>(bits), &s.depth)) {
      return fail("depth", Quote(text("depth")) + " is not 8, 16 or 32");
    }
  }

  // The layer.
  if (Has(raw, "layer-image") && Has(raw, "layer-sequence")) {
    return fail("layer-sequence", "give either --layer-image or --layer-sequence, not both");
  }
  if (Has(raw, "layer-image")) {
    s.layer = LayerKind::kImage;
    s.layer_path = text("layer-image");
    if (s.layer_path.empty()) return fail("layer-image", "needs a file name");
  } else if (Has(raw, "layer-sequence")) {
    s.layer = LayerKind::kSequence;
    s.layer_path = text("layer-sequence");
    FramePattern p;
    std::string why;
    if (!FramePattern::Parse(s.layer_path, &p, &why)) {
      return fail("layer-sequence", Quote(s.layer_path) + " " + why);
    }
  }
  s.layer_rate = RateOf(*s.rate);
  if (Has(raw, "layer-fps")) {
    if (s.layer != LayerKind::kSequence)
      return fail("layer-fps", "applies to --layer-sequence only");
    if (!ParseLayerRate(text("layer-fps"), &s.layer_rate)) {
      return fail("layer-fps", Quote(text("layer-fps")) +
                                   " is not a frame rate above 0 and up to "
                                   "1000 (at most three decimals)");
    }
    s.layer_rate_given = true;
  }
  struct TrackOption {
    const char* name;
    int dims;
    Track* track;
  } tracks[] = {{"position", 2, &s.position}, {"rotation", 1, &s.rotation}, {"scale", 1, &s.scale}};
  for (const TrackOption& t : tracks) {
    if (!Has(raw, t.name)) continue;
    if (s.layer != LayerKind::kImage) return fail(t.name, "animates --layer-image only");
    std::string why;
    if (!Track::Parse(text(t.name), t.dims, t.track, &why)) return fail(t.name, why);
  }
  if (Has(raw, "host-blur")) {
    if (!ParseOnOff(text("host-blur"), &s.host_blur)) return fail("host-blur", "must be on or off");
  }
  if (Has(raw, "host-blur-samples")) {
    int64_t v = 0;
    if (!ParseInt(text("host-blur-samples"), 1, MAX_HOST_BLUR_SAMPLES, &v)) {
      return fail("host-blur-samples", Quote(text("host-blur-samples")) +
                                           " is not a whole number from 1 to " +
                                           std::to_string(MAX_HOST_BLUR_SAMPLES));
    }
    s.host_blur_samples = static_cast<int>(v);
  }

  // Output.
  const std::string output = Has(raw, "output") ? text("output") : DefaultOutput(s.depth);
  {
    std::string why;
    if (!FramePattern::Parse(output, &s.output, &why))
      return fail("output", Quote(output) + " " + why);
    s.output_ext = ExtensionOf(s.output.suffix());
    if (!IsWritableExtension(s.output_ext)) {
      return fail("output", Quote(output) + " must end in .png, .tif, .tiff or .exr");
    }
  }
  auto flag = [&](const char* name, bool* v) {
    if (!Has(raw, name)) return true;
    if (!ParseOnOff(text(name), v)) return fail(name, "must be true or false");
    return true;
  };
  if (!flag("compare", &s.compare) || !flag("quiet", &s.quiet)) return false;
  if (Has(raw, "contact-sheet")) {
    s.contact_sheet = text("contact-sheet");
    if (ExtensionOf(s.contact_sheet) != "png") return fail("contact-sheet", "must be a .png file");
    if (s.contact_sheet.find('%') != std::string::npos ||
        s.contact_sheet.find('#') != std::string::npos) {
      return fail("contact-sheet", "is one file: no frame field");
    }
  }
  if (Has(raw, "threads")) {
    int64_t v = 0;
    if (!ParseInt(text("threads"), 0, MAX_THREADS, &v)) {
      return fail("threads", Quote(text("threads")) +
                                 " is not a whole number from 0 (every core) to " +
                                 std::to_string(MAX_THREADS));
    }
    s.threads = static_cast<int>(v);
  }
  if (Has(raw, "plugin")) s.plugin = text("plugin");
  *out = std::move(s);
  return true;
}

}  // namespace vcli
