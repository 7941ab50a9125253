// A still image read as a layer: its picture's frame, and of its pixels only
// those the composition can show.
#pragma once

#include <cstdint>
#include <string>

#include "layers/placement.h"
#include "media/pixels.h"

namespace vcli {

// A layer image as read: its picture's frame, and of its pixels those the
// composition can show (all of them when the image moves).
struct LayerImage {
  int frame_width = 0;
  int frame_height = 0;
  Image pixels;  // placed in the frame by its left and top
  // What the file says of its colours: the space it names, if any, and the
  // samples it stores.
  std::string colour_space;
  SampleType stored = SampleType::kU8;
};

// Reads `path` as a layer image for a composition of `width` x `height`:
// checks the size its header declares against `max_pixels` before decoding,
// and keeps only the pixels that `transform` can bring into view. False with
// a message.
bool LoadLayerImage(const std::string& path, int width, int height, const ImageTransform& transform,
                    int64_t max_pixels, LayerImage* image, std::string* error);

}  // namespace vcli
