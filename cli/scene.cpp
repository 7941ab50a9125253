/*
 * Turns options given by name into one checked Scene, and answers which frames that scene renders.
 * ParseScene runs a chain of parsers that read through one Values object and fill one local Scene,
 * where later parsers use what earlier ones stored. The first failure writes a message naming the
 * option's origin and ends the chain. The caller's Scene is assigned after all of them succeed, so
 * a failed parse leaves it as it was.
 */
#include "cli/scene.h"

#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "media/frame_list.h"
#include "media/image_write.h"
#include "media/movie.h"

namespace vcli {
namespace {

std::string Quote(const std::string& s) {
  return "\"" + s + "\"";
}

// The given values, read by name, else their defaults; every failure names
// where the value came from (the flag, or the key and its scene file).
class Values {
 public:
  Values(const Options& given, std::string* error) : given_(given), error_(error) {}

  // True for a value that was given, even one equal to the default. Get cannot tell the two apart,
  // so the parsers ask here before they refuse an option that does not apply.
  bool Has(const char* name) const { return given_.count(name) != 0; }
  // The value given, or the table's default.
  OptionValue Get(const char* name) const { return ValueOf(given_, *FindOption(name)); }
  std::string Text(const char* name) const { return Get(name).text; }

  // Returns false so that a parser can leave with return in.Fail(...). A name that was not given
  // has no origin, and its flag stands in for it, such as --fps.
  bool Fail(const char* name, const std::string& why) const {
    auto it = given_.find(name);
    *error_ = (it != given_.end() ? it->second.origin : std::string("--") + name) + ": " + why;
    return false;
  }

