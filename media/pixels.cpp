/*
 * Moves pixels between images read from or bound for files and the host's worlds, converting both
 * sample scale and channel order on the way. A world's depth picks the pixel type and the image's
 * sample type picks the conversion; small per-channel functions do the arithmetic and two
 * templates walk the pixels. Full scale differs by side: 32768 for 16-bit host channels, 65535 for
 * 16-bit file samples. Float stores can also go straight into a world under a mask, and a partial
 * world can be set into a full-size canvas.
 */
#include "media/pixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vcli {
namespace {

using vhost::Depth;

// Half up and truncated, in doubles where adding the half is exact: what
// lround gives for these positive values, without its call per channel.
uint8_t FloatTo8(float v) {
  if (!(v > 0.0f)) return 0;  // NaN too
  // Returning early also keeps the cast below in range: converting a float too large for the
  // integer type is undefined.
  if (v >= 1.0f) return 255;
  // NOLINTNEXTLINE(bugprone-incorrect-roundings): positive, and exact in doubles
  return static_cast<uint8_t>(static_cast<double>(v * 255.0f) + 0.5);
}
// Full scale is 32768, so 0.5 becomes 16384 exactly.
uint16_t FloatToHost16(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 32768;
  // NOLINTNEXTLINE(bugprone-incorrect-roundings): positive, and exact in doubles
  return static_cast<uint16_t>(static_cast<double>(v) * 32768.0 + 0.5);
}
uint16_t FloatToFile16(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 65535;
  return static_cast<uint16_t>(std::lround(static_cast<double>(v) * 65535.0));
}
// Adding 127, just under half the divisor, rounds to nearest: 1 gives (32768 + 127) / 255 = 129,
// and 255 gives 32768.
uint16_t U8ToHost16(uint8_t v) {
  return static_cast<uint16_t>((static_cast<uint32_t>(v) * 32768u + 127u) / 255u);
}
// The largest product, 65535 * 255, fits in 32 bits with the rounding term added. A byte widened
// by 257 comes back unchanged.
uint8_t File16To8(uint16_t f) {
  return static_cast<uint8_t>((static_cast<uint32_t>(f) * 255u + 32767u) / 65535u);
}
uint8_t Host16To8(uint16_t v) {
  // A 16-bit host channel can hold more than full scale. Unclamped, 65535 would come to 510 and
  // wrap to 254 in the byte.
  const uint32_t c = v > 32768 ? 32768u : v;
  return static_cast<uint8_t>((c * 255u + 16384u) / 32768u);
}

// Host pixels are alpha, red, green, blue; files are red, green, blue, alpha.
template <typename P, typename T>
void SetArgb(P& p, const T rgba[4]) {
  p.alpha = rgba[3];
  p.red = rgba[0];
  p.green = rgba[1];
  p.blue = rgba[2];
}

// Puts the image's top left corner at (dx, dy) and converts just the overlap; world pixels outside
// it keep their values. An image 4 wide at dx = -2 fills world columns 0 and 1 from its own
// columns 2 and 3.
template <typename P, typename Fn>
void ConvertIntoWorld(const Image& image, vhost::World& world, int64_t dx, int64_t dy, Fn convert) {
  const int64_t x0 = std::max<int64_t>(0, dx);
  const int64_t x1 = std::min<int64_t>(world.width(), dx + image.width);
  const int64_t y0 = std::max<int64_t>(0, dy);
  const int64_t y1 = std::min<int64_t>(world.height(), dy + image.height);
  for (int64_t y = y0; y < y1; ++y) {
    P* row = world.row<P>(static_cast<int32_t>(y));
    for (int64_t x = x0; x < x1; ++x) {
      // Clipping has made y - dy and x - dx non-negative, which this unsigned index relies on.
      const size_t i = (static_cast<size_t>(y - dy) * image.width + (x - dx)) * 4;
      decltype(convert(image, i)) c[4];
      for (int k = 0; k < 4; ++k) c[k] = convert(image, i + k);
      SetArgb(row[x], c);
    }
  }
}

// `out` must already hold width * height * 4 samples, since it is indexed and not grown. Its rows
// are packed without gaps.
template <typename P, typename T, typename Fn>
void ConvertFromWorld(const vhost::World& world, std::vector<T>& out, Fn convert) {
  for (int y = 0; y < world.height(); ++y) {
    const P* row = world.row<P>(y);
    for (int x = 0; x < world.width(); ++x) {
      const size_t i = (static_cast<size_t>(y) * world.width() + x) * 4;
      out[i + 0] = convert(row[x].red);
      out[i + 1] = convert(row[x].green);
      out[i + 2] = convert(row[x].blue);
      out[i + 3] = convert(row[x].alpha);
    }
  }
}

}  // namespace

