#include "cli/scene.h"

#include <limits>
#include <sstream>

#include "media/image_write.h"
#include "media/movie.h"

namespace vcli {
namespace {

constexpr int MAX_SIZE = MAX_COMPOSITION_SIZE;
constexpr int MAX_HOST_BLUR_SAMPLES = 64;
constexpr int MAX_THREADS = 1024;
constexpr double MAX_COMP_SHUTTER_ANGLE = 720;
constexpr double MAX_COMP_SHUTTER_PHASE = 360;

std::string Quote(const std::string& s) {
  return "\"" + s + "\"";
}

std::string Number(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// The given values, read by name; every failure names where the value came
// from (the flag, or the key and its scene file).
class Values {
 public:
  Values(const RawOptions& raw, std::string* error) : raw_(raw), error_(error) {}

  bool Has(const char* name) const { return raw_.count(name) != 0; }
  const std::string& Text(const char* name) const { return raw_.at(name).text; }

  bool Fail(const char* name, const std::string& why) const {
    auto it = raw_.find(name);
    *error_ = (it != raw_.end() ? it->second.origin : std::string("--") + name) + ": " + why;
    return false;
  }
  // A whole number in [lo, hi]; `what` completes "is not a whole number ...".
  bool Int(const char* name, int64_t lo, int64_t hi, const std::string& what, int64_t* v) const {
    if (ParseInt(Text(name), lo, hi, v)) return true;
    return Fail(name, Quote(Text(name)) + " is not a whole number " + what);
  }
  bool OnOff(const char* name, bool* on, const char* must = "must be on or off") const {
    if (ParseOnOff(Text(name), on)) return true;
    return Fail(name, must);
  }
  bool Degrees(const char* name, double lo, double hi, double* v) const {
    if (ParseNumber(Text(name), v) && *v >= lo && *v <= hi) return true;
    return Fail(name, Quote(Text(name)) + " is not a number of degrees from " + Number(lo) +
                          " to " + Number(hi));
  }

 private:
  const RawOptions& raw_;
  std::string* error_;
};

bool ParseSize(const Values& in, Scene* s) {
  if (!in.Has("size")) return true;
  const std::string& t = in.Text("size");
  const size_t x = t.find('x');
  int64_t w = 0, h = 0;
  if (x == std::string::npos || !ParseInt(t.substr(0, x), 1, MAX_SIZE, &w) ||
      !ParseInt(t.substr(x + 1), 1, MAX_SIZE, &h)) {
    return in.Fail(
        "size", Quote(t) + " is not WxH with whole numbers from 1 to " + std::to_string(MAX_SIZE));
  }
  s->width = static_cast<int>(w);
  s->height = static_cast<int>(h);
  s->size_given = true;
  return true;
}

bool ParseFps(const Values& in, Scene* s) {
  if (!in.Has("fps")) return true;
  const std::string& t = in.Text("fps");
  Rational rate;
  if (!ParseRate(t, &rate)) {
    return in.Fail("fps", Quote(t) + " is not " + RATE_FORMS);
  }
  s->rate = CompRateOf(rate, t);
  return true;
}

bool ParseFrames(const Values& in, Scene* s) {
  if (!in.Has("frames")) return true;
  const std::string& t = in.Text("frames");
  // Frame f starts at f x duration, which must stay a 32-bit host time.
  const int64_t max_frame = MaxFrame(s->rate);
  const size_t dash = t.find('-', 1);
  int64_t a = 0, b = 0;
  const bool ok = dash == std::string::npos ? ParseInt(t, 0, max_frame, &a)
                                            : ParseInt(t.substr(0, dash), 0, max_frame, &a) &&
                                                  ParseInt(t.substr(dash + 1), 0, max_frame, &b);
  if (!ok) {
    return in.Fail("frames", Quote(t) + " is not A-B with frame numbers from 0 to " +
                                 std::to_string(max_frame));
  }
  if (dash == std::string::npos) b = a;
  if (b < a) return in.Fail("frames", Quote(t) + " ends before it starts");
  s->first_frame = a;
  s->last_frame = b;
  s->frames_given = true;
  return true;
}

bool ParseCompShutter(const Values& in, Scene* s) {
  double v = 0;
  if (in.Has("comp-shutter-angle")) {
    if (!in.Degrees("comp-shutter-angle", 0, MAX_COMP_SHUTTER_ANGLE, &v)) return false;
    s->comp_shutter_angle = DegreesToFixed(v, 360);
  }
  if (in.Has("comp-shutter-phase")) {
    if (!in.Degrees("comp-shutter-phase", -MAX_COMP_SHUTTER_PHASE, MAX_COMP_SHUTTER_PHASE, &v))
      return false;
    s->comp_shutter_phase = DegreesToFixed(v, 360);
  }
  return true;
}

// The effect's controls: defaults and ranges as it registered them.
bool ParseControls(const Values& in, const EffectControls& controls, Scene* s) {
  s->samples = controls.samples.raw_default;
  if (in.Has("samples")) {
    const ControlDesc& c = controls.samples;
    int64_t v = 0;
    if (!in.Int("samples", c.raw_valid_min, c.raw_valid_max,
                "in the range " + std::to_string(c.raw_valid_min) + " to " +
                    std::to_string(c.raw_valid_max) + " of \"" + c.name + "\"",
                &v)) {
      return false;
    }
    s->samples = static_cast<int32_t>(v);
  }
  bool on = controls.override_shutter.raw_default != 0;
  if (in.Has("override") && !in.OnOff("override", &on)) return false;
  s->override_shutter = on ? 1 : 0;
  s->shutter_angle = controls.shutter_angle.raw_default;
  if (in.Has("shutter-angle")) {
    const ControlDesc& c = controls.shutter_angle;
    double v = 0;
    if (!in.Degrees("shutter-angle", c.valid_min, c.valid_max, &v)) return false;
    const PF_Fixed fixed = DegreesToFixed(v, 1);
    if (fixed < c.raw_valid_min || fixed > c.raw_valid_max) {
      return in.Fail("shutter-angle",
                     Quote(in.Text("shutter-angle")) + " is outside the control's range");
    }
    s->shutter_angle = fixed;
  }
  s->native_blur = controls.native_blur.raw_default;
  if (in.Has("native-blur")) {
    if (!in.OnOff("native-blur", &on)) return false;
    s->native_blur = on ? controls.native_on : controls.native_off;
  }
  s->native_blur_on = s->native_blur == controls.native_on;
  return true;
}

bool ParseDepth(const Values& in, Scene* s) {
  if (!in.Has("depth")) return true;
  int64_t bits = 0;
  if (!ParseInt(in.Text("depth"), 8, 32, &bits) ||
      !vhost::DepthFromBits(static_cast<int>(bits), &s->depth)) {
    return in.Fail("depth", Quote(in.Text("depth")) + " is not 8, 16 or 32");
  }
  return true;
}

bool ParseLayerSource(const Values& in, Scene* s) {
  const char* given = nullptr;
  for (const char* name : {"layer-image", "layer-sequence", "layer-movie"}) {
    if (!in.Has(name)) continue;
    if (given) {
      return in.Fail(name, std::string("give either --") + given + " or --" + name + ", not both");
    }
    given = name;
  }
  if (in.Has("layer-image")) {
    s->layer = LayerKind::kImage;
    s->layer_path = in.Text("layer-image");
    if (s->layer_path.empty()) return in.Fail("layer-image", "needs a file name");
  } else if (in.Has("layer-movie") || (in.Has("layer-sequence") &&
                                       IsMovieExtension(ExtensionOf(in.Text("layer-sequence"))))) {
    // A movie is footage too: --layer-sequence takes one as well.
    s->layer = LayerKind::kMovie;
    s->layer_path = in.Text(given);
    if (s->layer_path.empty()) return in.Fail(given, "needs a file name");
    if (!IsMovieExtension(ExtensionOf(s->layer_path))) {
      return in.Fail(given, Quote(s->layer_path) +
                                " is not a movie (.mov, .mp4, .m4v, .mkv, .webm, .avi or .mxf)");
    }
  } else if (in.Has("layer-sequence")) {
    s->layer = LayerKind::kSequence;
    s->layer_path = in.Text("layer-sequence");
    FramePattern p;
    std::string why;
    if (!FramePattern::Parse(s->layer_path, &p, &why)) {
      return in.Fail("layer-sequence", Quote(s->layer_path) + " " + why);
    }
  }
  const bool footage = s->layer == LayerKind::kSequence || s->layer == LayerKind::kMovie;
  s->layer_rate = RateOf(s->rate);
  if (in.Has("layer-fps")) {
    if (!footage) return in.Fail("layer-fps", "applies to --layer-movie or --layer-sequence only");
    if (!ParseRate(in.Text("layer-fps"), &s->layer_rate)) {
      return in.Fail("layer-fps", Quote(in.Text("layer-fps")) + " is not " + RATE_FORMS);
    }
    s->layer_rate_given = true;
  }
  if (in.Has("layer-blend")) {
    if (!ParseLayerBlend(in.Text("layer-blend"), &s->layer_blend)) {
      return in.Fail("layer-blend", Quote(in.Text("layer-blend")) + " is not none, mix or motion");
    }
    if (!footage && s->layer_blend != LayerBlend::kNone) {
      return in.Fail("layer-blend", "applies to --layer-movie or --layer-sequence only");
    }
  }
  return true;
}

// Where the sequence starts, and how large a layer file may be.
bool ParseLayerLimits(const Values& in, Scene* s) {
  if (in.Has("layer-start")) {
    if (s->layer != LayerKind::kSequence && s->layer != LayerKind::kMovie)
      return in.Fail("layer-start", "applies to --layer-movie or --layer-sequence only");
    if (s->layer == LayerKind::kMovie && in.Text("layer-start") == "file")
      return in.Fail("layer-start", "file applies to a sequence's numbered files only");
    const int64_t max_frame = MaxFrame(s->rate);
    s->layer_start_file = in.Text("layer-start") == "file";
    if (!s->layer_start_file &&
        !ParseInt(in.Text("layer-start"), -max_frame, max_frame, &s->layer_start)) {
      return in.Fail("layer-start",
                     Quote(in.Text("layer-start")) + " is not file or a frame number from " +
                         std::to_string(-max_frame) + " to " + std::to_string(max_frame));
    }
  }
  if (in.Has("max-layer-pixels")) {
    const int64_t most = std::numeric_limits<int32_t>::max();
    if (!in.Int("max-layer-pixels", 1, most, "from 1 to " + std::to_string(most),
                &s->max_layer_pixels)) {
      return false;
    }
  }
  return true;
}

bool ParseLayerMotion(const Values& in, Scene* s) {
  const struct {
    const char* name;
    int dims;
    Track* track;
  } tracks[] = {
      {"position", 2, &s->position}, {"rotation", 1, &s->rotation}, {"scale", 1, &s->scale}};
  for (const auto& t : tracks) {
    if (!in.Has(t.name)) continue;
    if (s->layer != LayerKind::kImage) return in.Fail(t.name, "animates --layer-image only");
    std::string why;
    if (!Track::Parse(in.Text(t.name), t.dims, t.track, &why)) return in.Fail(t.name, why);
  }
  if (in.Has("host-blur") && !in.OnOff("host-blur", &s->host_blur)) return false;
  if (in.Has("host-blur-samples")) {
    int64_t v = 0;
    if (!in.Int("host-blur-samples", 1, MAX_HOST_BLUR_SAMPLES,
                "from 1 to " + std::to_string(MAX_HOST_BLUR_SAMPLES), &v)) {
      return false;
    }
    s->host_blur_samples = static_cast<int>(v);
  }
  return true;
}

bool ParseOutput(const Values& in, Scene* s) {
  const std::string output = in.Has("output") ? in.Text("output") : DefaultOutput(s->depth);
  std::string why;
  if (IsMovieOutputExtension(ExtensionOf(output))) {
    if (output.find('%') != std::string::npos || output.find('#') != std::string::npos) {
      return in.Fail("output", Quote(output) + " is one movie file: no frame field");
    }
    s->output_movie = output;
    s->output_ext = ExtensionOf(output);
  } else if (!FramePattern::Parse(output, &s->output, &why)) {
    return in.Fail("output", Quote(output) + " " + why);
  }
  if (s->output_movie.empty()) {
    s->output_ext = ExtensionOf(s->output.suffix());
    if (!IsWritableExtension(s->output_ext)) {
      return in.Fail("output", Quote(output) +
                                   " must end in .png, .tif, .tiff or .exr, or be a .mkv, .mov or "
                                   ".mp4 movie");
    }
  }
  const char* const TRUE_FALSE = "must be true or false";
  if (in.Has("compare") && !in.OnOff("compare", &s->compare, TRUE_FALSE)) return false;
  if (in.Has("quiet") && !in.OnOff("quiet", &s->quiet, TRUE_FALSE)) return false;
  bool overwrite = true;
  if (in.Has("no-clobber") && !in.OnOff("no-clobber", &s->no_clobber, TRUE_FALSE)) return false;
  if (in.Has("overwrite") && !in.OnOff("overwrite", &overwrite, TRUE_FALSE)) return false;
  if (in.Has("no-clobber") && in.Has("overwrite") && s->no_clobber == overwrite) {
    return in.Fail("no-clobber", "give either --no-clobber or --overwrite, not both");
  }
  if (in.Has("overwrite") && !overwrite) s->no_clobber = true;
  if (in.Has("contact-sheet")) {
    s->contact_sheet = in.Text("contact-sheet");
    if (ExtensionOf(s->contact_sheet) != "png") {
      return in.Fail("contact-sheet", "must be a .png file");
    }
    if (s->contact_sheet.find('%') != std::string::npos ||
        s->contact_sheet.find('#') != std::string::npos) {
      return in.Fail("contact-sheet", "is one file: no frame field");
    }
  }
  return true;
}

bool ParseRun(const Values& in, Scene* s) {
  if (in.Has("threads")) {
    int64_t v = 0;
    if (!in.Int("threads", 0, MAX_THREADS,
                "from 0 (every usable CPU) to " + std::to_string(MAX_THREADS), &v)) {
      return false;
    }
    s->threads = static_cast<int>(v);
  }
  if (in.Has("plugin")) s->plugin = in.Text("plugin");
  return true;
}

}  // namespace

int64_t MaxFrame(const CompRate& rate) {
  return std::numeric_limits<int32_t>::max() / rate.frame_duration - 2;
}

std::string DefaultOutput(vhost::Depth depth) {
  return depth == vhost::Depth::k32 ? "out/frame_####.exr" : "out/frame_####.png";
}

bool ParseScene(const RawOptions& raw, const EffectControls& controls, Scene* out,
                std::string* error) {
  // Every name in `raw` must be an option: catches typos in callers.
  for (const auto& kv : raw) {
    const OptionSpec* spec = FindOption(kv.first);
    if (!spec) {
      *error = kv.second.origin + ": unknown option";
      return false;
    }
    std::string why;
    if (spec->path && !CheckPathText(kv.second.text, &why)) {
      *error = kv.second.origin + ": " + why;
      return false;
    }
  }
  const Values in(raw, error);
  Scene s;
  if (!ParseSize(in, &s) || !ParseFps(in, &s) || !ParseFrames(in, &s) ||
      !ParseCompShutter(in, &s) || !ParseControls(in, controls, &s) || !ParseDepth(in, &s) ||
      !ParseLayerSource(in, &s) || !ParseLayerLimits(in, &s) || !ParseLayerMotion(in, &s) ||
      !ParseOutput(in, &s) || !ParseRun(in, &s)) {
    return false;
  }
  *out = std::move(s);
  return true;
}

}  // namespace vcli
