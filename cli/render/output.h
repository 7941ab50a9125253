// Where a render's frames go: each frame's files (with the effect, and
// without it for --compare), the contact sheet, and the check, made before
// anything renders, that no output replaces a file the layer reads. Each
// output folder is opened once, so the folder written is the folder checked,
// and every file is checked again as it takes its name. Files are encoded and
// written on writer threads while the next frames render.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/render/contact_sheet.h"
#include "cli/render/footage_stage.h"
#include "cli/render/write_queue.h"
#include "cli/scene.h"
#include "host/world.h"
#include "media/colour.h"
#include "media/image_write.h"
#include "media/output_file.h"
#include "media/pattern.h"
#include "media/pixels.h"

namespace vcli {

// What a frame holds beside its picture: the layer's other channel sets,
// each through the effect as the picture went, on the composition's canvas,
// and its held channels as the shutter's centre instant shows them.
struct FrameChannels {
  std::vector<vhost::World> sets;  // the plan's sets after the picture's own
  std::vector<Image> held;
};

class FrameOutput {
 public:
  // Throws Failure (bad input) when an output would replace a layer file.
  // `colour` converts the frames from the working space for their files and
  // the contact sheet.
  FrameOutput(const Scene& scene, const std::vector<std::string>& layer_files,
              const ColourPipeline& colour = {});

  // With --no-clobber, whether every file of `frame` exists already, so that
  // it need not be rendered.
  bool Skips(int64_t frame) const;
  // Whether the files of `frame` need it rendered without the effect.
  bool WantsWithout(int64_t frame) const;
  // Queues the files of `frame`, each written whole or not at all: `with`
  // and, when wanted, `without`, both of the composition's size. Throws
  // Failure when an earlier frame's files failed.
  void Write(int64_t frame, vhost::World with, vhost::World* without, FrameChannels channels = {});
  // The channels the layer carries beside its picture (null: none), written
  // into the frames' .exr files by their own names; before the first Write.
  void CarryChannels(std::shared_ptr<const ChannelPlan> plan) { plan_ = std::move(plan); }
  // Waits for the writers. Throws Failure with the first write that failed.
  void Settle();
  // Frames whose files were all written so far (in a movie: once placed).
  int64_t written() const { return movie_ ? movie_->written() : queue_.done(); }
  // Waits for the writers, then finishes the movies and writes the contact
  // sheet. False, with nothing more placed, once `stop` says so (asked
  // between the steps). Throws Failure.
  bool Finish(const StopFn& stop);
  // Whether Finish placed the movies.
  bool placed_movie() const { return movie_ && movie_->placed(); }

  // Called once the files of a frame are whole (from a writer's thread), or
  // once a movie took the frame (no files); set before the first Write.
  using WrittenFn = std::function<void(int64_t frame, const std::vector<std::string>& files)>;
  void OnWritten(WrittenFn fn) { on_written_ = std::move(fn); }

  bool has_contact_sheet() const { return sheet_ != nullptr; }
  // With --no-clobber, whether the contact sheet was left as it was.
  bool kept_contact_sheet() const { return sheet_kept_; }

 private:
  // Memory a writer keeps from one file to the next.
  struct FileBuffers {
    Image image, bounds;
    WriteBuffers write;
  };
  // A set no writer is using, or a new one; given back once its files are written.
  std::unique_ptr<FileBuffers> TakeBuffers() const;
  void GiveBack(std::unique_ptr<FileBuffers> buffers) const;
  // Writes one file from `world`, which it lets go of once converted; with
  // --no-clobber an existing one is left alone.
  bool WriteFile(vhost::World& world, const std::string& path, const ExrOptions& exr,
                 FileBuffers* buffers, std::string* error) const;
  // The same for a picture with the channels the plan carries beside it.
  bool WriteChannels(vhost::World& world, FrameChannels& channels, const std::string& path,
                     const ExrOptions& exr, std::string* error) const;
  // For .exr: storage and header as the layer's files have them, with the
  // composition's rate and this run's software.
  void TakeExrHeader(const Scene& scene, const std::vector<std::string>& layer_files);
  // The header of frame `frame`'s files: the timecode advanced to it.
  std::shared_ptr<const ExrOptions> ExrOptionsOf(int64_t frame) const;
  // Opens the folders that are there already and checks through them that
  // no output replaces a layer file. Throws Failure (bad input).
  void OpenFolders(const Scene& scene);
  // The folder `path` is written in, shared by the files of one folder.
  std::shared_ptr<OutputFolder> FolderOf(const std::string& path) const;
  // Says once when integer files clip what a float render holds.
  void NoteClipping(int64_t frame, const vhost::World& world);

  FramePattern frames_, compare_;
  bool compare_on_;
  bool no_clobber_;
  WriteCheck write_check_;
  bool quiet_;
  bool sheet_kept_ = false;
  bool clipping_said_ = false;
  SampleType file_type_;
  Rational pixel_aspect_;
  bool exr_ = false;
  ExrOptions exr_options_;
  bool exr_bounds_ = false;  // the data window is the picture's bounds
  int64_t shift_x_ = 0;      // from the composition's corner to the frame's
  int64_t shift_y_ = 0;
  int64_t timecode_frame_ = 0;  // the frame whose timecode the layer's file gives
  int timecode_rate_ = 0;       // frames of a timecode second
  std::shared_ptr<const ColourConversion> to_output_;  // null: as rendered
  std::shared_ptr<const ChannelPlan> plan_;
  int threads_;
  std::vector<FileId> keep_;                     // the layer's files
  std::shared_ptr<OutputFolder> frames_folder_;  // null: a folder of each frame's own
  std::shared_ptr<OutputFolder> sheet_folder_;
  std::string sheet_path_;
  std::unique_ptr<ContactSheet> sheet_;
  std::unique_ptr<MovieOutput> movie_;  // in place of frame files
  WrittenFn on_written_;                // before the queue: it outlives the writers
  mutable std::mutex buffers_mutex_;
  mutable std::atomic<int> encoding_{0};                             // files being encoded now
  mutable std::vector<std::unique_ptr<FileBuffers>> spare_buffers_;  // at most one a writer
  // Last, so that it is destroyed first: writers still running finish their
  // files before anything they use goes.
  WriteQueue queue_;
};

// While it lives, a render of 8 or 16 bits says once, naming the file and
// its range, when a layer file holds float values outside 0 to 1 that its
// worlds clip.
class LayerRangeWarning {
 public:
  explicit LayerRangeWarning(const Scene& scene);
  ~LayerRangeWarning();
  LayerRangeWarning(const LayerRangeWarning&) = delete;
  LayerRangeWarning& operator=(const LayerRangeWarning&) = delete;

 private:
  bool on_ = false;
};

// Says once that no sample of any frame differed from the others: the
// output is the layer as it was, and which flags would change that.
void SayNoSampleDiffers(const Scene& scene);

// The pattern of the files without the effect beside `output`'s.
FramePattern ComparePattern(const FramePattern& output);

}  // namespace vcli
