#include "cli/render/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "cli/failure.h"
#include "host/cpu_budget.h"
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
  for (int64_t f = scene.first_frame; f <= scene.last_frame; ++f) {
    for (const std::string& name : {scene.output.Format(f), compare.Format(f)}) {
      if (overwrites(name)) {
        throw Failure(EXIT_BAD_INPUT,
                      "--output: " + name + " would overwrite the layer's own source");
      }
    }
  }
}

// Whether `path` is the file that `pattern` gives one of frames first..last,
// however either is spelled.
bool IsFrameFile(const std::string& path, const FramePattern& pattern, int64_t first,
                 int64_t last) {
  auto folder = [](const fs::path& p) {
    std::error_code ec;
    const fs::path f = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    return fs::weakly_canonical(fs::absolute(f, ec), ec);
  };
  const fs::path file(path), frames(pattern.text());
  if (folder(file) != folder(frames)) return false;
  FramePattern name;
  std::string why;
  int64_t frame = 0;
  return FramePattern::Parse(frames.filename().string(), &name, &why) &&
         name.Match(file.filename().string(), &frame) && frame >= first && frame <= last;
}

// The sheet is one more output of the run: it may not replace a frame's file.
void CheckSheetName(const Scene& scene, const FramePattern& compare) {
  const struct {
    const FramePattern& pattern;
    bool used;
    const char* what;
  } outputs[] = {{scene.output, true, "--output"}, {compare, scene.compare, "--compare"}};
  for (const auto& o : outputs) {
    if (o.used &&
        IsFrameFile(scene.contact_sheet, o.pattern, scene.first_frame, scene.last_frame)) {
      throw Failure(EXIT_BAD_INPUT, "--contact-sheet: " + scene.contact_sheet + " is a file of " +
                                        o.what + " in this run; give the sheet a name of its own");
    }
  }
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
  return WritersFor(scene.threads > 0 ? scene.threads : vhost::CpuBudget(),
                    4 * sample_bytes * static_cast<uint64_t>(scene.width) * scene.height);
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

}  // namespace

FramePattern ComparePattern(const FramePattern& output) {
  return output.WithSuffixBeforeExtension(COMPARE_TAG);
}

FrameOutput::FrameOutput(const Scene& scene, const std::vector<std::string>& layer_files,
                         const ColourPipeline& colour)
    : frames_(scene.output),
      compare_(ComparePattern(scene.output)),
      compare_on_(scene.compare),
      no_clobber_(scene.no_clobber),
      quiet_(scene.quiet),
      file_type_(FileSampleType(scene.output_ext, scene.depth)),
      to_output_(colour.to_output),
      threads_(scene.threads > 0 ? scene.threads : vhost::CpuBudget()),
      sheet_path_(scene.contact_sheet),
      queue_(WritersOf(scene), QUEUED_FRAMES) {
  for (const std::string& file : layer_files) {
    FileId id;
    if (IdOf(file, &id)) keep_.push_back(id);
  }
  OpenFolders(scene);
  CheckFolders(scene);
  if (!sheet_path_.empty() && no_clobber_ && Exists(sheet_path_, sheet_folder_.get())) {
    sheet_kept_ = true;
  } else if (!sheet_path_.empty()) {
    sheet_ = std::make_unique<ContactSheet>(
        scene.width, scene.height,
        ContactFrames(scene.first_frame, scene.last_frame, CONTACT_FRAMES), Caption(scene),
        colour.to_display);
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
      frames_folder_ = OpenedFolder(frames_.Format(scene.first_frame), keep_);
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

bool FrameOutput::WriteFile(vhost::World& world, const std::string& path,
                            std::string* error) const {
  if (no_clobber_ && Exists(path, frames_folder_.get())) return true;
  // On the writer's thread: the writers convert their frames side by side.
  if (to_output_) to_output_->Apply(world, 1);
  const Image image = WorldToImage(world, file_type_);
  world = vhost::World();  // its pixels are in the image now
  Placing placing;
  placing.replace = !no_clobber_;
  return WriteImage(image, path, placing, error, FolderOf(path)) != Placed::kFailed;
}

void FrameOutput::NoteClipping(int64_t frame, const vhost::World& world) {
  if (clipping_said_ || file_type_ == SampleType::kF32 || !OutsideZeroToOne(world)) return;
  clipping_said_ = true;
  if (quiet_) return;
  const char* bits = file_type_ == SampleType::kU8 ? "8-bit" : "16-bit";
  if (isatty(STDERR_FILENO)) std::fputs("\r\033[K", stderr);  // off the progress line
  std::fprintf(stderr,
               "velltrace: frame %lld holds values outside 0 to 1, which the %s %s files clip "
               "(said once); write .exr or .tif to keep them\n",
               static_cast<long long>(frame), bits, ExtensionOf(frames_.suffix()).c_str());
}

void FrameOutput::Write(int64_t frame, vhost::World with, vhost::World* without) {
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
    return;
  }
  // The job owns the frame's pixels; the world records stay where they are.
  auto pixels = std::make_shared<std::pair<vhost::World, vhost::World>>();
  pixels->first = std::move(with);
  const bool compare = without && compare_on_;
  if (compare) pixels->second = std::move(*without);
  std::string path = frames_.Format(frame);
  std::string compare_path = compare ? compare_.Format(frame) : std::string();
  std::string error;
  const bool queued = queue_.Submit(
      [this, pixels, path, compare_path](std::string* error) {
        return WriteFile(pixels->first, path, error) &&
               (compare_path.empty() || WriteFile(pixels->second, compare_path, error));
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
  std::string error;
  const Placed placed = sheet_->Write(sheet_path_, placing, sheet_folder_, &error);
  if (placed == Placed::kFailed) throw Failure(EXIT_FAILED, error);
  return placed != Placed::kStopped;
}

}  // namespace vcli