 private:
  const Options& given_;
  std::string* error_;
};

// Cannot fail; the bool lets it stand in ParseScene's chain. size_given tells the renderer whether
// it may replace this size with that of the footage.
bool ParseSize(const Values& in, Scene* s) {
  s->width = in.Get("size").width;
  s->height = in.Get("size").height;
  s->size_given = in.Has("size");
  return true;
}

bool ParseFps(const Values& in, Scene* s) {
  const std::string t = in.Text("fps");
  Rational rate;
  if (!ParseRate(t, &rate)) {
    return in.Fail("fps", Quote(t) + " is not " + RATE_FORMS);
  }
  s->rate = CompRateOf(rate, t);
  return true;
}

// A part "A-B" that runs down without a step is more likely a slip than a
// wish to render backwards: that takes a step ("9-3x1").
bool RunsDownUnasked(const std::string& part) {
  // The search starts at 1 so that a leading minus is a sign, not the range dash: -5--9 splits
  // into -5 and -9, which runs down and is refused, while -5 alone has no dash and passes. A part
  // with x or y carries its step and is left alone.
  const size_t dash = part.find('-', 1);
  if (dash == std::string::npos || part.find_first_of("xy") != std::string::npos) return false;
  int64_t a = 0, b = 0;
  return ParseInt(part.substr(0, dash), INT64_MIN / 2, INT64_MAX / 2, &a) &&
         ParseInt(part.substr(dash + 1), INT64_MIN / 2, INT64_MAX / 2, &b) && b < a;
}

bool ParseFrames(const Values& in, Scene* s) {
  const std::string t = in.Text("frames");
  // Frame f starts at f x duration, which must stay a 32-bit host time.
  const int64_t max_frame = MaxFrame(s->rate);
  std::vector<int64_t> frames;
  std::string why;
  if (!ParseFrameList(t, -max_frame, max_frame, &frames, &why)) {
    return in.Fail("frames", Quote(t) + " is not a frame list (N, A-B, A-BxN or A-ByN, joined by " +
                                 "commas) with frame numbers from " + std::to_string(-max_frame) +
                                 " to " + std::to_string(max_frame) + ": " + why);
  }
  for (const std::string& part : OIIO::Strutil::splits(t, ",")) {
    if (RunsDownUnasked(part)) {
      return in.Fail("frames", Quote(part) +
                                   " ends before it starts; to render it counting down, " +
                                   "give " + part + "x1");
    }
  }
  // Sorting a copy keeps the order asked for in frames and puts repeats next to each other for
  // adjacent_find: 1-5,3 becomes 1 2 3 3 4 5, and frame 3 is reported.
  std::vector<int64_t> sorted = frames;
  std::sort(sorted.begin(), sorted.end());
  const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
  if (twice != sorted.end()) {
    return in.Fail("frames", Quote(t) + " names frame " + std::to_string(*twice) + " twice");
  }
  // The lowest and highest frame, not the first and last to render: 9-3x1 gives 3 and 9. front()
  // and back() need at least one frame in the parsed list.
  s->first_frame = sorted.front();
  s->last_frame = sorted.back();
  // One ascending run is the range itself.
  const bool run =
      frames == sorted && sorted.back() - sorted.front() + 1 == static_cast<int64_t>(sorted.size());
  // An empty frame_list stands for the whole range, and FrameCount, FrameAt and RendersFrame
  // depend on that. 1-3,4-6 collapses to the range 1 to 6; 1-9x2 keeps its list, as 5 frames do
  // not fill a span of 9, and so does 3-1x1, whose order differs from the sorted one.
  s->frame_list = run ? std::vector<int64_t>() : std::move(frames);
  s->frames_given = in.Has("frames");
  return true;
}

// The effect's controls: defaults and ranges as it registered them.
bool ParseControls(const Values& in, const EffectControls& controls, Scene* s) {
  s->samples = controls.samples.raw_default;
  if (in.Has("samples")) {
    const ControlDesc& c = controls.samples;
    const int64_t v = in.Get("samples").integer;
    if (v < c.raw_valid_min || v > c.raw_valid_max) {
      return in.Fail("samples", Quote(in.Text("samples")) + " is not a whole number in the range " +
                                    std::to_string(c.raw_valid_min) + " to " +
                                    std::to_string(c.raw_valid_max) + " of \"" + c.name + "\"");
    }
    s->samples = static_cast<int32_t>(v);
  }
  const bool on =
      in.Has("override") ? in.Get("override").on : controls.override_shutter.raw_default != 0;
  s->override_shutter = on ? 1 : 0;
  s->shutter_angle = controls.shutter_angle.raw_default;
  if (in.Has("shutter-angle")) {
    const ControlDesc& c = controls.shutter_angle;
    const double v = in.Get("shutter-angle").number;
    if (v < c.valid_min || v > c.valid_max) {
      return in.Fail("shutter-angle",
                     Quote(in.Text("shutter-angle")) + " is not a number of degrees from " +
                         NumberText(c.valid_min) + " to " + NumberText(c.valid_max));
    }
    // A second check, on the stored form: a value inside the degree limits is converted to 16.16
    // degrees (180 becomes 11796480), and the result must also lie in the control's raw range.
    const PF_Fixed fixed = DegreesToFixed(v, 1);
    if (fixed < c.raw_valid_min || fixed > c.raw_valid_max) {
      return in.Fail("shutter-angle",
                     Quote(in.Text("shutter-angle")) + " is outside the control's range");
    }
    s->shutter_angle = fixed;
  }
  s->native_blur = controls.native_blur.raw_default;
  if (in.Has("native-blur")) {
    // The control has its own raw values for on and off, which need not be 1 and 0. native_blur_on
    // is derived from the raw value afterwards, so it covers the registered default too.
    s->native_blur = in.Get("native-blur").on ? controls.native_on : controls.native_off;
  }
  s->native_blur_on = s->native_blur == controls.native_on;
  return true;
}

// The composition's shutter and the worlds' depth.
bool ParseComposition(const Values& in, Scene* s) {
  // Scaled by 360, unlike the effect's own angle: these are 16.16 fractions of a frame, so 180
  // degrees is 32768 and a phase of -90 is -16384.
  s->comp_shutter_angle = DegreesToFixed(in.Get("comp-shutter-angle").number, 360);
  s->comp_shutter_phase = DegreesToFixed(in.Get("comp-shutter-phase").number, 360);
  int64_t bits = 0;
  if (!ParseInt(in.Text("depth"), 8, 32, &bits) ||
      !vhost::DepthFromBits(static_cast<int>(bits), &s->depth)) {
    return in.Fail("depth", Quote(in.Text("depth")) + " is not 8, 16 or 32");
  }
  s->depth_given = in.Has("depth");
  return true;
}

bool ParseLayerSource(const Values& in, Scene* s) {
  const char* given = nullptr;
  // Leaves given at the one source named, or null for none. With two, the message is put on the
  // later name in this list, whatever their order on the command line.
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
    // Can fail for --layer-movie alone: a --layer-sequence value reached this branch by having a
    // movie extension.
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
  // One footage frame per composition frame, unless --layer-fps replaces it below.
  s->layer_rate = RateOf(s->rate);
  if (in.Has("layer-fps")) {
    if (!footage) return in.Fail("layer-fps", "applies to --layer-movie or --layer-sequence only");
    if (!ParseRate(in.Text("layer-fps"), &s->layer_rate)) {
      return in.Fail("layer-fps", Quote(in.Text("layer-fps")) + " is not " + RATE_FORMS);
    }
    s->layer_rate_given = true;
  }
  ParseLayerBlend(in.Text("layer-blend"), &s->layer_blend);  // one of the table's words
  s->square_pixels = in.Get("square-pixels").on;
  // Has is part of the test, so a default does not trip scenes without a movie; the option is
  // refused just when it was given. The gap and hold checks below work alike.
  if (in.Has("square-pixels") && s->layer != LayerKind::kMovie) {
    return in.Fail("square-pixels", "applies to --layer-movie only");
  }
  const std::string gap = in.Text("layer-gap");
  s->layer_gap = gap == "hold"          ? SequenceGap::kHold
                 : gap == "transparent" ? SequenceGap::kTransparent
                                        : SequenceGap::kError;
  if (in.Has("layer-gap") && s->layer != LayerKind::kSequence) {
    return in.Fail("layer-gap", "applies to an image sequence (--layer-sequence) only");
  }
  s->layer_hold = in.Get("layer-hold").on;
  if (in.Has("layer-hold") && !footage) {
    return in.Fail("layer-hold", "applies to --layer-movie or --layer-sequence only");
  }
  // This test goes by the value, not by Has: an explicit none asks for nothing and is accepted
  // without footage.
  if (!footage && s->layer_blend != LayerBlend::kNone) {
    return in.Fail("layer-blend", "applies to --layer-movie or --layer-sequence only");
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
  }
  const int64_t max_frame = MaxFrame(s->rate);
  s->layer_start_file = in.Text("layer-start") == "file";
  // The word "file" skips the number and leaves layer_start as Scene set it. Otherwise the limits
  // are those of --frames.
  if (!s->layer_start_file &&
      !ParseInt(in.Text("layer-start"), -max_frame, max_frame, &s->layer_start)) {
    return in.Fail("layer-start",
                   Quote(in.Text("layer-start")) + " is not file or a frame number from " +
                       std::to_string(-max_frame) + " to " + std::to_string(max_frame));
  }
  s->max_layer_pixels = in.Get("max-layer-pixels").integer;
  return true;
}

bool ParseLayerMotion(const Values& in, Scene* s) {
  const struct {
    const char* name;
    Track* track;
  } tracks[] = {{"position", &s->position}, {"rotation", &s->rotation}, {"scale", &s->scale}};
  for (const auto& t : tracks) {
    if (in.Has(t.name) && s->layer != LayerKind::kImage) {
      return in.Fail(t.name, "animates --layer-image only");
    }
    std::string why;
    const OptionValue v = in.Get(t.name);
    // Frame times are the frames' own host times, in seconds.
    const double frame_seconds = static_cast<double>(s->rate.frame_duration) / s->rate.time_scale;
    // A key at frame 12 with 24 frames a second lands at 0.5 s. An option not given, with a
    // default free of keys, leaves the track as Scene built it; one that was given goes to
    // Track::Of even without keys, so that a refusal there reaches the user.
    if ((in.Has(t.name) || !v.keys.empty()) &&
        !Track::Of(KeysInSeconds(v.keys, frame_seconds), t.track, &why)) {
      return in.Fail(t.name, why);
    }
  }
  s->host_blur = in.Get("host-blur").on;
  s->host_blur_samples = static_cast<int>(in.Get("host-blur-samples").integer);
  return true;
}

// What .exr files keep: compression, half floats, the channels carried.
bool ParseExrOutput(const Values& in, Scene* s) {
  if (in.Has("compression")) s->exr_compression = in.Text("compression");
  if (in.Has("half")) s->exr_half = in.Get("half").on ? 1 : 0;
  if (!in.Has("channels")) return true;
  for (const std::string& name : OIIO::Strutil::splits(in.Text("channels"), ",")) {
    if (!OIIO::Strutil::strip(name).empty()) s->channels.emplace_back(OIIO::Strutil::strip(name));
  }
  return !s->channels.empty() || in.Fail("channels", "names no channel");
}

bool ParseOutput(const Values& in, Scene* s) {
  // The default depends on the depth, so ParseComposition has to run first.
  const std::string output = in.Has("output") ? in.Text("output") : DefaultOutput(s->depth);
  std::string why;
  if (IsMovieOutputExtension(ExtensionOf(output))) {
    if (output.find('%') != std::string::npos || output.find('#') != std::string::npos) {
      return in.Fail("output", Quote(output) + " is one movie file: no frame field");
    }
    s->output_movie = output;
    s->output_ext = ExtensionOf(output);
  } else if (!FramePattern::Parse(output, &s->output, &why)) {
    // A name without a frame field takes the one frame --frames names.
    const bool fieldless = output.find_first_of("#%") == std::string::npos;
    // FrameCount needs ParseFrames to have run. out.png with --frames 7 becomes a still for frame
    // 7; without --frames, or with 7-9, it is refused. A name that has a field but does not parse
    // is refused whatever the frames.
    if (!fieldless || !s->frames_given || FrameCount(*s) != 1) {
      return in.Fail("output",
                     Quote(output) + " " + why +
                         (fieldless ? "; a name without one takes one frame (--frames N)" : ""));
    }
    s->output = FramePattern::Still(output, s->first_frame);
  }
  if (s->output_movie.empty()) {
    s->output_ext = ExtensionOf(s->output.suffix());
    if (!IsWritableExtension(s->output_ext)) {
      return in.Fail("output", Quote(output) +
                                   " must end in .png, .tif, .tiff or .exr, or be a .mkv, .mov or "
                                   ".mp4 movie");
    }
  }
  if (!ParseExrOutput(in, s)) return false;
  s->write_check = WriteCheckNamed(in.Text("verify-writes"));
  s->compare = in.Get("compare").on;
  s->quiet = in.Get("quiet").on;
  s->verbose = in.Get("verbose").on;
  const std::string progress = in.Text("progress");
  s->progress = progress == "json"    ? ProgressStyle::kJson
                : progress == "plain" ? ProgressStyle::kPlain
                                      : ProgressStyle::kAuto;
  s->no_clobber = in.Get("no-clobber").on;
  const bool overwrite = in.Get("overwrite").on;
  // When both are given, equal values contradict each other, both on or both off, and are refused;
  // no-clobber on with overwrite off says one thing twice and passes.
  if (in.Has("no-clobber") && in.Has("overwrite") && s->no_clobber == overwrite) {
    return in.Fail("no-clobber", "give either --no-clobber or --overwrite, not both");
  }
  if (!overwrite) s->no_clobber = true;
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
  s->threads = static_cast<int>(in.Get("threads").integer);
  if (in.Has("plugin")) s->plugin = in.Text("plugin");
  return true;
}

// The colour spaces by name; the config checks them once it is read.
bool ParseColour(const Values& in, Scene* s) {
  s->ocio_config = in.Text("ocio-config");
  s->layer_colorspace = in.Text("layer-colorspace");
  s->working_space = in.Text("working-space");
  s->output_colorspace = in.Text("output-colorspace");
  // The working space is the one name that must be filled in here; the others are stored as given,
  // empty or not.
  if (s->working_space.empty()) return in.Fail("working-space", "names no colour space");
  return true;
}

}  // namespace

int64_t MaxFrame(const CompRate& rate) {
  // The 2 frames of slack leave room for the end of the last frame, (f + 1) x duration, in 32 bits
  // too. At a duration of 1001 the quotient is 2145338 and the limit 2145336. The duration must be
  // positive.
  return std::numeric_limits<int32_t>::max() / rate.frame_duration - 2;
}

int64_t FrameCount(const Scene& scene) {
  return scene.frame_list.empty() ? scene.last_frame - scene.first_frame + 1
                                  : static_cast<int64_t>(scene.frame_list.size());
}

// The caller keeps index within 0 to FrameCount - 1. Index 1 is frame 11 in the range 10-20 and
// frame 3 in the list 1,3,5.
int64_t FrameAt(const Scene& scene, int64_t index) {
  return scene.frame_list.empty() ? scene.first_frame + index
                                  : scene.frame_list[static_cast<size_t>(index)];
}

bool RendersFrame(const Scene& scene, int64_t frame) {
  if (scene.frame_list.empty()) return frame >= scene.first_frame && frame <= scene.last_frame;
  return std::find(scene.frame_list.begin(), scene.frame_list.end(), frame) !=
         scene.frame_list.end();
}

Reporting ReportingOf(const Scene& scene) {
  Reporting r;
  r.quiet = scene.quiet;
  r.verbose = scene.verbose;
  r.style = scene.progress;
  return r;
}

std::string DefaultOutput(vhost::Depth depth) {
  // Float worlds need a float format: the table's pattern, as EXR.
  const std::string png = FindOption("output")->dflt;
  // rfind takes the last dot, so dots earlier in the pattern stay: a.####.png becomes a.####.exr.
  return depth == vhost::Depth::k32 ? png.substr(0, png.rfind('.')) + ".exr" : png;
}

bool ParseScene(const Options& given, const EffectControls& controls, Scene* out,
                std::string* error) {
  // Every name must be an option: catches typos in callers.
  for (const auto& kv : given) {
    if (!FindOption(kv.first)) {
      *error = kv.second.origin + ": unknown option";
      return false;
    }
  }
  const Values in(given, error);
  Scene s;
  // The order carries data: ParseFps comes before the parsers that count in frames,
  // ParseLayerSource before those that ask for the layer's kind, and ParseOutput after the depth
  // and the frames are known. The || stops at the first failure, so error holds the message of one
  // option.
  if (!ParseSize(in, &s) || !ParseFps(in, &s) || !ParseFrames(in, &s) ||
      !ParseComposition(in, &s) || !ParseControls(in, controls, &s) || !ParseLayerSource(in, &s) ||
      !ParseLayerLimits(in, &s) || !ParseLayerMotion(in, &s) || !ParseOutput(in, &s) ||
      !ParseColour(in, &s)) {
    return false;
  }
  *out = std::move(s);
  return true;
}

}  // namespace vcli
