/*
 * Resolves colour space names against an OpenColorIO config and converts pixels between the spaces
 * found. MakeColourPipeline drives the set-up: it loads a config, settles the layer, working,
 * output and display spaces, and builds up to three ColourConversions. Each conversion then takes
 * float runs, images or host worlds, split into bands of rows across threads. Integer samples go
 * through a lookup table where the channels are independent, and through the processor otherwise.
 * The tables are the one state that changes after construction, and a mutex guards them. A null
 * conversion is a normal result meaning that pixels need no change, so failures are told apart by
 * their message.
 */
#include "media/colour.h"

#include <OpenImageIO/strutil.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "media/parallel.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;
using OIIO::Strutil::iequals;

// Rows converted in one go by one thread: enough to keep OpenColorIO's
// vector code busy, few enough that every thread gets work.
constexpr int BAND_ROWS = 16;
// Names the sRGB encoding goes by in configs other than ours.
const char* const SRGB_NAMES[] = {"sRGB", "srgb_tx", "sRGB - Texture", "Utility - sRGB - Texture",
                                  "srgb_display"};

// Empty when the link cannot be read, which makes BuiltInColourConfigPath skip the installed
// location.
std::string ExecutableDir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

}  // namespace

// per_channel_ asks the member processor_, since the parameter has been moved from by then; this
// relies on processor_ being declared before it.
ColourConversion::ColourConversion(std::shared_ptr<const OIIO::ColorProcessor> processor,
                                   std::string from, std::string to)
    : processor_(std::move(processor)),
      from_(std::move(from)),
      to_(std::move(to)),
      per_channel_(!processor_->hasChannelCrosstalk()) {}

// The lock is held while a table is built, so threads asking for the same `levels` wait and it is
// made once. The pointer stays good after unlocking because map entries do not move and a filled
// table is not touched again. `levels` must be at least 2, as samples are divided by levels - 1.
const std::vector<float>* ColourConversion::Table(int levels) const {
  if (!per_channel_) return nullptr;
  std::lock_guard<std::mutex> lock(tables_mutex_);
  std::vector<float>& table = tables_[levels];
  if (!table.empty()) return &table;
  // A ramp with one grey pixel per level: with independent channels, a single pass over it yields
  // all three curves. At 256 levels, pixel 128 holds 128 / 255, about 0.502, in red, green and
  // blue.
  std::vector<float> grey(static_cast<size_t>(levels) * 4, 1.0f);
  for (int v = 0; v < levels; ++v) {
    const float f = static_cast<float>(v) / static_cast<float>(levels - 1);
    for (int c = 0; c < 3; ++c) grey[static_cast<size_t>(v) * 4 + c] = f;
  }
  Apply(grey.data(), levels);
  table.resize(static_cast<size_t>(levels) * 3);
  for (int c = 0; c < 3; ++c) {
    for (int v = 0; v < levels; ++v) {
      // From interleaved pixels to one run per channel: with 256 levels, green's result for sample
      // 10 lands at 1 * 256 + 10 = 266.
      table[static_cast<size_t>(c) * levels + v] = grey[static_cast<size_t>(v) * 4 + c];
    }
  }
  return &table;
}

// Converts one row of an integer world: by the table where there is one (a
// host sample above the top, which no world should hold, as the top),
// else through a float row.
template <typename P>
void ColourConversion::ConvertRow(vhost::World& world, int y, int levels,
                                  std::vector<float>* row) const {
  const int w = world.width();
  const float scale = static_cast<float>(levels - 1);
  const P* from = world.row<P>(y);
  const std::vector<float>* table = Table(levels);
  row->resize(static_cast<size_t>(w) * 4);
  for (int x = 0; x < w; ++x) {
    float* d = &(*row)[static_cast<size_t>(x) * 4];
    const int v[3] = {from[x].red, from[x].green, from[x].blue};
    for (int c = 0; c < 3; ++c) {
      d[c] = table ? (*table)[static_cast<size_t>(c) * levels + std::min(v[c], levels - 1)]
                   : static_cast<float>(v[c]) / scale;
    }
    // Alpha is only scaled to 0 to 1; it takes no part in the table, nor in the processor call
    // below.
    d[3] = static_cast<float>(from[x].alpha) / scale;
  }
  if (!table) Apply(row->data(), w);
  for (int x = 0; x < w; ++x) StoreFloatPixel(&(*row)[static_cast<size_t>(x) * 4], world, x, y);
}

