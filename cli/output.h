// Where a render's frames go: each frame's files (with the effect, and
// without it for --compare), the contact sheet, and the check, made before
// anything renders, that no output replaces a file the layer reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/contact_sheet.h"
#include "cli/pattern.h"
#include "cli/pixels.h"
#include "cli/scene.h"
#include "host/world.h"

namespace vcli {

class FrameOutput {
 public:
  // Throws Failure (bad input) when an output would replace a layer file.
  FrameOutput(const Scene& scene, const std::vector<std::string>& layer_files);

  // With --no-clobber, whether every file of `frame` exists already, so that
  // it need not be rendered.
  bool Skips(int64_t frame) const;
  // Whether the files of `frame` need it rendered without the effect.
  bool WantsWithout(int64_t frame) const;
  // Writes the files of `frame`, each whole or not at all: `with` and, when
  // wanted, `without`, both of the composition's size. Throws Failure.
  void Write(int64_t frame, const vhost::World& with, const vhost::World* without);
  // The contact sheet, once every frame is written. Throws Failure.
  void Finish();

  bool has_contact_sheet() const { return sheet_ != nullptr; }
  // With --no-clobber, whether the contact sheet was left as it was.
  bool kept_contact_sheet() const { return sheet_kept_; }

 private:
  // Writes one file; with --no-clobber an existing one is left alone.
  void WriteFile(const vhost::World& world, const std::string& path);

  FramePattern frames_, compare_;
  bool compare_on_;
  bool no_clobber_;
  bool sheet_kept_ = false;
  SampleType file_type_;
  std::string sheet_path_;
  std::unique_ptr<ContactSheet> sheet_;
};

// The pattern of the files without the effect beside `output`'s.
FramePattern ComparePattern(const FramePattern& output);

}  // namespace vcli
