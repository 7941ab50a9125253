// Pixel worlds owned by our host. Every world starts transparent black, keeps
// its record at a stable address (the effect holds pointers to it) and is
// fenced by guard bytes so that tests can prove nothing wrote outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "hostapi/pf_api.h"

namespace vhost {

enum class Depth : int { k8 = 8, k16 = 16, k32 = 32 };

PF_PixelFormat PixelFormatOf(Depth depth);
size_t PixelBytes(Depth depth);
// Parses 8, 16 or 32; false for anything else.
bool DepthFromBits(int bits, Depth* depth);

template <Depth D>
struct PixelOf;
template <>
struct PixelOf<Depth::k8> {
  using type = PF_Pixel;
};
template <>
struct PixelOf<Depth::k16> {
  using type = PF_Pixel16;
};
template <>
struct PixelOf<Depth::k32> {
  using type = PF_PixelFloat;
};

class World {
 public:
  World();
  // row_padding: extra bytes at the end of every row, so that rowbytes exceeds
  // width * pixel size as it may in the real host.
  World(int32_t width, int32_t height, Depth depth, int32_t origin_x = 0, int32_t origin_y = 0,
        int32_t row_padding = 0);
  World(World&&) noexcept;
  World& operator=(World&&) noexcept;
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World();

  bool empty() const { return !impl_; }
  PF_EffectWorld* get();
  const PF_EffectWorld* get() const;
  Depth depth() const;
  int32_t width() const;
  int32_t height() const;
  int32_t rowbytes() const;

  uint8_t* row_bytes(int32_t y);
  const uint8_t* row_bytes(int32_t y) const;
  template <typename P>
  P* row(int32_t y) {
    return reinterpret_cast<P*>(row_bytes(y));
  }
  template <typename P>
  const P* row(int32_t y) const {
    return reinterpret_cast<const P*>(row_bytes(y));
  }
  template <typename P>
  P& at(int32_t x, int32_t y) {
    return row<P>(y)[x];
  }
  template <typename P>
  const P& at(int32_t x, int32_t y) const {
    return row<P>(y)[x];
  }

  // The pixel bytes without row padding, top row first.
  std::vector<uint8_t> PackedBytes() const;
  // Sets every pixel byte (not the padding) to `value`.
  void FillBytes(uint8_t value);
  // True while the guard bytes before, after and between the rows are intact.
  bool GuardsIntact() const;

  // Worlds alive in this process, for leak checks.
  static int64_t Alive();
  // The depth of a world record that belongs to a live World, if any.
  static bool DepthOfRecord(const PF_EffectWorld* record, Depth* depth);
  // The depth of the live World whose pixels start at `data`, if any: a
  // record the effect copied still names its world by its pixels.
  static bool DepthOfPixels(const void* data, Depth* depth);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vhost