void ColourConversion::Apply(float* rgba, int64_t pixels) const {
  constexpr int64_t CHUNK = int64_t{1} << 20;  // pixels a call, within an int
  for (int64_t done = 0; done < pixels; done += CHUNK) {
    const int n = static_cast<int>(std::min(CHUNK, pixels - done));
    // Each chunk is passed as an image one row high with three channels at a stride of four
    // floats, so the processor steps over alpha.
    processor_->apply(rgba + done * 4, n, 1, 3, sizeof(float), 4 * sizeof(float),
                      static_cast<OIIO::stride_t>(static_cast<size_t>(n) * 4 * sizeof(float)));
  }
}

void ColourConversion::Apply(Image* image, int threads) const {
  const size_t row = static_cast<size_t>(image->width) * 4;
  // Sized before the bands start, because the threads write through its data and a later resize
  // could move it. Float images are converted in place instead.
  if (image->type != SampleType::kF32) image->f32.resize(row * image->height);
  // Rounded up so that a short last band counts: 1080 rows make 68 bands, the last of 8 rows.
  const int bands = (image->height + BAND_ROWS - 1) / BAND_ROWS;
  const int levels = image->type == SampleType::kU8 ? 256 : 65536;
  // Fetched once here, so the bands share a finished table without taking the lock.
  const std::vector<float>* table = image->type == SampleType::kF32 ? nullptr : Table(levels);
  ForEachRowBand(bands, threads, [&](int b0, int b1) {
    const size_t first = static_cast<size_t>(b0) * BAND_ROWS * row;
    const size_t end = std::min(static_cast<size_t>(b1) * BAND_ROWS * row, image->f32.size());
    float* out = image->f32.data();
    if (image->type == SampleType::kF32) {
      Apply(out + first, static_cast<int64_t>((end - first) / 4));
      return;
    }
    const float scale = static_cast<float>(levels - 1);
    for (size_t i = first; i < end; ++i) {
      const int v = image->type == SampleType::kU8 ? image->u8[i] : image->u16[i];
      // Each band starts on a whole row, hence on a red sample, so the remainder is the channel
      // and 3 is alpha.
      const size_t c = i % 4;
      out[i] = c == 3 || !table ? static_cast<float>(v) / scale : (*table)[c * levels + v];
    }
    if (!table) {
      // The conversion mixes channels: each pixel through OpenColorIO.
      Apply(out + first, static_cast<int64_t>((end - first) / 4));
    }
  });
  // The bands choose their source by type and read the integer samples, so these change only after
  // the loop.
  image->type = SampleType::kF32;
  image->u8 = {};
  image->u16 = {};
}

void ColourConversion::Apply(vhost::World& world, int threads) const {
  if (world.empty()) return;
  const int bands = (world.height() + BAND_ROWS - 1) / BAND_ROWS;
  ForEachRowBand(bands, threads, [&](int b0, int b1) {
    // One scratch row per call, reused from row to row and not shared between threads.
    std::vector<float> row;
    for (int y = b0 * BAND_ROWS; y < std::min(world.height(), b1 * BAND_ROWS); ++y) {
      switch (world.depth()) {
        case vhost::Depth::k8:
          ConvertRow<PF_Pixel>(world, y, 256, &row);
          break;
        case vhost::Depth::k16:
          // Host 16-bit samples run from 0 to 32768 rather than 65535, which makes 32769 levels.
          ConvertRow<PF_Pixel16>(world, y, 32769, &row);
          break;
        case vhost::Depth::k32: {
          // Alpha, red, green, blue: the colour converted where it lies.
          PF_PixelFloat* p = world.row<PF_PixelFloat>(y);
          processor_->apply(&p[0].red, world.width(), 1, 3, sizeof(float), sizeof(PF_PixelFloat),
                            static_cast<OIIO::stride_t>(static_cast<size_t>(world.width()) *
                                                        sizeof(PF_PixelFloat)));
          break;
        }
      }
    }
  });
}

ColourConfig::ColourConfig(std::unique_ptr<OIIO::ColorConfig> config, std::string path)
    : config_(std::move(config)), path_(std::move(path)) {}
ColourConfig::~ColourConfig() = default;

// The installed config comes before the source tree's, and each is a candidate only if the build
// defines its macro. A relative VELLTRACE_INSTALLED_DATA_DIR hangs below the executable's folder;
// an absolute one replaces it, as path's / operator does.
std::string BuiltInColourConfigPath() {
  std::vector<fs::path> candidates;
  const std::string dir = ExecutableDir();
#ifdef VELLTRACE_INSTALLED_DATA_DIR
  if (!dir.empty()) {
    candidates.push_back(fs::path(dir) / VELLTRACE_INSTALLED_DATA_DIR / "colour" / "config.ocio");
  }
#endif
#ifdef VELLTRACE_SOURCE_COLOUR_CONFIG
  candidates.emplace_back(VELLTRACE_SOURCE_COLOUR_CONFIG);
#endif
  std::error_code ec;
  for (const fs::path& p : candidates) {
    if (fs::is_regular_file(p, ec)) return p.lexically_normal().string();
  }
  return "";
}

