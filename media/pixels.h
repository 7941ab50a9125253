// Pixel conversions between image files and host worlds. The host's 16-bit
// channels run from 0 to 32768, a file's from 0 to 65535; every integer
// mapping here rounds to nearest, so that 8-bit and 16-bit values survive a
// round trip unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "host/world.h"
#include "media/fps.h"

namespace vcli {

// What a file holds per channel, and what we hand back to a writer.
enum class SampleType { kU8, kU16, kF32 };

// Straight (not premultiplied) RGBA, four channels per pixel, top row first.
// Only the vector of `type` is used.
struct Image {
  int width = 0;
  int height = 0;
  // Where pixel (0, 0) lies in the picture it was read from, which it may
  // cover only in part (a file's stored pixels, or what a composition shows).
  int64_t left = 0;
  int64_t top = 0;
  SampleType type = SampleType::kU8;
  // A pixel's width over its height, which files that can say it do.
  Rational pixel_aspect{1, 1};
  std::vector<uint8_t> u8;
  std::vector<uint16_t> u16;
  std::vector<float> f32;

  void Allocate(int w, int h, SampleType t);
};

// 0..65535 in a file <-> 0..32768 in a host world, rounded to nearest.
inline uint16_t FileToHost16(uint16_t f) {
  return static_cast<uint16_t>((static_cast<uint32_t>(f) * 32768u + 32767u) / 65535u);
}
inline uint16_t HostToFile16(uint16_t v) {
  const uint32_t c = v > 32768 ? 32768u : v;
  return static_cast<uint16_t>((c * 65535u + 16384u) / 32768u);
}

// A straight float RGBA value stored in a host pixel of the world's depth:
// rounded and clamped for the integer depths, as it is for float worlds.
void StoreFloatPixel(const float rgba[4], vhost::World& world, int x, int y);
// The same for `count` pixels of row y from x on (four floats each), those
// whose `keep` is false left as they are.
void StoreFloatPixels(const float* rgba, const bool* keep, int count, vhost::World& world, int x,
                      int y);

// Copies `image` into the world at the world's depth, channel by channel with
// the exact mappings above; image pixel (0, 0) lands on world pixel (dx, dy),
// and whatever falls outside the world is dropped.
void ImageToWorld(const Image& image, vhost::World& world, int64_t dx = 0, int64_t dy = 0);
// The world's pixels as an image of `type`.
Image WorldToImage(const vhost::World& world, SampleType type);
// The same into *image, whose memory is reused.
void WorldToImage(const vhost::World& world, SampleType type, Image* image);
// A world of the composition's size, transparent black, with `part` copied in
// where its origin places it; whatever falls outside is dropped.
vhost::World PlaceOnCanvas(const vhost::World& part, int width, int height);
// The same, taking over `part` without a copy when it is the canvas already.
vhost::World PlaceOnCanvas(vhost::World&& part, int width, int height);
// Straight float RGBA of any world, for previews.
std::vector<float> WorldToFloat(const vhost::World& world);

}  // namespace vcli