// Leaves just the vector of type `t` filled, with zeros, and the other two empty. Clearing keeps
// their capacity, so an image reused at the same size and type need not allocate again.
void Image::Allocate(int w, int h, SampleType t) {
  width = w;
  height = h;
  type = t;
  // Widened before multiplying, so a large image does not overflow int.
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
  u8.clear();
  u16.clear();
  f32.clear();
  switch (t) {
    case SampleType::kU8:
      u8.assign(n, 0);
      break;
    case SampleType::kU16:
      u16.assign(n, 0);
      break;
    case SampleType::kF32:
      f32.assign(n, 0.0f);
      break;
  }
}

// `keep` and `rgba` are indexed from the start of the span, not from the world's left edge. Pixels
// whose flag is false are left as they were.
template <typename P, typename Fn>
void StoreRow(const float* rgba, const bool* keep, int count, P* row, Fn convert) {
  for (int i = 0; i < count; ++i) {
    if (!keep[i]) continue;
    const float* f = rgba + static_cast<size_t>(i) * 4;
    const decltype(convert(0.0f)) c[4] = {convert(f[0]), convert(f[1]), convert(f[2]),
                                          convert(f[3])};
    SetArgb(row[i], c);
  }
}

// Nothing is clipped here: the caller must keep x to x + count - 1 and row y inside the world. The
// integer depths clamp to 0..1, while float worlds take values as they are, negatives and those
// above 1 included.
void StoreFloatPixels(const float* rgba, const bool* keep, int count, vhost::World& world, int x,
                      int y) {
  switch (world.depth()) {
    case Depth::k8:
      StoreRow(rgba, keep, count, world.row<PF_Pixel>(y) + x, FloatTo8);
      break;
    case Depth::k16:
      StoreRow(rgba, keep, count, world.row<PF_Pixel16>(y) + x, FloatToHost16);
      break;
    case Depth::k32:
      StoreRow(rgba, keep, count, world.row<PF_PixelFloat>(y) + x, [](float v) { return v; });
      break;
  }
}

void StoreFloatPixel(const float rgba[4], vhost::World& world, int x, int y) {
  const bool keep = true;
  StoreFloatPixels(rgba, &keep, 1, world, x, y);
}

// The position comes from dx and dy alone; the image's own left and top are not consulted.
void ImageToWorld(const Image& image, vhost::World& world, int64_t dx, int64_t dy) {
  const SampleType t = image.type;
  switch (world.depth()) {
    case Depth::k8:
      ConvertIntoWorld<PF_Pixel>(image, world, dx, dy, [t](const Image& im, size_t i) -> uint8_t {
        if (t == SampleType::kU8) return im.u8[i];
        if (t == SampleType::kU16) return File16To8(im.u16[i]);
        return FloatTo8(im.f32[i]);
      });
      break;
    case Depth::k16:
      ConvertIntoWorld<PF_Pixel16>(image, world, dx, dy,
                                   [t](const Image& im, size_t i) -> uint16_t {
                                     if (t == SampleType::kU8) return U8ToHost16(im.u8[i]);
                                     if (t == SampleType::kU16) return FileToHost16(im.u16[i]);
                                     return FloatToHost16(im.f32[i]);
                                   });
      break;
    case Depth::k32:
      ConvertIntoWorld<PF_PixelFloat>(image, world, dx, dy,
                                      [t](const Image& im, size_t i) -> float {
                                        if (t == SampleType::kU8)
                                          return static_cast<float>(im.u8[i]) / 255.0f;
                                        if (t == SampleType::kU16)
                                          return static_cast<float>(im.u16[i]) / 65535.0f;
                                        return im.f32[i];
                                      });
      break;
  }
}

