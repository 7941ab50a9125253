// Where a render's frames go: each frame's files (with the effect, and
// without it for --compare), the contact sheet, and the check, made before
// anything renders, that no output replaces a file the layer reads. Each
// output folder is opened once, so the folder written is the folder checked,
// and every file is checked again as it takes its name. Files are encoded and
// written on writer threads while the next frames render.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/render/contact_sheet.h"
#include "cli/render/footage_stage.h"
#include "cli/render/write_queue.h"
#include "cli/scene.h"
#include "host/world.h"
#include "media/colour.h"
#include "media/output_file.h"
#include "media/pattern.h"
#include "media/pixels.h"

namespace vcli {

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
  void Write(int64_t frame, vhost::World with, vhost::World* without);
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

  bool has_contact_sheet() const { return sheet_ != nullptr; }
  // With --no-clobber, whether the contact sheet was left as it was.
  bool kept_contact_sheet() const { return sheet_kept_; }

 private:
  // Writes one file from `world`, which it lets go of once converted; with
  // --no-clobber an existing one is left alone.
  bool WriteFile(vhost::World& world, const std::string& path, std::string* error) const;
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
  bool quiet_;
  bool sheet_kept_ = false;
  bool clipping_said_ = false;
  SampleType file_type_;
  std::shared_ptr<const ColourConversion> to_output_;  // null: as rendered
  int threads_;
  std::vector<FileId> keep_;                     // the layer's files
  std::shared_ptr<OutputFolder> frames_folder_;  // null: a folder of each frame's own
  std::shared_ptr<OutputFolder> sheet_folder_;
  std::string sheet_path_;
  std::unique_ptr<ContactSheet> sheet_;
  std::unique_ptr<MovieOutput> movie_;  // in place of frame files
  // Last, so that it is destroyed first: writers still running finish their
  // files before anything they use goes.
  WriteQueue queue_;
};

// The pattern of the files without the effect beside `output`'s.
FramePattern ComparePattern(const FramePattern& output);

}  // namespace vcli
