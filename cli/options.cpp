/*
 * Turns command-line text and scene JSON into typed, checked option values, and writes options
 * back out as JSON and as help. The rows of ROWS are copied once into the vector behind
 * RenderOptions, and look-ups point into that copy. ReadJson hands strings to ReadText, and both
 * end in the same small range readers, so a flag and a scene key share their limits. A reader that
 * fails returns a bare reason, and its caller adds where the value came from. LoadSceneFile has to
 * run once the flags are in Options, because it only adds names that are missing. ValueOf fills in
 * defaults on request, without storing them.
 */
#include "cli/options.h"

#include <OpenImageIO/strutil.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "cli/render/controls.h"
#include "cli/render/progress.h"
#include "cli/scene.h"
#include "media/image_read.h"
#include "media/image_write.h"
#include "media/output_file.h"

namespace vcli {
namespace {

using K = ValueKind;
using OIIO::Strutil::splits;

// Both ends of int32_t are exact in a double, so whole-number and degree options can keep their
// bounds in the same two double fields.
constexpr double INT32_LO = std::numeric_limits<int32_t>::min();
constexpr double INT32_HI = std::numeric_limits<int32_t>::max();
// The largest finite double rather than infinity, so a degree option left at these bounds would
// still refuse an infinite value.
constexpr double NO_LIMIT = std::numeric_limits<double>::max();

std::string Quote(const std::string& s) {
  return "\"" + s + "\"";
}

// One row of the table, written as a sentence: Opt(...).Range(1, 64).Default("8").
struct Opt {
  // The chained setters change this in place and return the same Opt, so a later call in a row
  // overrides an earlier one: Control() after Range() replaces the range.
  OptionSpec spec;
  // The name, value name and help are kept as bare pointers, so they must outlive the table.
  // String literals do; a text built at run time needs static storage, as in ProgressHelp.
  Opt(const char* name, const char* value_name, ValueKind kind, const char* help) : spec{} {
    spec.name = name;
    spec.value_name = value_name;
    spec.help = help;
    spec.kind = kind;
    Range(-NO_LIMIT, NO_LIMIT);
  }
  Opt& Range(double lo, double hi) {
    spec.lo = lo;
    spec.hi = hi;
    return *this;
  }
  // `dflt` must be text that ReadText accepts for this kind, since ValueOf parses it and does not
  // look at the result. A default that only words can describe, such as "the composition's
  // centre", goes in `dflt_note` with `dflt` left empty.
  Opt& Default(std::string dflt, std::string dflt_note = "") {
    spec.dflt = std::move(dflt);
    spec.dflt_note = std::move(dflt_note);
    return *this;
  }
  Opt& Words(const char* words) {
    spec.words = words;
    return *this;
  }
  // How many numbers follow the time in a keyframe: 2 for a position's x,y, and 1 when a row does
  // not say. Track::Parse, ReadKey and ToJson all go by it.
  Opt& Dims(int dims) {
    spec.dims = dims;
    return *this;
  }
  Opt& Note(const char* note) {
    spec.note = note;
    return *this;
  }
  // Has two effects: ReadText runs CheckPathText on the value, and LoadSceneFile resolves a
  // relative one against the scene's folder.
  Opt& Path() {
    spec.path = true;
    return *this;
  }
  Opt& Short(const char* flag) {
    spec.short_flag = flag;
    return *this;
  }
  // LoadSceneFile then refuses the key with a message of its own, and UnknownKey does not suggest
  // it for a misspelt one.
  Opt& CommandLineOnly() {
    spec.scene_key = false;
    return *this;
  }
  // Its value is only a whole number or a number here; ParseScene holds it
  // to the effect's range.
  Opt& Control() {
    spec.control = true;
    return Range(INT32_LO, INT32_HI);
  }
};

const char* ProgressHelp() {
  // Static because the table stores only the pointer from c_str(). Being local to the function, it
  // is built on the first call, which is in time for the initialisation of ROWS.
  static const std::string help =
      "progress on stderr: auto, a bar on a terminal and elsewhere a plain line a frame, at most "
      "one each " +
      std::to_string(PLAIN_LINE_SECONDS) +
      " s; plain, those lines on a terminal too; json, as auto, and the run's events on stdout";
  return help.c_str();
}

// The table itself: flags, scene keys, checks, defaults and help.
const Opt ROWS[] = {
    Opt("plugin", "PATH", K::kText,
        "the effect module: Mirevo.so, or Mirevo.aex for its descriptor")
        .Default("", "the Mirevo.so beside velltrace")
        .Note("never a scene key")
        .Path()
        .CommandLineOnly(),
    Opt("size", "WxH", K::kSize, "composition size, each side")
        .Range(1, MAX_COMPOSITION_SIZE)
        .Default("960x540", ", or the sequence's frame"),
    Opt("fps", "RATE", K::kText, "composition rate: 24, 25, 29.97, 30000/1001, any N/D up to 1000")
        .Default("24"),
    Opt("frames", "LIST", K::kText,
        "frames to render, in order, as oiiotool lists them: 7, 1-24 (inclusive), 1-24x4 (every "
        "4th), 1-24y4 (the others), 24-1x1 (counting down), -5--1, and lists joined by commas")
        .Default("0-23", ", or the sequence's"),
    Opt("comp-shutter-angle", "DEG", K::kDegrees, "composition shutter angle")
        .Range(0, 720)
        .Default("180")
        .Note("the effect uses it only with --override off, the host's own blur always"),
    Opt("comp-shutter-phase", "DEG", K::kDegrees, "composition shutter phase")
        .Range(-360, 360)
        .Default("-90")
        .Note("as the angle, the effect uses it only with --override off"),
    Opt("samples", "N", K::kInt, "the effect's Motion Blur Samples").Control(),
    Opt("override", "on|off", K::kOnOff,
        "the effect's Override Shutter Angle: on, its own --shutter-angle; off, the "
        "composition's shutter")
        .Control(),
    Opt("shutter-angle", "DEG", K::kDegrees,
        "the effect's Shutter Angle, used while --override is on")
        .Control(),
    Opt("native-blur", "on|off", K::kOnOff, "the effect's Native Motion Blur").Control(),
    Opt("depth", "8|16|32", K::kChoice, "bits per channel of every world")
        .Words("8|16|32")
        .Default("8", " with --working-space none, else 16, or 32 for a float layer"),
    Opt("layer-image", "FILE", K::kText,
        "a still image as the layer, moved by the keyframes (PNG, TIFF, EXR, DPX, Cineon, JPEG)")
        .Default("", "the built-in test card")
        .Path(),
    Opt("layer-sequence", "PATTERN", K::kText,
        "numbered image files as the layer (frame_####.exr), read as --layer-image")
        .Path(),
    Opt("layer-movie", "FILE", K::kText,
        "a movie as the layer, .mov, .mp4, .m4v, .mkv, .webm, .avi or .mxf, as "
        "--layer-sequence takes one too")
        .Default("", "none")
        .Path(),
    Opt("layer-fps", "RATE", K::kText, "frame rate of the footage, as --fps")
        .Default("", "the movie's, or the composition's"),
    Opt("layer-blend", "MODE", K::kChoice,
        "footage between its frames: none, the frame before; mix, a cross-fade; motion, along "
        "the motion")
        .Words("none|mix|motion")
        .Default("none"),
    Opt("square-pixels", "", K::kFlag,
        "resample a movie of non-square pixels (anamorphic) to square ones; without it the "
        "composition keeps the movie's pixels and their aspect, which the output files' headers "
        "say")
        .Default("off"),
    Opt("layer-hold", "on|off", K::kOnOff,
        "before footage and after it: on, its first and its last frame, held (for a shutter "
        "that reaches past them, or a frame); off, nothing, as outside a layer's in and out "
        "points")
        .Default("off"),
    Opt("layer-start", "FRAME|file", K::kText,
        "composition frame of the footage's first frame, or file: the first file's number")
        .Default("0"),
    // Colour management: where the layer's colours are converted to, for the
    // effect to average, and what the files are written in.
    Opt("layer-colorspace", "NAME", K::kText, "the colour space the layer's pixels are in")
        .Default("", "the file's own, else sRGB for 8 and 16 bits, linear for float"),
    Opt("working-space", "NAME|none", K::kText,
        "the colour space the effect averages in; none: the pixels as stored, unconverted")
        .Default("lin_rec709"),
    Opt("output-colorspace", "NAME", K::kText, "the colour space the output files are written in")
        .Default("", "linear for .exr, sRGB for the rest; the contact sheet is sRGB"),
    Opt("ocio-config", "FILE", K::kText, "the OpenColorIO config of the colour spaces")
        .Default("", "$OCIO, else velltrace's own")
        .Path(),
    Opt("max-layer-pixels", "N", K::kInt, "refuse larger layer files")
        .Range(1, INT32_HI)
        .Default(std::to_string(DEFAULT_MAX_LAYER_PIXELS), ", 16384x16384"),
    Opt("position", "T:X,Y ...", K::kKeyframes,
        "keyframes of the image's centre in pixels, T:x,y with T in seconds (1.5 or 1.5s, the "
        "default) or composition frames (36f), here and in --rotation and --scale")
        .Dims(2)
        .Default("", "the composition's centre"),
    Opt("rotation", "T:DEG ...", K::kKeyframes, "keyframes of the image's turn, clockwise degrees")
        .Default("0:0"),
    Opt("scale", "T:PCT ...", K::kKeyframes, "keyframes of the image's size in percent")
        .Default("0:100"),
    Opt("host-blur", "on|off", K::kOnOff, "the host's own motion blur of the moving layer")
        .Default("off"),
    Opt("host-blur-samples", "N", K::kInt, "instants of the host's own blur")
        .Range(1, 64)
        .Default("8"),
    Opt("output", "PATTERN", K::kText,
        "output files .png (8 or 16 bits), .tif/.tiff (as deep as the render) or .exr (float, or "
        "as an EXR layer stores it), "
        "#### or %04d for the frame; or one movie: .mkv (FFV1), .mov (PNG), .mp4 (H.264 over "
        "black)")
        .Default("out/frame_####.png", ", .exr at 32")
        .Path(),
    Opt("compression", "NAME", K::kChoice, "how .exr files are compressed")
        .Words(EXR_COMPRESSIONS)
        .Default("",
                 std::string("the layer file's; ") + DEFAULT_EXR_COMPRESSION + " for other layers"),
    Opt("half", "on|off", K::kOnOff, "store .exr colour as half floats")
        .Default("", "as the layer's files; off for other layers"),
    Opt("channels", "LIST", K::kText,
        "the channels of an EXR layer that the .exr files carry, by name or layer: R,G,B,A,diffuse")
        .Default("", "all")
        .Note("each layer's colour (diffuse.R/G/B, specular.*) is blurred like the picture, "
              "weighted by its alpha; depth (Z, ZBack) and ids (id, *.id, objectId) are not "
              "averaged but taken as the shutter's centre instant shows them; each part of a "
              "multi-part file is written as a part"),
    Opt("verify-writes", "MODE", K::kChoice,
        "what is read back of each file written before it takes its name: crc, its bytes "
        "against those written; full, decoded whole as well")
        .Words(WRITE_CHECKS)
        .Default("crc"),
    Opt("compare", "", K::kFlag, "also write each frame without the effect, name_without.ext")
        .Default("off"),
    Opt("no-clobber", "", K::kFlag,
        "leave existing output files as they are: skip frames whose files exist")
        .Default("off"),
    Opt("overwrite", "", K::kFlag, "replace existing output files").Default("on"),
    Opt("contact-sheet", "FILE", K::kText,
        "write a PNG sheet of a few frames without and with the effect")
        .Default("", "none")
        .Path(),
    Opt("threads", "N", K::kInt, "threads to render, decode and write with")
        .Range(0, 1024)
        .Default("0", "")
        .Note("0 is the CPU budget: the CPUs this process may run on, lowered to its control "
              "group's CPU quota (as a container or a batch scheduler sets it); 1 runs all on one"),
    Opt("quiet", "", K::kFlag, "print nothing but errors").Default("off"),
    // How the run reports itself to people, logs and scripts.
    Opt("progress", "MODE", K::kChoice, ProgressHelp())
        .Words("auto|plain|json")
        .Default("auto")
        .Note(ProgressJsonSchema()),
    Opt("layer-gap", "MODE", K::kChoice,
        "a number missing from --layer-sequence: error, refuse the sequence; hold, show the "
        "file before it again; transparent, show nothing (said once either way)")
        .Words("error|hold|transparent")
        .Default("error"),
    Opt("verbose", "", K::kFlag, "say what each stage decided: layer, rates, depth, threads")
        .Default("off")
        .Short("-v"),
};

// "8, 16 or 32" of "8|16|32".
std::string Alternatives(const std::string& words) {
  const std::vector<std::string> w = splits(words, "|");
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    // The last word gets " or ", the ones between get a comma and the first gets nothing:
    // "none|mix" gives "none or mix", and a single word comes back alone.
    out += (i == 0 ? "" : i + 1 == w.size() ? " or " : ", ") + w[i];
  }
  return out;
}

bool ReadInt(const OptionSpec& spec, int64_t v, const std::string& text, OptionValue* value,
             std::string* why) {
  // Comparing as double is exact enough: an int64_t beyond 2^53 may be rounded, but never far
  // enough to fall inside bounds that are int32_t at the widest. 2147483648 is still seen as above
  // 2147483647.
  if (static_cast<double>(v) < spec.lo || static_cast<double>(v) > spec.hi) {
    *why = Quote(text) + " is not a whole number from " + NumberText(spec.lo) + " to " +
           NumberText(spec.hi);
    return false;
  }
  value->integer = v;
  return true;
}

bool ReadDegrees(const OptionSpec& spec, double v, const std::string& text, OptionValue* value,
                 std::string* why) {
  // Written as "not inside" because every comparison with NaN is false: NaN fails here, while a
  // test for v < lo or v > hi would let it through. ReadText relies on this for text that is no
  // number.
  if (!(v >= spec.lo && v <= spec.hi)) {
    *why = Quote(text) + " is not a number of degrees" +
           (spec.control ? std::string()
                         : " from " + NumberText(spec.lo) + " to " + NumberText(spec.hi));
    return false;
  }
  value->number = v;
  return true;
}

// `ok` says whether the caller could read two whole numbers at all. A bad shape and a side out of
// range thus share one message, and `w` and `h` are not looked at when it is false.
bool ReadSize(const OptionSpec& spec, int64_t w, int64_t h, bool ok, const std::string& text,
              OptionValue* value, std::string* why) {
  const auto inside = [&spec](int64_t v) {
    return static_cast<double>(v) >= spec.lo && static_cast<double>(v) <= spec.hi;
  };
  if (!ok || !inside(w) || !inside(h)) {
    *why = Quote(text) + " is not WxH with whole numbers from " + NumberText(spec.lo) + " to " +
           NumberText(spec.hi);
    return false;
  }
  // The narrowing to int comes after the range check, which has already bounded both sides.
  value->width = static_cast<int>(w);
  value->height = static_cast<int>(h);
  return true;
}

// One keyframe of a scene's list: "time:value", [time, number] or
// [time, [x, y]].
bool ReadKey(const OptionSpec& spec, const nlohmann::json& pair, OptionValue* value,
             std::string* why) {
  if (pair.is_string()) {
    Track track;
    if (!Track::Parse(pair.get<std::string>(), spec.dims, &track, why)) return false;
    // Appends, since one string may hold several keyframes and the list around it may mix strings
    // and arrays. The order of the scene file is kept.
    value->keys.insert(value->keys.end(), track.keys().begin(), track.keys().end());
    return true;
  }
  Keyframe k;
  // The tests run in this order so that pair[0] is touched only once the value is known to be an
  // array of two. For a time written as a string, ParseKeyTime fills `k` here as a side effect; a
  // time written as a number is stored further down, as seconds.
  const bool timed = pair.is_array() && pair.size() == 2 &&
                     (pair[0].is_number() ||
                      (pair[0].is_string() && ParseKeyTime(pair[0].get<std::string>(), &k)));
  if (!timed) {
    *why = "each keyframe must be \"time:value\" or [time, value], a time in seconds or \"36f\"";
    return false;
  }
  if (pair[0].is_number()) k.time = pair[0].get<double>();
  const nlohmann::json& v = pair[1];
  // The value's shape must match `dims` exactly: rotation takes ["36f", 90] and position takes
  // [1.5, [480, 270]]. A bare number for a position, or a list for a rotation, is refused.
  if (spec.dims == 1 && v.is_number()) {
    k.value[0] = v.get<double>();
  } else if (spec.dims == 2 && v.is_array() && v.size() == 2 && v[0].is_number() &&
             v[1].is_number()) {
    k.value[0] = v[0].get<double>();
    k.value[1] = v[1].get<double>();
  } else {
    *why = spec.dims == 1 ? "a keyframe's value must be a number"
                          : "a keyframe's value must be [x, y]";
    return false;
  }
  value->keys.push_back(k);
  return true;
}

// A JSON value that is none of what the option takes.
std::string WrongJson(const OptionSpec& spec) {
  const std::string flag = std::string("--") + spec.name + " " + spec.value_name;
  switch (spec.kind) {
    case K::kOnOff:
    case K::kFlag:
      return "must be true or false";
    case K::kSize:
      return "must be [width, height] or a string as " + flag + " takes";
    case K::kKeyframes:
      return "must be a list of [time, value] or a string as " + flag + " takes";
    default:
      return "must be a number or a string as " + flag + " takes";
  }
}

// The scene file's JSON document, or false with a message.
bool ReadJsonFile(const std::string& path, nlohmann::json* doc, std::string* error) {
  namespace fs = std::filesystem;
  const std::string where = "--scene " + path;
  std::error_code ec;
  // The error_code overloads report a failure as false instead of throwing. A folder is told apart
  // from a missing path here, before the stream is opened.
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
    *error = where + ": not valid JSON (" + e.what() + ")";  // says the line and column
    return false;
  }
  // LoadSceneFile calls key() on the iterators, which nlohmann::json allows only for objects; a
  // list or a bare number would throw there. An empty object passes and sets nothing.
  if (!doc->is_object()) {
    *error = where + ": must hold one JSON object of option names and values";
    return false;
  }
  return true;
}