Image WorldToImage(const vhost::World& world, SampleType type) {
  Image image;
  WorldToImage(world, type, &image);
  return image;
}

// Whatever `into` held is replaced, but its buffers can be reused from frame to frame. Allocate
// must run first, as it sizes the vector the conversions index.
void WorldToImage(const vhost::World& world, SampleType type, Image* into) {
  Image& image = *into;
  image.Allocate(world.width(), world.height(), type);
  image.left = image.top = 0;
  switch (world.depth()) {
    case Depth::k8:
      if (type == SampleType::kU8) {
        ConvertFromWorld<PF_Pixel>(world, image.u8, [](uint8_t v) { return v; });
      } else if (type == SampleType::kU16) {
        // 257 is 65535 / 255, so the widening is exact at every value.
        ConvertFromWorld<PF_Pixel>(world, image.u16,
                                   [](uint8_t v) { return static_cast<uint16_t>(v * 257u); });
      } else {
        ConvertFromWorld<PF_Pixel>(world, image.f32,
                                   [](uint8_t v) { return static_cast<float>(v) / 255.0f; });
      }
      break;
    case Depth::k16:
      if (type == SampleType::kU8) {
        ConvertFromWorld<PF_Pixel16>(world, image.u8, Host16To8);
      } else if (type == SampleType::kU16) {
        ConvertFromWorld<PF_Pixel16>(world, image.u16, HostToFile16);
      } else {
        ConvertFromWorld<PF_Pixel16>(world, image.f32,
                                     [](uint16_t v) { return static_cast<float>(v) / 32768.0f; });
      }
      break;
    case Depth::k32:
      if (type == SampleType::kU8) {
        ConvertFromWorld<PF_PixelFloat>(world, image.u8, FloatTo8);
      } else if (type == SampleType::kU16) {
        ConvertFromWorld<PF_PixelFloat>(world, image.u16, FloatToFile16);
      } else {
        ConvertFromWorld<PF_PixelFloat>(world, image.f32, [](float v) { return v; });
      }
      break;
  }
}

// The part's origin is its position on the canvas and may be negative. A part 100 wide at origin_x
// -20 lands in columns 0 to 79, read from its column 20 on.
vhost::World PlaceOnCanvas(const vhost::World& part, int width, int height) {
  vhost::World canvas(width, height, part.depth());
  if (part.empty()) return canvas;
  const PF_EffectWorld* rec = part.get();
  const int ox = rec->origin_x;
  const int oy = rec->origin_y;
  const int x0 = std::max(0, ox);
  const int x1 = std::min(width, ox + part.width());
  // Without overlap the width below would be negative and turn into a huge byte count for memcpy.
  // Rows need no such test, as their loop just does not run.
  if (x1 <= x0) return canvas;
  const size_t pixel = vhost::PixelBytes(part.depth());
  for (int y = std::max(0, oy); y < std::min(height, oy + part.height()); ++y) {
    std::memcpy(canvas.row_bytes(y) + static_cast<size_t>(x0) * pixel,
                part.row_bytes(y - oy) + static_cast<size_t>(x0 - ox) * pixel,
                static_cast<size_t>(x1 - x0) * pixel);
  }
  return canvas;
}

// A part that already fills the canvas exactly is handed on without copying pixels; otherwise the
// copying overload does the work.
vhost::World PlaceOnCanvas(vhost::World&& part, int width, int height) {
  if (!part.empty() && part.get()->origin_x == 0 && part.get()->origin_y == 0 &&
      part.width() == width && part.height() == height) {
    return std::move(part);
  }
  return PlaceOnCanvas(static_cast<const vhost::World&>(part), width, height);
}

// Four floats a pixel in red, green, blue, alpha order, so pixel (x, y) starts at (y * width + x)
// * 4.
std::vector<float> WorldToFloat(const vhost::World& world) {
  const Image image = WorldToImage(world, SampleType::kF32);
  return image.f32;
}

}  // namespace vcli
