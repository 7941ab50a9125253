#include "cli/render/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <utility>

#include "cli/failure.h"
#include "cli/render/progress.h"
#include "host/cpu_budget.h"
#include "media/image_read.h"
#include "media/image_write.h"
#include "media/text.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;

constexpr int CONTACT_FRAMES = 4;
const char* const COMPARE_TAG = "_without";

std::string Decimal(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

using OverwriteFn = std::function<bool(const std::string& path)>;

// The folder of `path`, opened now when it is there already, so that the
// folder checked before the render is the folder written. One still to be
// made holds nothing yet; its files are checked as they take their names.
std::shared_ptr<OutputFolder> OpenedFolder(const std::string& path,
                                           const std::vector<FileId>& keep) {
  const fs::path folder = fs::path(path).parent_path();
  auto opened = std::make_shared<OutputFolder>(folder, true, keep);
  std::error_code ec;
  std::string why;
  if (fs::is_directory(folder.empty() ? fs::path(".") : folder, ec)) opened->Open(&why);
  return opened;
}

// Would writing `path` in `folder` (null: by its name) replace one of the
// layer's files? Links at the name followed, as the user would.
bool Overwrites(const std::string& path, const OutputFolder* folder,
                const std::vector<FileId>& keep) {
  if (folder) return folder->fd() >= 0 && folder->Keeps(fs::path(path).filename().string(), true);
  FileId id;
  return IdOf(path, &id) && std::find(keep.begin(), keep.end(), id) != keep.end();
}

void CheckNoOverwrite(const Scene& scene, const FramePattern& compare,
                      const OverwriteFn& overwrites) {
  for (int64_t i = 0; i < FrameCount(scene); ++i) {
    const int64_t f = FrameAt(scene, i);
    for (const std::string& name : {scene.output.Format(f), compare.Format(f)}) {
      if (overwrites(name)) {
        throw Failure(EXIT_BAD_INPUT,
                      "--output: " + name + " would overwrite the layer's own source");
      }
    }
  }
}

// Whether `path` is the file that `pattern` gives one of the scene's frames,
// however either is spelled.
bool IsFrameFile(const std::string& path, const FramePattern& pattern, const Scene& scene) {
  auto folder = [](const fs::path& p) {
    std::error_code ec;
    const fs::path f = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    return fs::weakly_canonical(fs::absolute(f, ec), ec);
  };
  const fs::path file(path), frames(pattern.text());
  if (folder(file) != folder(frames)) return false;
  if (pattern.still()) return file.filename() == frames.filename();
  FramePattern name;
  std::string why;
  int64_t frame = 0;
  return FramePattern::Parse(frames.filename().string(), &name, &why) &&
         name.Match(file.filename().string(), &frame) && RendersFrame(scene, frame);
}

// The sheet is one more output of the run: it may not replace a frame's file.
void CheckSheetName(const Scene& scene, const FramePattern& compare) {
  const struct {
    const FramePattern& pattern;
    bool used;
    const char* what;
  } outputs[] = {{scene.output, true, "--output"}, {compare, scene.compare, "--compare"}};
  for (const auto& o : outputs) {
    if (o.used && IsFrameFile(scene.contact_sheet, o.pattern, scene)) {
      throw Failure(EXIT_BAD_INPUT, "--contact-sheet: " + scene.contact_sheet + " is a file of " +
                                        o.what + " in this run; give the sheet a name of its own");
    }
  }
}

// A few of the frames rendered, spread over the run in its order.
std::vector<int64_t> SheetFrames(const Scene& scene) {
  std::vector<int64_t> frames = ContactFrames(0, FrameCount(scene) - 1, CONTACT_FRAMES);
  for (int64_t& f : frames) f = FrameAt(scene, f);
  return frames;
}

// Folders that cannot take a file are found before anything renders.
void CheckFolders(const Scene& scene) {
  std::string error;
  if (!CheckWritableFolder(scene.output_movie.empty() ? scene.output.text() : scene.output_movie,
                           &error)) {
    throw Failure(EXIT_BAD_INPUT, "--output: " + error);
  }
  if (!scene.contact_sheet.empty() && !CheckWritableFolder(scene.contact_sheet, &error)) {
    throw Failure(EXIT_BAD_INPUT, "--contact-sheet: " + error);
  }
}

// What the sheet says of the effect's settings.
std::string Caption(const Scene& scene) {
  std::string caption = Count(scene.samples, "sample", "samples") + ", ";
  caption += scene.override_shutter
                 ? "shutter angle " + Decimal(scene.shutter_angle / 65536.0)
                 : "composition shutter " + Decimal(scene.comp_shutter_angle / 65536.0 * 360.0);
  caption += scene.native_blur_on ? " deg, native blur on" : " deg";
  return caption;
}

// Jobs waiting for a writer, beyond those being written: enough that the
// render never waits for a writer to pick one up.
constexpr int QUEUED_FRAMES = 2;

int WritersOf(const Scene& scene) {
  const SampleType type = FileSampleType(scene.output_ext, scene.depth);
  const uint64_t sample_bytes = type == SampleType::kU8 ? 1 : type == SampleType::kU16 ? 2 : 4;
  // A frame's channel sets are each a picture's worth of samples.
  return WritersFor(scene.threads > 0 ? scene.threads : vhost::CpuBudget(),
                    4 * sample_bytes * static_cast<uint64_t>(scene.width) * scene.height *
                        static_cast<uint64_t>(std::max(1, scene.frame_worlds)));
}

// Whether an integer file clips values of this float world: colour or alpha
// outside 0 to 1 where the pixel shows at all.
bool OutsideZeroToOne(const vhost::World& world) {
  if (world.depth() != vhost::Depth::k32) return false;
  for (int32_t y = 0; y < world.height(); ++y) {
    const PF_PixelFloat* row = world.row<PF_PixelFloat>(y);
    for (int32_t x = 0; x < world.width(); ++x) {
      const PF_PixelFloat& p = row[x];
      if (!(p.alpha > 0)) continue;
      for (const float v : {p.alpha, p.red, p.green, p.blue}) {
        if (v < 0 || v > 1) return true;
      }
    }
  }
  return false;
}

// Whether anything stands at `path`: in `folder` once it is open, so that
// what --no-clobber skips is what the run would write.
bool Exists(const std::string& path, const OutputFolder* folder) {
  if (folder && folder->fd() >= 0) {
    struct stat st {};
    return ::fstatat(folder->fd(), fs::path(path).filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
           0;
  }
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// SMPTE timecode as OpenEXR packs it: frames, seconds, minutes and hours in
// binary-coded decimal, a byte each from the lowest, with flags in the bits
// left over, kept as they are.
constexpr uint32_t TIMECODE_FLAGS = 0xC08080C0u;
constexpr int64_t TIMECODE_DAY_SECONDS = int64_t{24} * 60 * 60;

// The timecode `frames` frames of `rate` a second after `tc`, round the clock.
uint32_t AdvanceTimecode(uint32_t tc, int64_t frames, int rate) {
  auto bcd = [tc](int shift, uint32_t tens_mask) {
    return static_cast<int64_t>((tc >> shift) & 0xF) +
           10 * static_cast<int64_t>((tc >> (shift + 4)) & tens_mask);
  };
  const int64_t seconds = (bcd(24, 0x3) * 60 + bcd(16, 0x7)) * 60 + bcd(8, 0x7);
  const int64_t day = TIMECODE_DAY_SECONDS * rate;
  int64_t total = ((seconds * rate + bcd(0, 0x3) + frames) % day + day) % day;
  auto digits = [](int64_t v, int shift) {
    return static_cast<uint32_t>(((v / 10) << 4 | v % 10) << shift);
  };
  const int64_t f = total % rate;
  total /= rate;
  return (tc & TIMECODE_FLAGS) | digits(f, 0) | digits(total % 60, 8) |
         digits(total / 60 % 60, 16) | digits(total / 3600, 24);
}

// The smallest rectangle holding both; an empty one holds nothing.
PixelRect Union(const PixelRect& a, const PixelRect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return PixelRect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                   std::max(a.bottom, b.bottom)};
}

PixelRect RectOf(const Image& image) {
  return PixelRect{image.left, image.top, image.left + image.width, image.top + image.height};
}

// Sample `slot` of `image` at (x, y) of the canvas; 0 outside it.
float SampleAt(const Image& image, int64_t x, int64_t y, int slot) {
  x -= image.left;
  y -= image.top;
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return 0.0f;
  return image.f32[(static_cast<size_t>(y) * image.width + static_cast<size_t>(x)) * 4 + slot];
}

// Where the channels of `part` hold anything, within the canvas: what the
// sets' pixels reach and the held channels' stored pixels.
PixelRect PartBounds(const PartChannels& part, const std::vector<Image>& sets,
                     const std::vector<Image>& held, int width, int height) {
  PixelRect r;
  for (const CarriedChannel& c : part.channels) {
    PixelRect more;
    if (c.set >= 0) {
      const Image& image = sets[static_cast<size_t>(c.set)];
      more = PictureRect(image);
      more = {more.left + image.left, more.top + image.top, more.right + image.left,
              more.bottom + image.top};
    } else if (static_cast<size_t>(c.held) < held.size()) {
      more = RectOf(held[static_cast<size_t>(c.held)]);
    }
    r = Union(r, more);
  }
  r = {std::max<int64_t>(r.left, 0), std::max<int64_t>(r.top, 0), std::min<int64_t>(r.right, width),
       std::min<int64_t>(r.bottom, height)};
  return r.empty() ? PixelRect{0, 0, 1, 1} : r;
}

// A part of the file over `r`: colour multiplied by its set's alpha, as EXR
// stores it; held channels as the centre instant holds them.
ExrPart PartOf(const ChannelPlan& plan, const PartChannels& part, const std::vector<Image>& sets,
               const std::vector<Image>& held, const PixelRect& r) {
  ExrPart out;
  out.name = plan.parts.size() > 1 ? part.name : std::string();
  out.width = static_cast<int>(r.right - r.left);
  out.height = static_cast<int>(r.bottom - r.top);
  out.left = r.left;
  out.top = r.top;
  for (const CarriedChannel& c : part.channels) {
    out.channels.push_back(c.name);
    out.formats.push_back(c.held >= 0 ? plan.held[static_cast<size_t>(c.held)].format : "");
  }
  out.samples.reserve(static_cast<size_t>(out.width) * out.height * out.channels.size());
  for (int64_t y = r.top; y < r.bottom; ++y) {
    for (int64_t x = r.left; x < r.right; ++x) {
      for (const CarriedChannel& c : part.channels) {
        if (c.set < 0) {
          const bool stored = static_cast<size_t>(c.held) < held.size();
          out.samples.push_back(stored ? SampleAt(held[static_cast<size_t>(c.held)], x, y, 0) : 0);
          continue;
        }
        const Image& set = sets[static_cast<size_t>(c.set)];
        const float v = SampleAt(set, x, y, c.slot);
        out.samples.push_back(c.slot == 3 ? v : v * SampleAt(set, x, y, 3));
      }
    }
  }
  return out;
}

}  // namespace

LayerRangeWarning::LayerRangeWarning(const Scene& scene) {
  if (scene.depth == vhost::Depth::k32 || scene.quiet) return;
  on_ = true;
  const int bits = scene.depth == vhost::Depth::k8 ? 8 : 16;
  auto said = std::make_shared<std::atomic<bool>>(false);
  NoteOutOfRange([said, bits](const std::string& path, float lo, float hi) {
    if (said->exchange(true)) return;
    if (isatty(STDERR_FILENO)) std::fputs("\r\033[K", stderr);  // off the progress line
    std::fprintf(stderr,
                 "velltrace: warning: %s holds values from %s to %s, which this render's "
                 "%d-bit worlds clip to 0 to 1 (said once); give --depth 32 to keep them\n",
                 path.c_str(), Decimal(lo).c_str(), Decimal(hi).c_str(), bits);
  });
}

LayerRangeWarning::~LayerRangeWarning() {
  if (on_) NoteOutOfRange(nullptr);
}

void SayNoSampleDiffers(const Scene& scene) {
  if (scene.quiet) return;
  std::fprintf(stderr,
               "velltrace: warning: every sample of every frame showed the same file, so the "
               "output is the layer as it was; give --layer-blend mix or motion to blend between "
               "the files, or a --shutter-angle wide enough to reach the next file\n");
}

FramePattern ComparePattern(const FramePattern& output) {
  return output.WithSuffixBeforeExtension(COMPARE_TAG);
}

FrameOutput::FrameOutput(const Scene& scene, const std::vector<std::string>& layer_files,
                         const ColourPipeline& colour)
    : frames_(scene.output),
      compare_(ComparePattern(scene.output)),
      compare_on_(scene.compare),
      no_clobber_(scene.no_clobber),
      write_check_(scene.write_check),
      quiet_(scene.quiet),
      file_type_(FileSampleType(scene.output_ext, scene.depth)),
      pixel_aspect_(scene.pixel_aspect),
      to_output_(colour.to_output),
      threads_(scene.threads > 0 ? scene.threads : vhost::CpuBudget()),
      sheet_path_(scene.contact_sheet),
      queue_(WritersOf(scene), QUEUED_FRAMES) {
  for (const std::string& file : layer_files) {
    FileId id;
    if (IdOf(file, &id)) keep_.push_back(id);
  }
  TakeExrHeader(scene, layer_files);
  OpenFolders(scene);
  CheckFolders(scene);
  if (!sheet_path_.empty() && no_clobber_ && Exists(sheet_path_, sheet_folder_.get())) {
    sheet_kept_ = true;
  } else if (!sheet_path_.empty()) {
    sheet_ = std::make_unique<ContactSheet>(scene.width, scene.height, SheetFrames(scene),
                                            Caption(scene), colour.to_display);
  }
  if (!scene.output_movie.empty()) movie_ = std::make_unique<MovieOutput>(scene, frames_folder_);
}

void FrameOutput::OpenFolders(const Scene& scene) {
  const auto overwrites = [this](const std::string& name, const OutputFolder* folder) {
    return Overwrites(name, folder, keep_);
  };
  if (!scene.output_movie.empty()) {
    frames_folder_ = OpenedFolder(scene.output_movie, keep_);
    for (const std::string& name : {scene.output_movie, CompareMoviePath(scene.output_movie)}) {
      if (overwrites(name, frames_folder_.get())) {
        throw Failure(EXIT_BAD_INPUT,
                      "--output: " + name + " would overwrite the layer's own source");
      }
    }
  } else {
    // A frame field in a folder's name gives every frame a folder of its own.
    if (frames_.suffix().find('/') == std::string::npos) {
      frames_folder_ = OpenedFolder(frames_.Format(FrameAt(scene, 0)), keep_);
    }
    CheckNoOverwrite(scene, compare_, [&](const std::string& name) {
      return overwrites(name, frames_folder_.get());
    });
    if (!sheet_path_.empty()) CheckSheetName(scene, compare_);
  }
  if (sheet_path_.empty()) return;
  sheet_folder_ = OpenedFolder(sheet_path_, keep_);
  if (overwrites(sheet_path_, sheet_folder_.get())) {
    throw Failure(EXIT_BAD_INPUT,
                  "--contact-sheet: " + sheet_path_ + " would overwrite the layer's own source");
  }
}

std::shared_ptr<OutputFolder> FrameOutput::FolderOf(const std::string& path) const {
  if (frames_folder_) return frames_folder_;
  return std::make_shared<OutputFolder>(fs::path(path).parent_path(), true, keep_);
}

bool FrameOutput::Skips(int64_t frame) const {
  if (!no_clobber_ || (sheet_ && sheet_->Wants(frame))) return false;
  if (movie_) return movie_->writes_nothing();
  const OutputFolder* folder = frames_folder_.get();
  return Exists(frames_.Format(frame), folder) &&
         (!compare_on_ || Exists(compare_.Format(frame), folder));
}

bool FrameOutput::WantsWithout(int64_t frame) const {
  if (movie_) return movie_->wants_without() || (sheet_ && sheet_->Wants(frame));
  return compare_on_ || (sheet_ && sheet_->Wants(frame));
}

void FrameOutput::TakeExrHeader(const Scene& scene, const std::vector<std::string>& layer_files) {
  exr_ = scene.output_ext == "exr" && scene.output_movie.empty();
  if (!exr_) return;
  const bool files = scene.layer == LayerKind::kImage || scene.layer == LayerKind::kSequence;
  ImageMetadata layer;
  std::string why;
  if (files && !layer_files.empty() && ReadImageMetadata(layer_files.front(), &layer, &why) &&
      layer.exr) {
    if (!layer.compression.empty()) exr_options_.compression = layer.compression;
    exr_options_.half = layer.half;
    exr_options_.attributes = layer.attributes;
    if (!scene.size_given) {
      // The composition is the layer's frame: so is the files'.
      exr_options_.full_x = layer.full_x;
      exr_options_.full_y = layer.full_y;
    }
    // What the layer's files hold is all there is: outside it, nothing.
    exr_bounds_ = true;
  }
  if (!scene.exr_compression.empty()) exr_options_.compression = scene.exr_compression;
  if (scene.exr_half >= 0) exr_options_.half = scene.exr_half == 1;
  // A composition that holds the layer's overscan keeps the layer's frame.
  exr_options_.full_width = scene.frame_width > 0 ? scene.frame_width : scene.width;
  exr_options_.full_height = scene.frame_height > 0 ? scene.frame_height : scene.height;
  shift_x_ = -scene.overscan_x;
  shift_y_ = -scene.overscan_y;
  const CompRate& rate = scene.rate;
  const int64_t common = std::gcd<int64_t>(rate.time_scale, rate.frame_duration);
  const int fps[2] = {static_cast<int>(rate.time_scale / common),
                      static_cast<int>(rate.frame_duration / common)};
  exr_options_.attributes.add_or_replace(
      OIIO::ParamValue("FramesPerSecond", OIIO::TypeRational, 1, fps));
  exr_options_.attributes.add_or_replace(
      OIIO::ParamValue("Software", "velltrace " VELLTRACE_VERSION));
  // The first file's timecode is that of the frame that shows it.
  timecode_frame_ = scene.layer == LayerKind::kSequence ? scene.layer_start : scene.first_frame;
  timecode_rate_ = std::max(
      1, static_cast<int>(std::lround(static_cast<double>(rate.time_scale) / rate.frame_duration)));
}

std::shared_ptr<const ExrOptions> FrameOutput::ExrOptionsOf(int64_t frame) const {
  auto options = std::make_shared<ExrOptions>(exr_options_);
  const OIIO::ParamValue* tc = exr_options_.attributes.find_pv("smpte:TimeCode");
  if (tc && tc->type() == OIIO::TypeTimeCode) {
    uint32_t value[2];
    std::memcpy(value, tc->data(), sizeof value);
    value[0] = AdvanceTimecode(value[0], frame - timecode_frame_, timecode_rate_);
    options->attributes.add_or_replace(
        OIIO::ParamValue("smpte:TimeCode", OIIO::TypeTimeCode, 1, value));
  }
  return options;
}

std::unique_ptr<FrameOutput::FileBuffers> FrameOutput::TakeBuffers() const {
  const std::lock_guard<std::mutex> lock(buffers_mutex_);
  if (spare_buffers_.empty()) return std::make_unique<FileBuffers>();
  std::unique_ptr<FileBuffers> buffers = std::move(spare_buffers_.back());
  spare_buffers_.pop_back();
  return buffers;
}

void FrameOutput::GiveBack(std::unique_ptr<FileBuffers> buffers) const {
  const std::lock_guard<std::mutex> lock(buffers_mutex_);
  spare_buffers_.push_back(std::move(buffers));
}

bool FrameOutput::WriteFile(vhost::World& world, const std::string& path, const ExrOptions& exr,
                            FileBuffers* buffers, std::string* error) const {
  if (no_clobber_ && Exists(path, frames_folder_.get())) return true;
  // On the writer's thread: the writers convert their frames side by side.
  if (to_output_) to_output_->Apply(world, 1);
  WorldToImage(world, file_type_, &buffers->image);
  buffers->image.pixel_aspect = pixel_aspect_;
  world = vhost::World();  // its pixels are in the image now
  Image* image = &buffers->image;
  const PixelRect r = exr_bounds_ ? PictureRect(*image) : PixelRect();
  // A picture that fills its frame is written as it is, not copied.
  if (exr_bounds_ &&
      !(r.left == 0 && r.top == 0 && r.right == image->width && r.bottom == image->height)) {
    PictureBounds(*image, r, &buffers->bounds);
    image = &buffers->bounds;
  }
  image->left += shift_x_;
  image->top += shift_y_;
  Placing placing;
  placing.replace = !no_clobber_;
  placing.check = write_check_;
  // The threads are shared by the files encoded at once: a large frame is
  // compressed on several only where the other writers leave them free.
  const int encoding = ++encoding_;
  const bool ok = WriteImage(*image, path, placing, error, FolderOf(path), exr_ ? &exr : nullptr,
                             &buffers->write, std::max(1, threads_ / encoding)) != Placed::kFailed;
  --encoding_;
  return ok;
}

bool FrameOutput::WriteChannels(vhost::World& world, FrameChannels& channels,
                                const std::string& path, const ExrOptions& exr,
                                std::string* error) const {
  if (no_clobber_ && Exists(path, frames_folder_.get())) return true;
  std::vector<vhost::World*> worlds = {&world};
  for (vhost::World& w : channels.sets) worlds.push_back(&w);
  std::vector<Image> sets;
  for (vhost::World* w : worlds) {
    // On the writer's thread, as any picture, and let go of once converted.
    if (to_output_ && plan_->sets[sets.size()].converted) to_output_->Apply(*w, 1);
    sets.push_back(WorldToImage(*w, SampleType::kF32));
    *w = vhost::World();
  }
  std::vector<ExrPart> parts;
  for (const PartChannels& part : plan_->parts) {
    const PixelRect r = exr_bounds_
                            ? PartBounds(part, sets, channels.held, sets[0].width, sets[0].height)
                            : PixelRect{0, 0, sets[0].width, sets[0].height};
    parts.push_back(PartOf(*plan_, part, sets, channels.held, r));
    parts.back().left += shift_x_;
    parts.back().top += shift_y_;
  }
  Placing placing;
  placing.replace = !no_clobber_;
  placing.check = write_check_;
  return WriteExrParts(parts, path, placing, error, FolderOf(path), exr) != Placed::kFailed;
}

void FrameOutput::NoteClipping(int64_t frame, const vhost::World& world) {
  if (clipping_said_ || file_type_ == SampleType::kF32 || !OutsideZeroToOne(world)) return;
  clipping_said_ = true;
  const char* bits = file_type_ == SampleType::kU8 ? "8-bit" : "16-bit";
  char text[256];
  std::snprintf(text, sizeof text,
                "frame %lld holds values outside 0 to 1, which the %s %s files clip (said once); "
                "write .exr or .tif to keep them",
                static_cast<long long>(frame), bits, ExtensionOf(frames_.suffix()).c_str());
  if (!quiet_) {
    if (isatty(STDERR_FILENO)) std::fputs("\r\033[K", stderr);  // off the progress line
    std::fprintf(stderr, "velltrace: %s\n", text);
  }
  WarningEvent(text);  // a script asked for events, --quiet or not
}

void FrameOutput::Write(int64_t frame, vhost::World with, vhost::World* without,
                        FrameChannels channels) {
  NoteClipping(frame, with);
  if (without && compare_on_) NoteClipping(frame, *without);
  if (without && sheet_ && sheet_->Wants(frame)) sheet_->Add(frame, *without, with);
  if (movie_) {
    // One stream, in frame order: encoded here, on the frame loop's thread.
    if (to_output_) {
      to_output_->Apply(with, threads_);
      if (without && movie_->wants_without()) to_output_->Apply(*without, threads_);
    }
    movie_->Write(with, without);
    if (on_written_) on_written_(frame, {});
    return;
  }
  // The job owns the frame's pixels; the world records stay where they are.
  auto pixels = std::make_shared<std::pair<vhost::World, vhost::World>>();
  pixels->first = std::move(with);
  // Channels beside the picture go into its .exr files, never into a movie.
  const bool carried = plan_ && exr_;
  auto more = std::make_shared<FrameChannels>(std::move(channels));
  const bool compare = without && compare_on_;
  if (compare) pixels->second = std::move(*without);
  std::string path = frames_.Format(frame);
  std::string compare_path = compare ? compare_.Format(frame) : std::string();
  std::string error;
  std::shared_ptr<const ExrOptions> exr = ExrOptionsOf(frame);
  const bool queued = queue_.Submit(
      [this, frame, pixels, more, carried, path, compare_path, exr](std::string* error) {
        std::unique_ptr<FileBuffers> buffers = TakeBuffers();
        const bool ok = (carried ? WriteChannels(pixels->first, *more, path, *exr, error)
                                 : WriteFile(pixels->first, path, *exr, buffers.get(), error)) &&
                        (compare_path.empty() ||
                         WriteFile(pixels->second, compare_path, *exr, buffers.get(), error));
        GiveBack(std::move(buffers));
        if (ok && on_written_) {
          on_written_(frame, compare_path.empty() ? std::vector<std::string>{path}
                                                  : std::vector<std::string>{path, compare_path});
        }
        return ok;
      },
      &error);
  if (!queued) throw Failure(EXIT_FAILED, error);
}

void FrameOutput::Settle() {
  std::string error;
  if (!queue_.Wait(&error)) throw Failure(EXIT_FAILED, error);
}

bool FrameOutput::Finish(const StopFn& stop) {
  Settle();
  if (movie_ && !movie_->Finish(stop)) return false;
  if (!sheet_) return true;
  Placing placing;
  placing.stop = stop;
  placing.check = write_check_;
  std::string error;
  const Placed placed = sheet_->Write(sheet_path_, placing, sheet_folder_, &error);
  if (placed == Placed::kFailed) throw Failure(EXIT_FAILED, error);
  return placed != Placed::kStopped;
}

}  // namespace vcli