std::shared_ptr<const ColourConfig> ColourConfig::Load(const std::string& path,
                                                       std::string* error) {
  std::string file = path;
  const char* env = std::getenv("OCIO");
  // An empty $OCIO counts as unset. The flag is kept so that messages can name the variable as the
  // source of the path.
  const bool from_env = file.empty() && env && *env;
  if (from_env) file = env;
  if (file.empty()) file = BuiltInColourConfigPath();
  if (file.empty()) {
    *error = "no colour config: set $OCIO or give --ocio-config";
    return nullptr;
  }
  const std::string named = from_env ? " ($OCIO)" : "";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    *error = "the colour config " + file + named +
             (fs::exists(file, ec) ? " is not a file" : " does not exist");
    return nullptr;
  }
  auto config = std::make_unique<OIIO::ColorConfig>(file);
  if (config->has_error() || config->getNumColorSpaces() <= 0) {
    std::string why = config->geterror();
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    *error = "cannot read the colour config " + file + named + ": " +
             (why.empty() ? "it defines no colour spaces" : why);
    return nullptr;
  }
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<const ColourConfig>(new ColourConfig(std::move(config), file));
}

std::vector<std::string> ColourConfig::Spaces() const {
  return config_->getColorSpaceNames();
}

// Returns the config's own spelling, so that callers can compare results with ==. An exact name
// anywhere wins over an earlier space's alias, and roles are tried last.
std::string ColourConfig::Find(const std::string& name) const {
  if (name.empty()) return "";
  const std::vector<std::string> spaces = Spaces();
  for (const std::string& s : spaces) {
    if (s == name) return s;
  }
  for (const std::string& s : spaces) {
    if (iequals(s, name)) return s;
    for (const std::string& alias : config_->getAliases(s)) {
      if (iequals(alias, name)) return s;
    }
  }
  for (const std::string& role : config_->getRoles()) {
    if (!iequals(role, name)) continue;
    const char* s = config_->getColorSpaceNameByRole(role);
    if (s && *s) return s;
  }
  return "";
}

// `space` must be spelt as Find returns it, since it is compared with the role's space by ==.
bool ColourConfig::IsLinear(const std::string& space) const {
  const char* family = config_->getColorSpaceFamilyByName(space);
  if (family && iequals(family, "linear")) return true;
  if (family && iequals(family, "data")) return false;  // numbers, not light
  // Otherwise by what it does: light doubles as its numbers do.
  const std::string linear = Find("scene_linear");
  if (linear.empty()) return false;
  if (linear == space) return true;
  auto p = config_->createColorProcessor(space, linear);
  if (!p) return false;
  // Three greys, each double the last; red alone is compared afterwards. A plain gain passes,
  // while sRGB fails: 0.1 and 0.2 decode to about 0.010 and 0.033, more than three times as much.
  float v[9] = {0.1f, 0.1f, 0.1f, 0.2f, 0.2f, 0.2f, 0.4f, 0.4f, 0.4f};
  p->apply(v, 3, 1, 3, sizeof(float), 3 * sizeof(float), 9 * sizeof(float));
  const auto near = [](float a, float b) { return std::fabs(a - b) <= 1e-4f * std::fabs(b); };
  return v[0] > 0 && near(v[3], 2 * v[0]) && near(v[6], 2 * v[3]);
}

std::string ColourConfig::Describe(const std::string& space) const {
  const char* family = config_->getColorSpaceFamilyByName(space);
  std::string out = family && *family ? family : "";
  // Adds what the family leaves unsaid; a space of family "linear" holding one role reads "linear;
  // roles scene_linear".
  if (IsLinear(space) && !iequals(out, "linear")) out += out.empty() ? "linear" : ", linear";
  std::vector<std::string> roles;
  for (const std::string& role : config_->getRoles()) {
    const char* s = config_->getColorSpaceNameByRole(role);
    if (s && space == s) roles.push_back(role);
  }
  if (!roles.empty())
    out += (out.empty() ? "roles " : "; roles ") + OIIO::Strutil::join(roles, ", ");
  return out;
}

