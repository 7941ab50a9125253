// The 8-bit and 16-bit set and add in SSE2 lanes: the same IEEE products and
// truncations as the plain formula in render/kernels.h, channel by channel, so
// the sums are bit-identical; only the instruction count differs. The kernel
// tests run once with the lanes and once built with VELLTRACE_PLAIN_KERNELS,
// which leaves them out, to keep the two the same.
#pragma once

#if !defined(VELLTRACE_PLAIN_KERNELS) && (defined(__SSE2__) || defined(_M_X64))
#define VELLTRACE_SAMPLE_LANES 1
#else
#define VELLTRACE_SAMPLE_LANES 0
#endif

#if VELLTRACE_SAMPLE_LANES
#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "hostapi/pf_api.h"

namespace veffect {

struct SampleLanes {
  // The depths served here; float keeps the plain formula.
  template <class Pixel>
  static constexpr bool SERVES =
      std::is_same_v<Pixel, PF_Pixel> || std::is_same_v<Pixel, PF_Pixel16>;

  // Entry is the depth's accumulation entry: four sums, alpha first, 16-bit
  // for PF_Pixel and 32-bit for PF_Pixel16.
  template <bool ADD, class Entry>
  static void Accumulate(const PF_Pixel& in, double inv_max, Entry* entry) {
    static_assert(sizeof(Entry) == 8 && std::is_trivially_copyable_v<Entry>, "four 16-bit sums");
    // Each lane is at most 255, so the signed pack keeps it; the 16-bit add
    // wraps as the plain sum does.
    const __m128i lanes = _mm_packs_epi32(Weighted(Widen(in), inv_max), _mm_setzero_si128());
    auto* slot = reinterpret_cast<__m128i*>(entry);
    _mm_storel_epi64(slot, ADD ? _mm_add_epi16(_mm_loadl_epi64(slot), lanes) : lanes);
  }
  template <bool ADD, class Entry>
  static void Accumulate(const PF_Pixel16& in, double inv_max, Entry* entry) {
    static_assert(sizeof(Entry) == 16 && std::is_trivially_copyable_v<Entry>, "four 32-bit sums");
    // Each lane is below 2^18 even for channels past the 16-bit white.
    const __m128i lanes = Weighted(Widen(in), inv_max);
    auto* slot = reinterpret_cast<__m128i*>(entry);
    _mm_storeu_si128(slot, ADD ? _mm_add_epi32(_mm_loadu_si128(slot), lanes) : lanes);
  }

 private:
  // The channels, alpha first, as four 32-bit integers.
  static __m128i Widen(const PF_Pixel& in) {
    uint32_t bits;
    std::memcpy(&bits, &in, sizeof bits);
    const __m128i zero = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(bits)), zero),
                              zero);
  }
  static __m128i Widen(const PF_Pixel16& in) {
    return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&in)),
                              _mm_setzero_si128());
  }
  // alpha, then each colour times (alpha x inv_max), truncated. The alpha lane
  // is multiplied by 1.0, which keeps it exact.
  static __m128i Weighted(__m128i channels, double inv_max) {
    const __m128d alpha_red = _mm_cvtepi32_pd(channels);
    const __m128d green_blue = _mm_cvtepi32_pd(_mm_shuffle_epi32(channels, 0xEE));
    const __m128d weight = _mm_mul_pd(_mm_unpacklo_pd(alpha_red, alpha_red), _mm_set1_pd(inv_max));
    const __m128d one_weight = _mm_move_sd(weight, _mm_set_sd(1.0));
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_mul_pd(alpha_red, one_weight)),
                              _mm_cvttpd_epi32(_mm_mul_pd(green_blue, weight)));
  }
};

}  // namespace veffect
#endif
