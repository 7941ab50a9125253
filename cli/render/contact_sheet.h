// A contact sheet: a few frames without the effect above the same frames with
// it, over a checkerboard so that transparency shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/world.h"
#include "media/colour.h"
#include "media/output_file.h"

namespace vcli {

// Up to `count` frames spread evenly over first..last, both ends included.
std::vector<int64_t> ContactFrames(int64_t first, int64_t last, int count);

class ContactSheet {
 public:
  // `display` converts the frames for the screen (null: they are as shown).
  ContactSheet(int width, int height, std::vector<int64_t> frames, std::string caption,
               std::shared_ptr<const ColourConversion> display = nullptr);
  bool Wants(int64_t frame) const;
  // Both worlds have the composition's size.
  void Add(int64_t frame, const vhost::World& without, const vhost::World& with);
  // Writes the sheet to `path` in `folder` (null: its own), whole or not at all.
  Placed Write(const std::string& path, const Placing& placing,
               std::shared_ptr<OutputFolder> folder, std::string* error) const;

 private:
  std::vector<float> Thumbnail(const vhost::World& world) const;

  int width_, height_, cell_w_, cell_h_;
  std::vector<int64_t> frames_;
  std::string caption_;
  std::shared_ptr<const ColourConversion> display_;
  std::vector<std::vector<float>> without_, with_;  // premultiplied RGBA per frame
};

}  // namespace vcli