std::string UnknownKey(const std::string& path, const std::string& key) {
  std::vector<std::string> keys;
  // Only keys that a scene may set are candidates, so the hint never leads to one that
  // LoadSceneFile would then refuse.
  for (const OptionSpec& o : RenderOptions()) {
    if (o.scene_key) keys.push_back(o.name);
  }
  const std::string near = Suggest(key, keys);
  return "--scene " + path + ": unknown key " + Quote(Printable(key)) +
         (near.empty() ? " (the keys are the names of render's flags without --)"
                       : " (did you mean " + Quote(near) + "?)");
}

// The range and default of one of the effect's controls, as it registered it.
std::string ControlHelp(const std::string& name, const EffectControls& c) {
  const auto on_off = [](bool on) { return std::string(on ? "on" : "off"); };
  if (name == "samples") {
    return ", " + std::to_string(c.samples.raw_valid_min) + " to " +
           std::to_string(c.samples.raw_valid_max) + " (default " +
           std::to_string(c.samples.raw_default) + ")";
  }
  if (name == "shutter-angle") {
    return ", " + NumberText(c.shutter_angle.valid_min) + " to " +
           NumberText(c.shutter_angle.valid_max) + " (default " +
           NumberText(c.shutter_angle.default_value) + ")";
  }
  if (name == "override") return " (default " + on_off(c.override_shutter.raw_default != 0) + ")";
  // The popup's registered value is compared with `native_on`, unlike the checkbox above, where
  // anything but 0 means on.
  return " (default " + on_off(c.native_blur.raw_default == c.native_on) + ")";
}

}  // namespace

