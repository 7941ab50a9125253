// A photo-like frame for the media benchmarks: smooth shading, texture and a
// little noise, with soft alpha, so that compressors see what renders hold.
#pragma once

#include "media/pixels.h"

namespace vbench {

// `width` x `height` of `type`; the same pixels at every depth (8-bit values
// scaled to the depth's range).
vcli::Image PhotoFrame(int width, int height, vcli::SampleType type);

}  // namespace vbench
