// The per-pixel arithmetic of the render: accumulation entries, the refcon the
// host hands to every pixel function, the set, add and normalise functions of
// each colour depth, written once over a depth-traits type, and the table of
// them by depth and pass. This is the plain formula; render/sample_lanes.h
// computes the same 8-bit and 16-bit sums in SSE2 lanes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "hostapi/pf_api.h"
#include "hostapi/pf_iterate.h"
#include "render/sample_lanes.h"

namespace veffect {

struct AccumPixel8 {
  uint16_t alpha_sum, red_sum, green_sum, blue_sum;
};
struct AccumPixel16 {
  uint32_t alpha_sum, red_sum, green_sum, blue_sum;
};
struct AccumPixelF {
  double alpha_sum, red_sum, green_sum, blue_sum;
};
static_assert(sizeof(AccumPixel8) == 8 && sizeof(AccumPixel16) == 16 && sizeof(AccumPixelF) == 32,
              "entries as narrow as the sample cap allows");

struct AccumRefcon {
  int32_t sample_count;
  PF_Handle buffer;  // buffer_width x buffer_height entries, row-major
  int32_t buffer_width;
  int32_t buffer_height;
  int32_t offset_x;  // origin of the accumulated world minus that of the output
  int32_t offset_y;
  PF_ProgPtr effect_ref;
  PF_InData* in_data;
};

// The double nearest to 1/255 (bits 0x3F70101010101010). The 8-bit weight is
// a product with it; a division by 255 would differ in the last bit.
constexpr double INV_MAX_CHAN8 = 0x1.0101010101010p-8;
// 1/32768: a power of two, so the 16-bit weight is exact.
constexpr double INV_MAX_CHAN16 = 0x1p-15;

// What differs between the depths. The general template stays undefined so
// that an unknown pixel type does not compile.
template <class Pixel>
struct DepthTraits;

template <>
struct DepthTraits<PF_Pixel> {
  using Pixel = PF_Pixel;
  using Entry = AccumPixel8;
  using Sum = uint16_t;
  static constexpr double MAX_VALUE = PF_MAX_CHAN8;
  static constexpr double INV_MAX = INV_MAX_CHAN8;
  static double Weight(uint8_t alpha) { return static_cast<double>(alpha) * INV_MAX; }
  static Sum Weighted(uint8_t colour, double weight) {
    return static_cast<Sum>(static_cast<double>(colour) * weight);
  }
  static Sum Accumulate(Sum value, Sum sum) { return static_cast<Sum>(value + sum); }
  static uint8_t AverageAlpha(Sum alpha_sum, int32_t count) {
    return static_cast<uint8_t>(alpha_sum / count);
  }
  static double Scale(Sum alpha_sum) { return MAX_VALUE / static_cast<double>(alpha_sum); }
  static uint8_t Channel(Sum sum, double scale) {
    return static_cast<uint8_t>(static_cast<double>(sum) * scale);
  }
};

template <>
struct DepthTraits<PF_Pixel16> {
  using Pixel = PF_Pixel16;
  using Entry = AccumPixel16;
  using Sum = uint32_t;
  static constexpr double MAX_VALUE = PF_MAX_CHAN16;
  static constexpr double INV_MAX = INV_MAX_CHAN16;
  static double Weight(uint16_t alpha) { return static_cast<double>(alpha) * INV_MAX; }
  static Sum Weighted(uint16_t colour, double weight) {
    return static_cast<Sum>(static_cast<double>(colour) * weight);
  }
  static Sum Accumulate(Sum value, Sum sum) { return value + sum; }
  static uint16_t AverageAlpha(Sum alpha_sum, int32_t count) {
    return static_cast<uint16_t>(alpha_sum / static_cast<uint32_t>(count));
  }
  static double Scale(Sum alpha_sum) { return MAX_VALUE / static_cast<double>(alpha_sum); }
  static uint16_t Channel(Sum sum, double scale) {
    return static_cast<uint16_t>(static_cast<double>(sum) * scale);
  }
};

// Float keeps the exact product c * a, adds it before the sum, averages the
// alpha by a division and the colours by a product with 1 / S, and rounds to
// nearest into the float channel.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "a result beyond the float range rounds to infinity rather than being undefined");
template <>
struct DepthTraits<PF_PixelFloat> {
  using Pixel = PF_PixelFloat;
  using Entry = AccumPixelF;
  using Sum = double;
  static constexpr double MAX_VALUE = 1.0;
  static double Weight(float alpha) { return static_cast<double>(alpha); }
  static Sum Weighted(float colour, double weight) { return static_cast<double>(colour) * weight; }
  static Sum Accumulate(Sum value, Sum sum) { return value + sum; }
  static float AverageAlpha(Sum alpha_sum, int32_t count) {
    return static_cast<float>(alpha_sum / static_cast<double>(count));
  }
  static double Scale(Sum alpha_sum) { return MAX_VALUE / alpha_sum; }
  static float Channel(Sum sum, double scale) { return static_cast<float>(sum * scale); }
};

template <class Traits>
typename Traits::Entry* AccumEntries(const AccumRefcon& refcon) {
  // Taken from the handle anew on every call: the handle is never locked.
  return static_cast<typename Traits::Entry*>(*refcon.buffer);
}

// The entry under pixel (x, y) of the world being accumulated, or null when
// CLIP is set and that place lies outside the buffer. Without CLIP the driver
// has made sure the whole world lies inside, and nothing is tested.
template <class Traits, bool CLIP>
typename Traits::Entry* SampleEntry(const AccumRefcon& refcon, int32_t x, int32_t y) {
  const int64_t bx = static_cast<int64_t>(x) + refcon.offset_x;
  const int64_t by = static_cast<int64_t>(y) + refcon.offset_y;
  if (CLIP && (bx < 0 || bx >= refcon.buffer_width || by < 0 || by >= refcon.buffer_height)) {
    return nullptr;
  }
  return AccumEntries<Traits>(refcon) + (by * refcon.buffer_width + bx);
}

// Set (ADD false) writes the first sample into its entry; add (ADD true) adds
// a later one. Neither writes `out`: the destination of these passes is the
// sample world itself.
template <class Pixel, bool ADD, bool CLIP>
PF_Err AccumSample(void* refcon_ptr, int32_t x, int32_t y, Pixel* in, Pixel* /*out*/) {
  using Traits = DepthTraits<Pixel>;
  using Sum = typename Traits::Sum;
  // Transparent samples add nothing; -0.0 compares equal too, NaN does not.
  if (in->alpha == 0) return PF_Err_NONE;
  const AccumRefcon& refcon = *static_cast<const AccumRefcon*>(refcon_ptr);
  typename Traits::Entry* entry = SampleEntry<Traits, CLIP>(refcon, x, y);
  if (CLIP && !entry) return PF_Err_NONE;

#if VELLTRACE_SAMPLE_LANES
  if constexpr (SampleLanes::SERVES<Pixel>) {
    SampleLanes::Accumulate<ADD>(*in, Traits::INV_MAX, entry);
    return PF_Err_NONE;
  }
#endif
  const Sum alpha = static_cast<Sum>(in->alpha);
  const double weight = Traits::Weight(in->alpha);
  const Sum red = Traits::Weighted(in->red, weight);
  const Sum green = Traits::Weighted(in->green, weight);
  const Sum blue = Traits::Weighted(in->blue, weight);
  if (ADD) {
    entry->alpha_sum = Traits::Accumulate(alpha, entry->alpha_sum);
    entry->red_sum = Traits::Accumulate(red, entry->red_sum);
    entry->green_sum = Traits::Accumulate(green, entry->green_sum);
    entry->blue_sum = Traits::Accumulate(blue, entry->blue_sum);
  } else {
    *entry = typename Traits::Entry{alpha, red, green, blue};
  }
  return PF_Err_NONE;
}

// Turns the sums into the output pixel: the average alpha over all samples,
// and the alpha-weighted average colour. Where no sample covered the pixel
// only the alpha is written.
template <class Pixel>
PF_Err AccumNormalise(void* refcon_ptr, int32_t x, int32_t y, Pixel* /*in*/, Pixel* out) {
  using Traits = DepthTraits<Pixel>;
  const AccumRefcon& refcon = *static_cast<const AccumRefcon*>(refcon_ptr);
  const typename Traits::Entry& entry =
      AccumEntries<Traits>(refcon)[static_cast<int64_t>(y) * refcon.buffer_width + x];
  const auto sum = entry.alpha_sum;
  if (sum == 0) {
    out->alpha = 0;
    return PF_Err_NONE;
  }
  out->alpha = Traits::AverageAlpha(sum, refcon.sample_count);
  const double scale = Traits::Scale(sum);
  out->red = Traits::Channel(entry.red_sum, scale);
  out->green = Traits::Channel(entry.green_sum, scale);
  out->blue = Traits::Channel(entry.blue_sum, scale);
  return PF_Err_NONE;
}

// ---- The pixel functions by depth and pass ----

// The nine the driver hands to the host's iterate routines. Set and add rely
// on the sample world lying inside the buffer, which the driver checks once
// per pass.
inline constexpr PF_IteratePixel8Func AccumSet8 = AccumSample<PF_Pixel, false, false>;
inline constexpr PF_IteratePixel8Func AccumAdd8 = AccumSample<PF_Pixel, true, false>;
inline constexpr PF_IteratePixel8Func AccumNormalise8 = AccumNormalise<PF_Pixel>;
inline constexpr PF_IteratePixel16Func AccumSet16 = AccumSample<PF_Pixel16, false, false>;
inline constexpr PF_IteratePixel16Func AccumAdd16 = AccumSample<PF_Pixel16, true, false>;
inline constexpr PF_IteratePixel16Func AccumNormalise16 = AccumNormalise<PF_Pixel16>;
inline constexpr PF_IteratePixelFloatFunc AccumSetF = AccumSample<PF_PixelFloat, false, false>;
inline constexpr PF_IteratePixelFloatFunc AccumAddF = AccumSample<PF_PixelFloat, true, false>;
inline constexpr PF_IteratePixelFloatFunc AccumNormaliseF = AccumNormalise<PF_PixelFloat>;

// Set and add for a sample world that does not lie inside the buffer: they
// skip the pixels that fall outside it and give the same sums inside.
inline constexpr PF_IteratePixel8Func AccumSetClipped8 = AccumSample<PF_Pixel, false, true>;
inline constexpr PF_IteratePixel8Func AccumAddClipped8 = AccumSample<PF_Pixel, true, true>;
inline constexpr PF_IteratePixel16Func AccumSetClipped16 = AccumSample<PF_Pixel16, false, true>;
inline constexpr PF_IteratePixel16Func AccumAddClipped16 = AccumSample<PF_Pixel16, true, true>;
inline constexpr PF_IteratePixelFloatFunc AccumSetClippedF =
    AccumSample<PF_PixelFloat, false, true>;
inline constexpr PF_IteratePixelFloatFunc AccumAddClippedF = AccumSample<PF_PixelFloat, true, true>;

// The columns of the table.
enum class AccumPass { kSet, kAdd, kNormalise, kSetClipped, kAddClipped };
inline constexpr size_t ACCUM_PASS_COUNT = 5;

template <class Pixel>
struct AccumKernel {
  AccumPass pass;
  PF_IteratePixelFunc<Pixel> function;
  const char* name;
};
template <class Pixel>
using AccumRow = std::array<AccumKernel<Pixel>, ACCUM_PASS_COUNT>;

// One row per depth, indexed by AccumPass. The general template stays
// undefined, so that an unknown pixel type does not compile.
template <class Pixel>
struct AccumKernels;
template <>
struct AccumKernels<PF_Pixel> {
  static constexpr AccumRow<PF_Pixel> ROW{{
      {AccumPass::kSet, AccumSet8, "AccumSet8"},
      {AccumPass::kAdd, AccumAdd8, "AccumAdd8"},
      {AccumPass::kNormalise, AccumNormalise8, "AccumNormalise8"},
      {AccumPass::kSetClipped, AccumSetClipped8, "AccumSetClipped8"},
      {AccumPass::kAddClipped, AccumAddClipped8, "AccumAddClipped8"},
  }};
};
template <>
struct AccumKernels<PF_Pixel16> {
  static constexpr AccumRow<PF_Pixel16> ROW{{
      {AccumPass::kSet, AccumSet16, "AccumSet16"},
      {AccumPass::kAdd, AccumAdd16, "AccumAdd16"},
      {AccumPass::kNormalise, AccumNormalise16, "AccumNormalise16"},
      {AccumPass::kSetClipped, AccumSetClipped16, "AccumSetClipped16"},
      {AccumPass::kAddClipped, AccumAddClipped16, "AccumAddClipped16"},
  }};
};
template <>
struct AccumKernels<PF_PixelFloat> {
  static constexpr AccumRow<PF_PixelFloat> ROW{{
      {AccumPass::kSet, AccumSetF, "AccumSetF"},
      {AccumPass::kAdd, AccumAddF, "AccumAddF"},
      {AccumPass::kNormalise, AccumNormaliseF, "AccumNormaliseF"},
      {AccumPass::kSetClipped, AccumSetClippedF, "AccumSetClippedF"},
      {AccumPass::kAddClipped, AccumAddClippedF, "AccumAddClippedF"},
  }};
};

template <class Pixel>
constexpr bool RowFollowsThePasses() {
  for (size_t i = 0; i < ACCUM_PASS_COUNT; ++i) {
    if (AccumKernels<Pixel>::ROW[i].pass != static_cast<AccumPass>(i)) return false;
  }
  return true;
}
static_assert(RowFollowsThePasses<PF_Pixel>() && RowFollowsThePasses<PF_Pixel16>() &&
                  RowFollowsThePasses<PF_PixelFloat>(),
              "each row lists the passes in the order of AccumPass");

// The pixel function of one pass at Pixel's depth.
template <class Pixel>
constexpr const AccumKernel<Pixel>& Accum(AccumPass pass) {
  return AccumKernels<Pixel>::ROW[static_cast<size_t>(pass)];
}

}  // namespace veffect