const std::vector<OptionSpec>& RenderOptions() {
  // Built on the first call and never changed afterwards, so references to it and pointers from
  // FindOption stay valid for the rest of the run. That first call must come after ROWS is
  // initialised, so not from another file's static initialiser.
  static const std::vector<OptionSpec> options = [] {
    std::vector<OptionSpec> out;
    for (const Opt& row : ROWS) out.push_back(row.spec);
    return out;
  }();
  return options;
}

// Expects the name without its dashes and matches it exactly. Short flags such as "-v" are not
// looked up here, and an unknown name gives null.
const OptionSpec* FindOption(const std::string& name) {
  for (const OptionSpec& o : RenderOptions()) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

std::string NumberText(double v) {
  std::ostringstream out;
  // Fifteen digits print int32_t limits in full, where the stream's default of six would turn
  // 2147483647 into 2.14748e+09. They also keep 0.1 as "0.1", which seventeen digits would not.
  out.precision(15);
  out << v;
  return out.str();
}

OptionValue ValueOf(const Options& given, const OptionSpec& spec) {
  const auto it = given.find(spec.name);
  if (it != given.end()) return it->second;
  // Without a default the value keeps its zeros and an empty `text`. For the effect's controls,
  // `integer` 0 or `number` 0 may therefore mean "not given"; the empty `text` tells the two
  // apart.
  OptionValue v;
  std::string why;
  v.origin = std::string("--") + spec.name;
  if (!spec.dflt.empty()) ReadText(spec, spec.dflt, &v, &why);  // the table's own, tested
  return v;
}

bool ReadText(const OptionSpec& spec, const std::string& text, OptionValue* value,
              std::string* why) {
  // Set before any check, so `text` holds the input even when the function returns false. For
  // kText and kChoice it is the whole result.
  value->text = text;
  int64_t i = 0, w = 0, h = 0;
  double d = 0;
  switch (spec.kind) {
    case K::kText:
      // Only path options are checked here. Rates, frame lists and colour space names are accepted
      // as they stand, so whoever uses them must still parse them.
      return !spec.path || CheckPathText(text, why);
    case K::kInt:
      // Parsed over the whole int64_t range, not the option's, so a number that is merely too
      // large gets ReadInt's message with the limits in it.
      if (ParseInt(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                   &i)) {
        return ReadInt(spec, i, text, value, why);
      }
      *why = Quote(text) + " is not a whole number";
      // A control's table range is only that of int32_t, not what the effect accepts, so it is
      // left out of the message.
      if (!spec.control) *why += " from " + NumberText(spec.lo) + " to " + NumberText(spec.hi);
      return false;
    case K::kDegrees:
      // Text that is no number becomes NaN, which ReadDegrees refuses, so both failures end in the
      // same message.
      if (!ParseNumber(text, &d)) d = std::nan("");
      return ReadDegrees(spec, d, text, value, why);
    case K::kChoice:
      for (const std::string& w : splits(spec.words, "|")) {
        if (w == text) return true;
      }
      *why = Quote(text) + " is not " + Alternatives(spec.words);
      return false;
    case K::kOnOff:
      // Assigned before the check, so a refused word leaves `on` false.
      value->on = text == "on";
      if (text == "on" || text == "off") return true;
      *why = "must be on or off";
      return false;
    case K::kFlag:
      value->on = text == "on" || text == "true";
      if (value->on || text == "off" || text == "false") return true;
      *why = "must be true or false";
      return false;
    case K::kSize: {
      // "960x540" splits into two sides; "960" gives one and "960x540x2" three, and both fail the
      // count. ParseInt only keeps each side within int32_t here, and ReadSize applies the
      // option's own range.
      const std::vector<std::string> sides = splits(text, "x");
      const bool ok = sides.size() == 2 && ParseInt(sides[0], 0, INT32_HI, &w) &&
                      ParseInt(sides[1], 0, INT32_HI, &h);
      return ReadSize(spec, w, h, ok, text, value, why);
    }
    case K::kKeyframes: {
      Track track;
      if (!Track::Parse(text, spec.dims, &track, why)) return false;
      // Replaces any earlier keys, while ReadKey adds to them.
      value->keys = track.keys();
      return true;
    }
  }
  return false;
}

bool ReadJson(const OptionSpec& spec, const nlohmann::json& json, OptionValue* value,
              std::string* why) {
  // A string follows the command line's rules whatever the kind, so "960x540", "on" or "0:0 1:90"
  // mean the same in a scene as after a flag.
  if (json.is_string()) return ReadText(spec, json.get<std::string>(), value, why);
  value->text = json.dump();
  const bool on_off = spec.kind == K::kOnOff || spec.kind == K::kFlag;
  if (json.is_boolean() && on_off) {
    value->on = json.get<bool>();
    // Replaces the JSON words true and false, so `text` reads as a flag's would.
    value->text = value->on ? "on" : "off";
    return true;
  }
  // Takes only numbers written without a fraction. 8.0 is a floating-point value to the JSON
  // library and goes on to the next test.
  if (json.is_number_integer() && spec.kind == K::kInt) {
    return ReadInt(spec, json.get<int64_t>(), value->text, value, why);
  }
  if (json.is_number() && spec.kind == K::kInt) {
    return ReadText(spec, value->text, value, why);  // says it is not whole
  }
  if (json.is_number() && spec.kind == K::kDegrees) {
    return ReadDegrees(spec, json.get<double>(), value->text, value, why);
  }
  // A rate, a frame number or a depth: the number as written is its name.
  if (json.is_number() && (spec.kind == K::kText || spec.kind == K::kChoice)) {
    // The dump keeps the way the number was typed: 16 becomes "16" and matches the choice
    // "8|16|32", but 16.0 becomes "16.0" and is refused.
    return ReadText(spec, value->text, value, why);
  }
  if (json.is_array() && spec.kind == K::kSize) {
    // The size is tested first, so the elements are read only when there are two. Fractions are
    // refused here, and the range is left to ReadSize.
    const bool ok = json.size() == 2 && json[0].is_number_integer() && json[1].is_number_integer();
    if (!ok) {
      *why = WrongJson(spec);
      return false;
    }
    return ReadSize(spec, json[0].get<int64_t>(), json[1].get<int64_t>(), ok, value->text, value,
                    why);
  }
  if (json.is_array() && spec.kind == K::kKeyframes) {
    // ReadKey appends, so keys already in `value` would otherwise stay in front. An empty list is
    // accepted and leaves no keyframes; a bad entry stops the reading with the earlier ones still
    // in `value`.
    value->keys.clear();
    for (const nlohmann::json& pair : json) {
      if (!ReadKey(spec, pair, value, why)) return false;
    }
    return true;
  }
  *why = WrongJson(spec);
  return false;
}

// Written from the typed fields where the kind has one, not from `text`, which may hold a dump of
// the scene's JSON. A rate given as the number 29.97 comes back as the string "29.97", which
// ReadJson reads to the same text.
nlohmann::json ToJson(const OptionSpec& spec, const OptionValue& value) {
  switch (spec.kind) {
    case K::kInt:
      return value.integer;
    case K::kDegrees:
      return value.number;
    case K::kOnOff:
    case K::kFlag:
      return value.on;
    case K::kSize:
      return {value.width, value.height};
    case K::kKeyframes: {
      // Made an array from the start, so that no keyframes gives [] and not null, which ReadJson
      // would refuse.
      nlohmann::json keys = nlohmann::json::array();
      for (const Keyframe& k : value.keys) {
        // Frames keep the unit they were given in.
        const nlohmann::json time =
            k.in_frames ? nlohmann::json(KeyTimeText(k)) : nlohmann::json(k.time);
        if (spec.dims == 2) {
          keys.push_back({time, {k.value[0], k.value[1]}});
        } else {
          keys.push_back({time, k.value[0]});
        }
      }
      return keys;
    }
    case K::kText:
    case K::kChoice:
      break;
  }
  return value.text;
}

std::string OptionHelp(const OptionSpec& spec, const EffectControls* controls) {
  std::string help = spec.help;
  if (spec.control) {
    help += controls ? ControlHelp(spec.name, *controls)
                     : " (default as the effect registers it: see velltrace info)";
  } else {
    // Sizes also have a range, but only their error message shows it. As an example,
    // host-blur-samples reads "instants of the host's own blur, 1 to 64 (default 8)".
    if (spec.kind == K::kInt || spec.kind == K::kDegrees) {
      help += ", " + NumberText(spec.lo) + " to " + NumberText(spec.hi);
    }
    // Either half may be empty. "960x540" and ", or the sequence's frame" join into one phrase, so
    // a note that follows a value must bring its own comma or space.
    if (!spec.dflt.empty() || !spec.dflt_note.empty()) {
      help += " (default " + spec.dflt + spec.dflt_note + ")";
    }
  }
  // Reads the first character without a null test, so `note` must point to a string, even an empty
  // one.
  if (spec.note[0]) help += std::string("; ") + spec.note;
  return help;
}

bool LoadSceneFile(const std::string& path, Options* options, std::string* error) {
  nlohmann::json doc;
  if (!ReadJsonFile(path, &doc, error)) return false;
  const std::filesystem::path base = std::filesystem::path(path).parent_path();
  // Collected apart from `options`, so that an error at any key leaves the caller's options
  // untouched.
  Options from_file;
  // The JSON library keeps an object's keys sorted, so with several bad keys the alphabetically
  // first is reported, not the first in the file.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string origin = "key " + Quote(it.key()) + " of " + path;
    const OptionSpec* spec = FindOption(it.key());
    if (!spec) {
      *error = UnknownKey(path, it.key());
      return false;
    }
    if (!spec->scene_key) {
      *error = origin + ": a scene file cannot choose the code that runs; give --" + spec->name +
               " on the command line";
      return false;
    }
    OptionValue value;
    std::string why;
    if (!ReadJson(*spec, it.value(), &value, &why)) {
      *error = origin + ": " + why;
      return false;
    }
    // With scenes/a.json, "img/x.png" becomes "scenes/img/x.png". Empty text stays empty, as
    // joining would turn "no file" into the folder itself. Absolute paths are kept, and a scene
    // named without a folder has nothing to add.
    if (spec->path && !value.text.empty() && value.text[0] != '/' && !base.empty()) {
      value.text = (base / value.text).string();
    }
    value.origin = origin;
    from_file[it.key()] = std::move(value);
  }
  // emplace does nothing when the name is already there. For the same reason, of two scene files
  // loaded into the same options, the first would win.
  for (auto& kv : from_file) options->emplace(kv.first, kv.second);  // flags win
  return true;
}

PF_Fixed DegreesToFixed(double degrees, double degrees_per_one) {
  // A shutter of 180 degrees at 360 per one gives 0.5 * 65536 = 32768, and a phase of -90 gives
  // -16384; an angle control of 180 at 1 per one gives 11796480. llround takes halves away from
  // zero. The cast checks nothing, so the quotient must be at least -32768 and below 32768 to fit
  // 16.16.
  return static_cast<PF_Fixed>(std::llround(degrees / degrees_per_one * 65536.0));
}

}  // namespace vcli
