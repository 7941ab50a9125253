/*
 * Moves a frame's bytes through one buffer of sums: clear it, take in each sample row by row, then
 * narrow the sums into the output. The depth given at construction sizes the buffer, and Frame
 * uses it again to pick the matching channel and sum types. The passes share the buffer and must
 * run in this order.
 */
#include "bench/floor.h"

#include <cstddef>
#include <cstring>

namespace vbench {
namespace {

// Channel and entry types as wide as the effect's: four entries per pixel.
template <vhost::Depth D>
struct Lanes;
// 255 samples of 255 add up to 65025, which a 16-bit sum still holds; from 258 full samples on it
// would wrap.
template <>
struct Lanes<vhost::Depth::k8> {
  using Channel = uint8_t;
  using Sum = uint16_t;
};
template <>
struct Lanes<vhost::Depth::k16> {
  using Channel = uint16_t;
  using Sum = uint32_t;
};
template <>
struct Lanes<vhost::Depth::k32> {
  using Channel = float;
  using Sum = double;
};

template <class C, class S>
void SetRow(const C* __restrict in, S* __restrict sums, size_t n) {
  for (size_t i = 0; i < n; ++i) sums[i] = static_cast<S>(in[i]);
}

template <class C, class S>
void AddRow(const C* __restrict in, S* __restrict sums, size_t n) {
  for (size_t i = 0; i < n; ++i) sums[i] = static_cast<S>(sums[i] + static_cast<S>(in[i]));
}

template <class C, class S>
void StoreRow(const S* __restrict sums, C* __restrict out, size_t n) {
  // Sums are not divided by the sample count, so this is no average: an 8-bit sum of 300 is stored
  // as 44.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<C>(sums[i]);
}

template <vhost::Depth D>
void FloorFrame(SamplePool& pool, int32_t samples, std::vector<uint8_t>& entries,
                vhost::World& output, Team& team) {
  using C = typename Lanes<D>::Channel;
  using S = typename Lanes<D>::Sum;
  const int32_t width = output.width();
  const int32_t height = output.height();
  const size_t lanes = static_cast<size_t>(width) * 4;
  S* sums = reinterpret_cast<S*>(entries.data());
  // The effect clears its buffer first: a sample need not cover the output.
  team.ForRows(height, [&](int32_t y0, int32_t y1) {
    std::memset(sums + static_cast<size_t>(y0) * lanes, 0,
                static_cast<size_t>(y1 - y0) * lanes * sizeof(S));
  });
  for (int32_t i = 0; i < samples; ++i) {
    // The pool's worlds need the output's size and depth, since their rows are read with its width
    // and channel type.
    vhost::World& sample = pool.world(i);
    team.ForRows(height, [&](int32_t y0, int32_t y1) {
      for (int32_t y = y0; y < y1; ++y) {
        const C* in = sample.row<C>(y);
        S* row = sums + static_cast<size_t>(y) * lanes;
        // The first sample overwrites the entries, so the cleared zeros reach the output only when
        // there are no samples.
        if (i == 0) {
          SetRow(in, row, lanes);
        } else {
          AddRow(in, row, lanes);
        }
      }
    });
  }
  team.ForRows(height, [&](int32_t y0, int32_t y1) {
    for (int32_t y = y0; y < y1; ++y) {
      StoreRow(sums + static_cast<size_t>(y) * lanes, output.row<C>(y), lanes);
    }
  });
}

size_t EntryBytes(vhost::Depth depth) {
  // Must keep step with Lanes, where a sum is twice as wide as its channel; the buffer is sized
  // from this.
  return vhost::PixelBytes(depth) * 2;
}

}  // namespace

Floor::Floor(int32_t width, int32_t height, vhost::Depth depth)
    : width_(width),
      height_(height),
      depth_(depth),
      entries_(static_cast<size_t>(width) * height * EntryBytes(depth)),
      output_(width, height, depth) {}

void Floor::Frame(SamplePool& pool, int32_t samples, Team& team) {
  switch (depth_) {
    case vhost::Depth::k8:
      FloorFrame<vhost::Depth::k8>(pool, samples, entries_, output_, team);
      break;
    case vhost::Depth::k16:
      FloorFrame<vhost::Depth::k16>(pool, samples, entries_, output_, team);
      break;
    case vhost::Depth::k32:
      FloorFrame<vhost::Depth::k32>(pool, samples, entries_, output_, team);
      break;
  }
}

uint64_t Floor::FrameBytes(int32_t width, int32_t height, vhost::Depth depth, int32_t samples) {
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  const uint64_t px = vhost::PixelBytes(depth);
  const uint64_t entry = EntryBytes(depth);
  // Clear: entries out. Set: sample in, entries out. Add: sample in, entries
  // in and out. Store: entries in, output out.
  const uint64_t n = static_cast<uint64_t>(samples);
  // Two 8-bit samples, with px 4 and entry 8, give 8 + 8 + 8 + 16 + 8 + 4 = 52 bytes a pixel.
  // Needs at least one sample, as n - 1 is unsigned.
  return pixels * (entry + n * px + entry + (n - 1) * 2 * entry + entry + px);
}

}  // namespace vbench