// `error` must be empty on entry if the caller is to tell "nothing to convert" from failure,
// because both return null and success does not clear it.
std::shared_ptr<const ColourConversion> ColourConfig::Conversion(const std::string& from,
                                                                 const std::string& to,
                                                                 std::string* error) const {
  const std::string a = Find(from), b = Find(to);
  for (const auto& [given, found] : {std::pair{from, a}, std::pair{to, b}}) {
    if (found.empty()) {
      *error = "the colour config " + path_ + " has no colour space " + given +
               " (velltrace info lists them)";
      return nullptr;
    }
  }
  // Compared after Find, so an alias or role and the space it stands for count as the same.
  if (a == b) return nullptr;
  OIIO::ColorProcessorHandle p = config_->createColorProcessor(a, b);
  if (!p) {
    *error = "no conversion from " + a + " to " + b + ": " + config_->geterror();
    return nullptr;
  }
  // Differently named spaces can still be the same in effect; null spares the pixels a pass.
  if (p->isNoOp()) return nullptr;
  return std::make_shared<const ColourConversion>(std::move(p), a, b);
}

// May return an empty string when the config knows none of the names; MakeColourPipeline turns
// that into a message asking for the option.
std::string DefaultLayerSpace(const ColourConfig& config, const std::string& file_space,
                              SampleType stored) {
  const std::string named = config.Find(file_space);
  if (!named.empty()) return named;
  if (stored == SampleType::kF32) return config.Find("scene_linear");
  for (const char* name : SRGB_NAMES) {
    const std::string s = config.Find(name);
    if (!s.empty()) return s;
  }
  return "";
}

std::string DefaultOutputSpace(const ColourConfig& config, const std::string& ext) {
  if (iequals(ext, "exr")) return config.Find("scene_linear");
  // The empty file space matches nothing in Find, so this goes straight on to the sRGB names.
  return DefaultLayerSpace(config, "", SampleType::kU8);
}

bool MakeColourPipeline(const ColourChoice& choice, const std::string& file_space,
                        SampleType stored, const std::string& output_ext, ColourPipeline* out,
                        std::string* culprit, std::string* error) {
  // Filled locally and moved to *out only on success, so a failed call leaves the caller's
  // pipeline as it was.
  ColourPipeline p;
  culprit->clear();
  if (choice.working == NO_WORKING_SPACE) {
    *out = std::move(p);
    return true;
  }
  p.config = ColourConfig::Load(choice.config, error);
  if (!p.config) {
    // Without a path from the caller, the config came from $OCIO or the built-in location, so no
    // option is to blame.
    if (!choice.config.empty()) *culprit = "ocio-config";
    return false;
  }
  const ColourConfig& c = *p.config;
  p.working = c.Find(choice.working);
  // Another config may name its linear space otherwise: ours is its role.
  if (p.working.empty() && choice.working == DEFAULT_WORKING_SPACE) {
    p.working = c.Find("scene_linear");
  }
  const std::string layer =
      choice.layer.empty() ? DefaultLayerSpace(c, file_space, stored) : choice.layer;
  const std::string output =
      choice.output.empty() ? DefaultOutputSpace(c, output_ext) : choice.output;
  const std::string display = DefaultOutputSpace(c, "png");
  const struct {
    const std::string& name;
    const char* what;
    const char* option;
  } spaces[] = {{p.working.empty() ? choice.working : p.working, "working", "working-space"},
                {layer, "the layer's", "layer-colorspace"},
                {output, "the output's", "output-colorspace"},
                {display, "the contact sheet's sRGB", "output-colorspace"}};
  for (const auto& s : spaces) {
    if (!s.name.empty() && !c.Find(s.name).empty()) continue;
    *culprit = s.option;
    *error = "the colour config " + c.path() + " has no " +
             (s.name.empty() ? std::string(s.what) + " colour space; give --" + s.option
                             : "colour space " + s.name + " (velltrace info lists them)");
    return false;
  }
  // Conversion returns null for "no change" as well as for failure, so only this text tells them
  // apart. Each later step runs only while it is empty, which keeps the first failure's message.
  std::string why;
  p.into_working = c.Conversion(layer, p.working, &why);
  if (why.empty()) p.to_output = c.Conversion(p.working, output, &why);
  if (why.empty()) p.to_display = c.Conversion(p.working, display, &why);
  if (!why.empty()) {
    *culprit = "working-space";
    *error = why;
    return false;
  }
  *out = std::move(p);
  return true;
}

// Integer layers get 16 bits even when stored in 8, since linear light crowds the dark tones: sRGB
// sample 1 of 255 is about 0.0003 in linear, which rounds to 0 of 255 but to 10 of 32768.
vhost::Depth WorkingDepth(SampleType stored) {
  return stored == SampleType::kF32 ? vhost::Depth::k32 : vhost::Depth::k16;
}

}  // namespace vcli
