// The host's iterate routine of each pixel type, declared once for whoever
// hands a pixel function to the host (the effect, the benchmarks) and for our
// host, which serves it: 8-bit and 16-bit worlds go through `iterate` and
// `iterate16` of PF_UtilCallbacks, float worlds through the "PF iterateFloat
// Suite". The general template stays undefined, so an unknown pixel type does
// not compile.
#pragma once

#include <cstdint>
#include <type_traits>

#include "hostapi/pf_api.h"

template <class Pixel>
using PF_IteratePixelFunc = PF_Err (*)(void* refcon, int32_t x, int32_t y, Pixel* in, Pixel* out);

template <class Pixel>
using PF_IterateFunc = PF_Err (*)(PF_InData* in_data, int32_t progress_base, int32_t progress_final,
                                  PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                                  PF_IteratePixelFunc<Pixel> pix_fn, PF_EffectWorld* dst);

static_assert(std::is_same_v<PF_IteratePixelFunc<PF_Pixel>, PF_IteratePixel8Func> &&
                  std::is_same_v<PF_IteratePixelFunc<PF_Pixel16>, PF_IteratePixel16Func> &&
                  std::is_same_v<PF_IteratePixelFunc<PF_PixelFloat>, PF_IteratePixelFloatFunc>,
              "one pixel-function shape over the three pixel types");

// Holder is the record that carries the routine, ROUTINE the routine within it,
// NAME the name the host's documentation gives it.
template <class Pixel>
struct PF_PixelIterate;

template <>
struct PF_PixelIterate<PF_Pixel> {
  using Holder = PF_UtilCallbacks;
  static constexpr PF_IterateFunc<PF_Pixel> Holder::*ROUTINE = &PF_UtilCallbacks::iterate;
  static constexpr const char* NAME = "iterate";
};

template <>
struct PF_PixelIterate<PF_Pixel16> {
  using Holder = PF_UtilCallbacks;
  static constexpr PF_IterateFunc<PF_Pixel16> Holder::*ROUTINE = &PF_UtilCallbacks::iterate16;
  static constexpr const char* NAME = "iterate16";
};

// Acquired as kPFIterateFloatSuite, version kPFIterateFloatSuiteVersion1.
template <>
struct PF_PixelIterate<PF_PixelFloat> {
  using Holder = PF_iterateFloatSuite1;
  static constexpr PF_IterateFunc<PF_PixelFloat> Holder::*ROUTINE = &PF_iterateFloatSuite1::iterate;
  static constexpr const char* NAME = "iterateFloat";
};
