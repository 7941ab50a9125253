/*
 * Builds a repeatable test picture from sine shading, an x-xor-y texture and a ramp of alpha, with
 * pseudo-random grain on the first two channels, and stores it in the sample type asked for.
 */
#include "bench/photo_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vbench {

using vcli::Image;
using vcli::SampleType;

Image PhotoFrame(int width, int height, SampleType type) {
  Image image;
  image.Allocate(width, height, type);
  uint32_t state = 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Steps once per pixel in row order from a fixed start, so the same size always gets the
      // same grain.
      state = state * 1664525u + 1013904223u;
      const double t = std::sin(x * 0.013) * std::cos(y * 0.021) + std::sin((x + y) * 0.002);
      const int noise = static_cast<int>(state >> 29);
      const double shade[4] = {120 + 60 * t, 100 + 50 * std::sin(x * 0.05),
                               static_cast<double>((x ^ y) & 0x3f),
                               static_cast<double>(std::min(255, 200 + (x % 97)))};
      const size_t at = (static_cast<size_t>(y) * width + x) * 4;
      for (int c = 0; c < 4; ++c) {
        const int grain = c < 2 ? noise : 0;
        // t lies within -2..2, so the first channel peaks at 240 + 7 = 247 and the byte cannot
        // wrap.
        const auto byte = static_cast<uint8_t>(std::lround(shade[c]) + grain);
        if (type == SampleType::kU8) image.u8[at + c] = byte;
        // 257 maps the full range exactly: 255 * 257 = 65535.
        if (type == SampleType::kU16) image.u16[at + c] = static_cast<uint16_t>(byte * 257);
        // Float keeps the shading unrounded, and finer grain, as a render holds it.
        const double fine = c < 2 ? grain + ((state >> 8) & 0xff) / 256.0 : 0;
        if (type == SampleType::kF32)
          image.f32[at + c] = static_cast<float>((shade[c] + fine) / 255);
      }
    }
  }
  return image;
}

}  // namespace vbench
