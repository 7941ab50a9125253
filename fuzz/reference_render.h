// An independent reference for the fuzzer's pixel oracle: what a motion-blurred
// frame must hold, computed by a plain loop over the sample worlds with the
// accumulation arithmetic written out here once more, without any of the
// effect's code. It reads the worlds' raw bytes, as the host's iterate
// routines hand them to the effect.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "hostapi/pf_api.h"

namespace fuzzing {

// A world as the effect saw it: its record and, for the output, the bytes it
// held before the render.
struct RefWorld {
  const uint8_t* data = nullptr;
  int64_t rowbytes = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t origin_x = 0;
  int32_t origin_y = 0;
};

inline RefWorld RefOf(const PF_EffectWorld& w) {
  return RefWorld{
      static_cast<const uint8_t*>(w.data), w.rowbytes, w.width, w.height, w.origin_x, w.origin_y};
}

namespace reference {

// The double nearest to 1/255, by its bits.
inline double InverseOf255() {
  const uint64_t bits = 0x3F70101010101010ull;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

template <class P>
P Load(const RefWorld& w, int32_t x, int32_t y) {
  P p;
  std::memcpy(&p, w.data + y * w.rowbytes + int64_t(x) * int64_t(sizeof(P)), sizeof p);
  return p;
}

struct Sums8 {
  uint16_t a, r, g, b;
};
struct Sums16 {
  uint32_t a, r, g, b;
};
struct SumsF {
  double a, r, g, b;
};

// The first sample sets the sums of the pixels it covers, every later one
// adds to them; a transparent sample pixel does neither.
inline void Add(const PF_Pixel& in, bool set, Sums8& s) {
  if (in.alpha == 0) return;
  const double k = double(in.alpha) * InverseOf255();
  const uint16_t r = uint16_t(double(in.red) * k);
  const uint16_t g = uint16_t(double(in.green) * k);
  const uint16_t b = uint16_t(double(in.blue) * k);
  if (set) {
    s = Sums8{in.alpha, r, g, b};
  } else {
    s = Sums8{uint16_t(s.a + in.alpha), uint16_t(s.r + r), uint16_t(s.g + g), uint16_t(s.b + b)};
  }
}

inline void Add(const PF_Pixel16& in, bool set, Sums16& s) {
  if (in.alpha == 0) return;
  const double k = double(in.alpha) * 0x1p-15;
  const uint32_t r = uint32_t(double(in.red) * k);
  const uint32_t g = uint32_t(double(in.green) * k);
  const uint32_t b = uint32_t(double(in.blue) * k);
  if (set) {
    s = Sums16{in.alpha, r, g, b};
  } else {
    s = Sums16{s.a + in.alpha, s.r + r, s.g + g, s.b + b};
  }
}

inline void Add(const PF_PixelFloat& in, bool set, SumsF& s) {
  if (in.alpha == 0.0f) return;
  const double a = in.alpha;
  const double r = double(in.red) * a;
  const double g = double(in.green) * a;
  const double b = double(in.blue) * a;
  if (set) {
    s = SumsF{a, r, g, b};
  } else {
    s = SumsF{a + s.a, r + s.r, g + s.g, b + s.b};
  }
}

// Where no sample covered the pixel only the alpha is written, as zero.
inline void Normalise(const Sums8& s, int32_t n, PF_Pixel& out) {
  if (s.a == 0) {
    out.alpha = 0;
    return;
  }
  out.alpha = uint8_t(int32_t(s.a) / n);
  const double f = 255.0 / double(s.a);
  out.red = uint8_t(double(s.r) * f);
  out.green = uint8_t(double(s.g) * f);
  out.blue = uint8_t(double(s.b) * f);
}

inline void Normalise(const Sums16& s, int32_t n, PF_Pixel16& out) {
  if (s.a == 0) {
    out.alpha = 0;
    return;
  }
  out.alpha = uint16_t(s.a / uint32_t(n));
  const double f = 32768.0 / double(s.a);
  out.red = uint16_t(double(s.r) * f);
  out.green = uint16_t(double(s.g) * f);
  out.blue = uint16_t(double(s.b) * f);
}

inline void Normalise(const SumsF& s, int32_t n, PF_PixelFloat& out) {
  if (s.a == 0.0) {
    out.alpha = 0.0f;
    return;
  }
  const double r = 1.0 / s.a;
  out.alpha = float(s.a / double(n));
  out.red = float(s.r * r);
  out.green = float(s.g * r);
  out.blue = float(s.b * r);
}

template <class P>
struct SumsOf;
template <>
struct SumsOf<PF_Pixel> {
  using type = Sums8;
};
template <>
struct SumsOf<PF_Pixel16> {
  using type = Sums16;
};
template <>
struct SumsOf<PF_PixelFloat> {
  using type = SumsF;
};

}  // namespace reference

// The output's pixel bytes after a successful render with n samples, given
// the bytes it held before (packed: `row_bytes` per row, no padding) and the
// sample world handed over for each sample, null where none came with
// pixels. Sample pixels that fall outside the output add nothing.
template <class P>
std::vector<uint8_t> ReferenceFrame(const RefWorld& output, std::vector<uint8_t> before,
                                    size_t row_bytes, int32_t n,
                                    const std::vector<const RefWorld*>& samples) {
  using Sums = typename reference::SumsOf<P>::type;
  const int64_t w = output.width, h = output.height;
  std::vector<Sums> sums(size_t(w * h), Sums{});
  for (size_t i = 0; i < samples.size(); ++i) {
    const RefWorld* s = samples[i];
    if (!s || !s->data || s->width <= 0 || s->height <= 0) continue;
    const int64_t dx = int64_t(int32_t(uint32_t(s->origin_x) - uint32_t(output.origin_x)));
    const int64_t dy = int64_t(int32_t(uint32_t(s->origin_y) - uint32_t(output.origin_y)));
    for (int32_t y = 0; y < s->height; ++y) {
      for (int32_t x = 0; x < s->width; ++x) {
        const int64_t ox = x + dx, oy = y + dy;
        if (ox < 0 || ox >= w || oy < 0 || oy >= h) continue;
        reference::Add(reference::Load<P>(*s, x, y), i == 0, sums[size_t(oy * w + ox)]);
      }
    }
  }
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* at = before.data() + size_t(y) * row_bytes + size_t(x) * sizeof(P);
      P out;
      std::memcpy(&out, at, sizeof out);
      reference::Normalise(sums[size_t(y * w + x)], n, out);
      std::memcpy(at, &out, sizeof out);
    }
  }
  return before;
}

}  // namespace fuzzing
