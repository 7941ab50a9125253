// Frame blending of footage: where an instant falls between source frames,
// the exact cross-fade, the motion blend, and the caches behind them.
#include "layers/blend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "host/thread_pool.h"
#include "layers/flow.h"
#include "tests/support/colour_fixtures.h"

namespace vcli {
namespace {

using vhost::Depth;

constexpr Depth DEPTHS[] = {Depth::k8, Depth::k16, Depth::k32};

// Straight RGBA noise with every kind of alpha: none, full and between.
Image NoiseImage(int w, int h, SampleType type, uint32_t seed) {
  std::mt19937 rng(seed);
  Image im;
  im.Allocate(w, h, type);
  const size_t n = static_cast<size_t>(w) * h * 4;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = rng();
    const bool alpha = i % 4 == 3;
    const uint32_t pick = alpha ? r % 4 : 3;  // a quarter each: 0, full, two kinds of between
    switch (type) {
      case SampleType::kU8:
        im.u8[i] = static_cast<uint8_t>(pick == 0 ? 0 : pick == 1 ? 255 : r % 256);
        break;
      case SampleType::kU16:
        im.u16[i] = static_cast<uint16_t>(pick == 0 ? 0 : pick == 1 ? 65535 : r % 65536);
        break;
      case SampleType::kF32:
        im.f32[i] = pick == 0 ? 0.0f : pick == 1 ? 1.0f : (r % 100001) / 100000.0f;
        break;
    }
  }
  return im;
}

// The footage at host time t (of 24000 a second) into `into`, whose origin
// says which part of the frame it holds.
bool Show(FootageBlender& blender, int64_t t, vhost::World& into, std::string* error) {
  return blender.Render(t, 24000, into, into.get()->origin_x, into.get()->origin_y, error);
}

vhost::World FullWorld(const Image& image, Depth depth) {
  vhost::World w(image.width, image.height, depth);
  ImageToWorld(image, w);
  return w;
}

// A blender may read on a worker of the pool, beside another blender that
// shares the footage: the count is atomic.
struct Footage {
  std::vector<Image> frames;
  std::atomic<int> reads{0};
  Footage() = default;
  Footage(const Footage& other) : frames(other.frames), reads(other.reads.load()) {}
  FootageBlender::ReadFrame Reader() {
    return [this](int64_t i, Image* im, std::string*) {
      ++reads;
      *im = frames[static_cast<size_t>(i)];
      return true;
    };
  }
};

// ---- Where an instant falls -----------------------------------------------------

TEST(FootagePosition, IsExactInIntegers) {
  const struct {
    const char* what;
    int64_t t;
    Rational rate;
    uint32_t scale;
    int64_t index, num, den;
  } cases[] = {
      {"on a frame", 2000, {24, 1}, 24000, 2, 0, 1},
      {"half-way", 1500, {24, 1}, 24000, 1, 1, 2},
      {"a unit past a frame", 1001, {24, 1}, 24000, 1, 1, 1000},
      {"before the footage", -250, {24, 1}, 24000, -1, 3, 4},
      {"footage at twice the rate", 750, {48, 1}, 24000, 1, 1, 2},
      {"23.976 footage at 24", 1000, {24000, 1001}, 24000, 0, 1000, 1001},
      {"23.976 footage at 23.976", 3003, {24000, 1001}, 24000, 3, 0, 1},
      {"a rate of three decimals", 1, {12345, 1000}, 60000, 0, 823, 4000000},
  };
  for (const auto& c : cases) {
    const FootagePosition p = FootagePositionAt(c.t, c.rate, c.scale);
    EXPECT_EQ(p.index, c.index) << c.what;
    EXPECT_EQ(p.num, c.num) << c.what;
    EXPECT_EQ(p.den, c.den) << c.what;
  }
}

TEST(LayerBlend, ParsesItsThreeNames) {
  for (LayerBlend b : {LayerBlend::kNone, LayerBlend::kMix, LayerBlend::kMotion}) {
    LayerBlend back = LayerBlend::kNone;
    ASSERT_TRUE(ParseLayerBlend(LayerBlendName(b), &back));
    EXPECT_EQ(back, b);
  }
  LayerBlend b;
  for (const char* bad : {"", "Mix", "blend", "motion "}) EXPECT_FALSE(ParseLayerBlend(bad, &b));
}

// ---- Mix ------------------------------------------------------------------------

TEST(MixWorlds, HalfWayIsTheAlphaWeightedAverageRoundedToNearest) {
  // 8-bit pixels as alpha, red, green, blue.
  const struct {
    const char* what;
    PF_Pixel a, b, mixed;
  } cases[] = {
      {"both opaque: the plain average, .5 rounds up",
       {255, 100, 0, 1},
       {255, 201, 255, 2},
       {255, 151, 128, 2}},
      {"one transparent: its colour does not count",
       {255, 200, 10, 30},
       {0, 0, 255, 255},
       {128, 200, 10, 30}},
      {"both transparent: transparent black", {0, 9, 9, 9}, {0, 7, 7, 7}, {0, 0, 0, 0}},
      {"colour weighted by alpha", {255, 0, 0, 0}, {51, 255, 255, 255}, {153, 43, 43, 43}},
  };
  for (const auto& c : cases) {
    vhost::World a(1, 1, Depth::k8), b(1, 1, Depth::k8), out(1, 1, Depth::k8);
    a.at<PF_Pixel>(0, 0) = c.a;
    b.at<PF_Pixel>(0, 0) = c.b;
    MixWorlds(a, b, 1, 2, out, 0, 0);
    const PF_Pixel& o = out.at<PF_Pixel>(0, 0);
    EXPECT_EQ((std::vector<int>{o.alpha, o.red, o.green, o.blue}),
              (std::vector<int>{c.mixed.alpha, c.mixed.red, c.mixed.green, c.mixed.blue}))
        << c.what;
  }
}

TEST(MixWorlds, EveryDepthMatchesTheAverageComputedApart) {
  for (Depth depth : DEPTHS) {
    const Image ia = NoiseImage(16, 8, SampleType::kF32, 1),
                ib = NoiseImage(16, 8, SampleType::kF32, 2);
    const vhost::World a = FullWorld(ia, depth), b = FullWorld(ib, depth);
    for (const auto& f : {std::pair<int64_t, int64_t>{1, 2}, {1, 3}, {999, 1000}}) {
      vhost::World out(16, 8, depth);
      MixWorlds(a, b, f.first, f.second, out, 0, 0);
      const std::vector<float> fa = WorldToFloat(a), fb = WorldToFloat(b), fo = WorldToFloat(out);
      const double wb = static_cast<double>(f.first) / f.second, wa = 1 - wb;
      const double step = depth == Depth::k8 ? 1 / 255.0 : depth == Depth::k16 ? 1 / 32768.0 : 1e-6;
      for (size_t i = 0; i < fo.size(); i += 4) {
        const double alpha = wa * fa[i + 3] + wb * fb[i + 3];
        ASSERT_NEAR(fo[i + 3], alpha, step / 2 + 1e-7) << static_cast<int>(depth);
        if (alpha == 0) continue;
        for (int c = 0; c < 3; ++c) {
          const double colour = (wa * fa[i + 3] * fa[i + c] + wb * fb[i + 3] * fb[i + c]) / alpha;
          ASSERT_NEAR(fo[i + c], colour, step / 2 + 1e-6) << static_cast<int>(depth);
        }
      }
    }
  }
}

// ---- The blender ----------------------------------------------------------------

TEST(FootageBlender, AWholeFrameInstantIsThatFrameBitForBitInEveryModeAndDepth) {
  for (SampleType type : {SampleType::kU8, SampleType::kU16, SampleType::kF32}) {
    Footage footage;
    for (uint32_t k = 0; k < 3; ++k) footage.frames.push_back(NoiseImage(12, 10, type, 10 + k));
    for (LayerBlend mode : {LayerBlend::kNone, LayerBlend::kMix, LayerBlend::kMotion}) {
      FootageBlender blender(mode, 3, 12, 10, Rational{24, 1}, footage.Reader(), 2);
      for (Depth depth : DEPTHS) {
        for (int64_t k = 0; k < 3; ++k) {
          // A part of the layer, placed away from its corner.
          vhost::World into(7, 5, depth, 3, 2);
          std::string error;
          ASSERT_TRUE(Show(blender, k * 1000, into, &error)) << error;
          vhost::World expected(7, 5, depth, 3, 2);
          ImageToWorld(footage.frames[static_cast<size_t>(k)], expected, -3, -2);
          EXPECT_EQ(into.PackedBytes(), expected.PackedBytes())
              << LayerBlendName(mode) << " frame " << k << " depth " << static_cast<int>(depth);
        }
      }
    }
  }
}

TEST(FootageBlender, OutsideTheFootageIsTransparentAndTheLastFrameHolds) {
  Footage footage;
  for (uint32_t k = 0; k < 2; ++k) footage.frames.push_back(NoiseImage(6, 4, SampleType::kU8, k));
  for (LayerBlend mode : {LayerBlend::kMix, LayerBlend::kMotion}) {
    FootageBlender blender(mode, 2, 6, 4, Rational{24, 1}, footage.Reader(), 1);
    const vhost::World nothing(6, 4, Depth::k8);
    for (int64_t t : {-1, -500, 2000, 2500}) {
      vhost::World into(6, 4, Depth::k8);
      std::string error;
      ASSERT_TRUE(Show(blender, t, into, &error));
      EXPECT_EQ(into.PackedBytes(), nothing.PackedBytes()) << LayerBlendName(mode) << " at " << t;
    }
    // Past the last frame's start there is no next frame to blend with.
    vhost::World into(6, 4, Depth::k8);
    std::string error;
    ASSERT_TRUE(Show(blender, 1500, into, &error));
    EXPECT_EQ(into.PackedBytes(), FullWorld(footage.frames[1], Depth::k8).PackedBytes());
  }
}

TEST(FootageBlender, HeldEndsShowTheFirstFrameBeforeAndTheLastAfterInEveryMode) {
  Footage footage;
  for (uint32_t k = 0; k < 3; ++k) footage.frames.push_back(NoiseImage(6, 4, SampleType::kU8, k));
  for (LayerBlend mode : {LayerBlend::kNone, LayerBlend::kMix, LayerBlend::kMotion}) {
    FootageBlender blender(mode, 3, 6, 4, Rational{24, 1}, footage.Reader(), 1);
    blender.SetHoldEnds(true);
    const struct {
      int64_t t;
      size_t shown;
    } cases[] = {{-1, 0}, {-250, 0}, {-100000, 0}, {2999, 2}, {3000, 2}, {3250, 2}, {100000, 2}};
    for (const auto& c : cases) {
      vhost::World into(6, 4, Depth::k8);
      std::string error;
      ASSERT_TRUE(Show(blender, c.t, into, &error)) << error;
      EXPECT_EQ(into.PackedBytes(), FullWorld(footage.frames[c.shown], Depth::k8).PackedBytes())
          << LayerBlendName(mode) << " at " << c.t;
    }
    EXPECT_FALSE(blender.Shows(-1, 24000));
    EXPECT_TRUE(blender.Shows(0, 24000));
    EXPECT_TRUE(blender.Shows(2999, 24000));
    EXPECT_FALSE(blender.Shows(3000, 24000));
  }
}

TEST(FootageBlender, MixBetweenFramesIsTheCrossFadeOfTheFrameWorlds) {
  Footage footage;
  for (uint32_t k = 0; k < 2; ++k) footage.frames.push_back(NoiseImage(9, 7, SampleType::kU16, k));
  FootageBlender blender(LayerBlend::kMix, 2, 9, 7, Rational{24000, 1001}, footage.Reader(), 1);
  for (Depth depth : DEPTHS) {
    // 23.976 footage at 24: host time 700 of 24000 is 700 x 24000 / 24024000 of frame 0.
    vhost::World into(5, 4, depth, 2, 3);
    std::string error;
    ASSERT_TRUE(Show(blender, 700, into, &error)) << error;
    vhost::World expected(5, 4, depth, 2, 3);
    MixWorlds(FullWorld(footage.frames[0], depth), FullWorld(footage.frames[1], depth), 700, 1001,
              expected, 2, 3);
    EXPECT_EQ(into.PackedBytes(), expected.PackedBytes()) << static_cast<int>(depth);
  }
}

TEST(FootageBlender, AFrameThatCannotBeReadFailsTheRequestWithItsMessage) {
  FootageBlender blender(
      LayerBlend::kMix, 3, 4, 4, Rational{24, 1},
      [](int64_t i, Image* im, std::string* error) {
        if (i == 1) {
          *error = "frame 1 is gone";
          return false;
        }
        im->Allocate(4, 4, SampleType::kU8);
        return true;
      },
      1);
  vhost::World into(4, 4, Depth::k8);
  std::string error;
  EXPECT_FALSE(Show(blender, 500, into, &error));
  EXPECT_EQ(error, "frame 1 is gone");
  // A frame of another size than the footage's is refused, not read past.
  FootageBlender wrong(
      LayerBlend::kNone, 1, 4, 4, Rational{24, 1},
      [](int64_t, Image* im, std::string*) {
        im->Allocate(3, 4, SampleType::kU8);
        return true;
      },
      1);
  EXPECT_FALSE(Show(wrong, 0, into, &error));
  EXPECT_NE(error.find("3x4"), std::string::npos) << error;
}

// ---- Motion ---------------------------------------------------------------------

// An opaque textured square on a transparent ground, its top-left corner at x.
Image SquareAt(double x, int w, int h) {
  Image im;
  im.Allocate(w, h, SampleType::kF32);
  const int size = 24, top = 20;
  for (int y = std::min(top, h / 4); y < std::min(top + size, h); ++y) {
    for (int px = 0; px < w; ++px) {
      // Coverage of the pixel by [x, x + size), so sub-pixel positions draw exactly.
      const double cover =
          std::clamp(std::min(px + 1.0, x + size) - std::max<double>(px, x), 0.0, 1.0);
      if (cover <= 0) continue;
      float* p = &im.f32[(static_cast<size_t>(y) * w + px) * 4];
      const double u = px - x, v = y - top;
      p[0] = static_cast<float>(0.5 + 0.4 * std::sin(u * 0.7) * std::cos(v * 0.5));
      p[1] = static_cast<float>(0.5 + 0.4 * std::cos(u * 0.3 + v * 0.9));
      p[2] = 0.3f;
      p[3] = static_cast<float>(cover);
    }
  }
  return im;
}

double ErrorAgainst(const vhost::World& got, const Image& want) {
  const std::vector<float> g = WorldToFloat(got);
  double sum = 0;
  for (size_t i = 0; i < g.size(); i += 4) {
    for (int c = 0; c < 4; ++c) {
      const double premul_g = c == 3 ? g[i + 3] : g[i + c] * g[i + 3];
      const double premul_w = c == 3 ? want.f32[i + 3] : want.f32[i + c] * want.f32[i + 3];
      sum += (premul_g - premul_w) * (premul_g - premul_w);
    }
  }
  return std::sqrt(sum / g.size());
}

// Motion's and mix's error against `truth` at host time t (of 1000 a source
// frame), in 8-bit levels, into error[0] and error[1].
void MotionAndMixErrors(FootageBlender& motion, FootageBlender& mix, int64_t t, const Image& truth,
                        double* error) {
  int k = 0;
  for (FootageBlender* blender : {&motion, &mix}) {
    vhost::World into(truth.width, truth.height, Depth::k32);
    std::string text;
    ASSERT_TRUE(Show(*blender, t, into, &text)) << text;
    error[k++] = ErrorAgainst(into, truth) * 255;
  }
}

TEST(FootageBlender, MotionPutsAMovingSquareHalfWayWhereMixGhostsIt) {
  const int w = 96, h = 64;
  Footage footage;
  footage.frames = {SquareAt(20, w, h), SquareAt(32, w, h)};
  const Image truth = SquareAt(26, w, h);
  double error[2];
  int k = 0;
  for (LayerBlend mode : {LayerBlend::kMix, LayerBlend::kMotion}) {
    FootageBlender blender(mode, 2, w, h, Rational{24, 1}, footage.Reader(), 2);
    vhost::World into(w, h, Depth::k32);
    std::string error_text;
    ASSERT_TRUE(Show(blender, 500, into, &error_text)) << error_text;
    error[k++] = ErrorAgainst(into, truth);
  }
  EXPECT_LT(error[1], error[0] / 3) << "mix " << error[0] << ", motion " << error[1];
  EXPECT_LT(error[1], 0.03);
}

TEST(FootageBlender, MotionIsEstimatedOncePerPairAcrossSamplesAndFrames) {
  const int w = 64, h = 64;
  Footage footage;
  for (int k = 0; k < 4; ++k) footage.frames.push_back(SquareAt(8 + 6 * k, w, h));
  FootageBlender blender(LayerBlend::kMotion, 4, w, h, Rational{24, 1}, footage.Reader(), 2);
  // Two output frames of 32 samples each over a 360-degree shutter that
  // straddles source frames: pairs 0, 1 and 2 are each asked for many times.
  for (int frame = 1; frame <= 2; ++frame) {
    for (int s = 0; s < 32; ++s) {
      const int64_t t = frame * 1000 - 500 + (s * 1000 + 500) / 32;
      for (Depth depth : {Depth::k8, Depth::k32}) {
        vhost::World into(w / 2, h, depth, w / 4, 0);
        std::string error;
        ASSERT_TRUE(Show(blender, t, into, &error)) << error;
      }
    }
  }
  EXPECT_EQ(blender.motions_estimated(), 3);
  EXPECT_EQ(blender.frames_read(), 4);
  EXPECT_EQ(footage.reads, 4);
}

TEST(FootageBlender, MotionCacheKeepsTwoPairsOrItsBudget) {
  const int w = 32, h = 16;
  Footage footage;
  for (int k = 0; k < 6; ++k) footage.frames.push_back(SquareAt(k, w, h));
  FootageBlender roomy(LayerBlend::kMotion, 6, w, h, Rational{24, 1}, footage.Reader(), 1);
  EXPECT_EQ(roomy.motion_cache_limit(), FootageBlender::MOTION_BUDGET);
  // With no budget to speak of, two pairs stay: walking forward over five
  // pairs and back to the third estimates that one again, the fourth not.
  FootageBlender tight(LayerBlend::kMotion, 6, w, h, Rational{24, 1}, footage.Reader(), 1, 1);
  EXPECT_EQ(tight.motion_cache_limit(), 2 * PairMotionBytes(w, h));
  for (int64_t pair : {0, 1, 2, 3, 4, 3, 2}) {
    vhost::World into(w, h, Depth::k8);
    std::string error;
    ASSERT_TRUE(Show(tight, pair * 1000 + 500, into, &error)) << error;
  }
  EXPECT_EQ(tight.motions_estimated(), 6);
}

// ---- Motion: what is still stays still ------------------------------------------

// A plate as a layer reads it: the display window, with the ground and a
// bright disc inside the data window only and nothing outside.
Image PlateAt(double disc_x, int w, int h) {
  Image im;
  im.Allocate(w, h, SampleType::kF32);
  const int left = 12, top = 8, right = w - 12, bottom = h - 8;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const double d = std::hypot(x + 0.5 - disc_x, y + 0.5 - h / 2.0);
      const float cover = static_cast<float>(std::clamp(10.5 - d, 0.0, 1.0));
      float* p = &im.f32[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = 0.18f + cover * 3.8f;
      p[1] = 0.18f + cover * 1.8f;
      p[2] = 0.18f + cover * 0.8f;
      p[3] = 1.0f;
    }
  }
  return im;
}

// Opaque textured bars with gaps, moving by `shift`, under a still logo whose
// alpha falls off softly from an opaque core; all else transparent.
Image LogoOverBarsAt(double shift, int w, int h) {
  Image im;
  im.Allocate(w, h, SampleType::kF32);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float* p = &im.f32[(static_cast<size_t>(y) * w + x) * 4];
      const double u = std::fmod(x - shift + 1000.0, 16.0);
      const bool bar = y >= h / 4 && y < h * 3 / 4 && u < 10.0;
      const double r = std::hypot(x + 0.5 - w / 2.0, y + 0.5 - h / 2.0);
      const float logo = static_cast<float>(std::clamp((18.0 - r) / 8.0, 0.0, 1.0));
      const float ground[3] = {static_cast<float>(0.5 + 0.3 * std::sin((x - shift) * 0.9)), 0.4f,
                               static_cast<float>(0.2 + 0.1 * (y % 3))};
      const float mark[3] = {0.9f, static_cast<float>(0.5 + 0.4 * std::sin(x * 0.6 + y)), 0.1f};
      const float under = bar ? 1.0f : 0.0f;
      const float alpha = logo + under * (1 - logo);
      for (int c = 0; c < 3 && alpha > 0; ++c) {
        p[c] = (mark[c] * logo + ground[c] * under * (1 - logo)) / alpha;
      }
      p[3] = alpha;
    }
  }
  return im;
}

// Whether two frames of RGBA floats are the same over the 5x5 pixels around
// pixel `p`.
bool SameAround(const std::vector<float>& a, const std::vector<float>& b, int w, int h, size_t p) {
  const int x = static_cast<int>(p % w), y = static_cast<int>(p / w);
  for (int v = std::max(0, y - 2); v <= std::min(h - 1, y + 2); ++v) {
    for (int u = std::max(0, x - 2); u <= std::min(w - 1, x + 2); ++u) {
      const size_t i = (static_cast<size_t>(v) * w + u) * 4;
      if (!std::equal(&a[i], &a[i] + 4, &b[i])) return false;
    }
  }
  return true;
}

TEST(FootageBlender, MotionLeavesNothingWhereNeitherFrameHasAlphaAndKeepsStillPartsStill) {
  const int w = 96, h = 64;
  const struct {
    const char* what;
    std::vector<Image> frames;
  } scenes[] = {
      {"a disc crossing a plate smaller than its frame",
       {PlateAt(30, w, h), PlateAt(42, w, h), PlateAt(54, w, h)}},
      {"a still soft logo over moving bars",
       {LogoOverBarsAt(0, w, h), LogoOverBarsAt(5, w, h), LogoOverBarsAt(10, w, h)}},
  };
  for (const auto& scene : scenes) {
    Footage footage;
    footage.frames = scene.frames;
    FootageBlender blender(LayerBlend::kMotion, 3, w, h, Rational{24, 1}, footage.Reader(), 2);
    for (Depth depth : DEPTHS) {
      for (int64_t pair = 0; pair < 2; ++pair) {
        const std::vector<float> a = WorldToFloat(FullWorld(scene.frames[pair], depth));
        const std::vector<float> b = WorldToFloat(FullWorld(scene.frames[pair + 1], depth));
        for (int s = 1; s < 16; ++s) {  // every sample instant of 16 across the pair
          vhost::World into(w, h, depth);
          std::string error;
          ASSERT_TRUE(Show(blender, pair * 1000 + s * 1000 / 16, into, &error)) << error;
          const std::vector<float> got = WorldToFloat(into);
          int outside = 0, moved = 0;
          for (size_t i = 0; i < got.size(); i += 4) {
            if (a[i + 3] == 0 && b[i + 3] == 0 && got[i + 3] != 0) ++outside;
            // The same in both frames here and around: the frame itself.
            if (!(a[i + 3] > 0) || !SameAround(a, b, w, h, i / 4)) continue;
            bool kept = true;
            for (int c = 0; c < 4; ++c) {
              kept &= std::fabs(got[i + c] - a[i + c]) <= (depth == Depth::k32 ? 1e-5f : 0.0f);
            }
            moved += !kept;
          }
          EXPECT_EQ(outside, 0) << scene.what << ", depth " << static_cast<int>(depth) << ", pair "
                                << pair << ", sample " << s;
          EXPECT_EQ(moved, 0) << scene.what << ", depth " << static_cast<int>(depth) << ", pair "
                              << pair << ", sample " << s;
        }
      }
    }
  }
}

// ---- Motion: fast motion -----------------------------------------------------------

// An opaque picture of many unrelated frequencies at (u, v) of it, into p.
void PanPixel(double u, double v, float* p) {
  p[0] = static_cast<float>(0.5 + 0.25 * std::sin(u * 0.13 + 2 * std::sin(v * 0.05)) +
                            0.2 * std::sin(u * 0.041 * (1 + v / 90.0)));
  p[1] = static_cast<float>(0.5 + 0.3 * std::cos(v * 0.17 + u * 0.023) *
                                      std::sin(u * 0.071 + std::cos(u * 0.011)));
  p[2] = static_cast<float>(0.5 + 0.4 * std::sin(u * 0.029 + v * 0.061 + std::sin(u * 0.19)));
  p[3] = 1.0f;
}

// A w x h float frame drawn pixel by pixel (straight RGBA into p).
Image Drawn(int w, int h, const std::function<void(int x, int y, float* p)>& draw) {
  Image im;
  im.Allocate(w, h, SampleType::kF32);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) draw(x, y, &im.f32[(static_cast<size_t>(y) * w + x) * 4]);
  }
  return im;
}

// That picture seen through a w x h frame at `offset` px along it and `rise`
// px down it.
Image PanAt(double offset, int w, int h, double rise = 0) {
  return Drawn(w, h, [&](int x, int y, float* p) { PanPixel(x + offset, y + rise, p); });
}

// A w x h frame of a picture `offset` px along it.
using PictureAt = std::function<Image(double offset, int w, int h)>;

// Motion's and mix's error on each pair of a pan of `speed` px a frame, at a
// quarter, half and three quarters of the way, in 8-bit levels.
void PanErrors(int w, int h, int pairs, double speed, std::vector<double>* motion_error,
               std::vector<double>* mix_error,
               const PictureAt& picture = PictureAt([](double u, int w, int h) {
                 return PanAt(u, w, h);
               })) {
  Footage footage;
  for (int k = 0; k <= pairs; ++k) footage.frames.push_back(picture(speed * k, w, h));
  FootageBlender motion(LayerBlend::kMotion, pairs + 1, w, h, Rational{24, 1}, footage.Reader(), 2);
  FootageBlender mix(LayerBlend::kMix, pairs + 1, w, h, Rational{24, 1}, footage.Reader(), 2);
  for (int pair = 0; pair < pairs; ++pair) {
    double sum[2] = {0, 0};
    for (int s : {250, 500, 750}) {
      const Image truth = picture(speed * (pair + s / 1000.0), w, h);
      int k = 0;
      for (FootageBlender* blender : {&motion, &mix}) {
        vhost::World into(w, h, Depth::k32);
        std::string error;
        ASSERT_TRUE(Show(*blender, pair * 1000 + s, into, &error)) << error;
        const double e = ErrorAgainst(into, truth) * 255;
        sum[k++] += e * e;
      }
    }
    motion_error->push_back(std::sqrt(sum[0] / 3));
    mix_error->push_back(std::sqrt(sum[1] / 3));
  }
}

TEST(FootageBlender, MotionOnAFastPanIsNoWorseThanMixAndSteadyFromPairToPair) {
  // A quarter and half of a frame 160 px wide a source frame.
  for (double speed : {40.0, 80.0}) {
    const int pairs = 5;
    std::vector<double> motion_error, mix_error;
    PanErrors(160, 90, pairs, speed, &motion_error, &mix_error);
    for (int pair = 0; pair < pairs; ++pair) {
      // Half a decibel is 6 % more error.
      EXPECT_LE(motion_error[pair], mix_error[pair] * std::pow(10.0, 0.5 / 20))
          << speed << " px, pair " << pair << ": motion " << motion_error[pair] << ", mix "
          << mix_error[pair];
      if (pair > 0) {
        EXPECT_LT(std::fabs(motion_error[pair] - motion_error[pair - 1]), 1.0)
            << speed << " px, pairs " << pair - 1 << " and " << pair << ": "
            << motion_error[pair - 1] << " then " << motion_error[pair];
      }
    }
  }
}

// A frame larger than those the flow's quality was measured on is searched
// at the same resolution relative to the picture: its pan is found as well.
TEST(FootageBlender, MotionOnALargeFrameFindsAPanAsWellAsOnASmallOne) {
  std::vector<double> motion_error, mix_error;
  PanErrors(1600, 900, 1, 60.0, &motion_error, &mix_error);
  // Searched at full resolution it is 0.72 levels off, two levels coarser 1.3.
  EXPECT_LT(motion_error[0], 1.0) << "mix " << mix_error[0];
}

}  // namespace
}  // namespace vcli

namespace vcli {
namespace {

// ---- Motion: a picture that repeats along its motion -------------------------------

// Opaque light bars `period` px apart, half of each period wide, on dark:
// a fence `offset` px along.
Image FenceAt(double offset, int w, int h, double period) {
  return Drawn(w, h, [&](int x, int, float* p) {
    const double u = std::fmod(x + offset + 1000 * period, period);
    // Edges a pixel soft, so that the frames sample them alike.
    const double bar = std::clamp(std::min(u, period / 2 - u) + 0.5, 0.0, 1.0);
    p[0] = static_cast<float>(0.2 + 0.6 * bar);
    p[1] = static_cast<float>(0.25 + 0.5 * bar);
    p[2] = static_cast<float>(0.3 + 0.3 * bar);
    p[3] = 1.0f;
  });
}

// The pan's picture cut every 48 px along and repeated: tiles `offset` px
// along.
Image TilesAt(double offset, int w, int h) {
  return Drawn(w, h,
               [&](int x, int y, float* p) { PanPixel(std::fmod(x + offset + 4800, 48.0), y, p); });
}

// Opaque stripes repeating every `period` px down, each of many unrelated
// frequencies along: a picture `offset` px along.
Image StripesAt(double offset, int w, int h, double period) {
  return Drawn(w, h, [&](int x, int y, float* p) {
    const double u = x + offset;
    const double along = std::sin(u * 0.13 + 2 * std::sin(u * 0.05)) + 0.5 * std::sin(u * 0.31);
    p[0] = p[1] = p[2] = static_cast<float>(0.5 + 0.3 * std::cos(2 * M_PI * y / period) * along);
    p[3] = 1.0f;
  });
}

TEST(FootageBlender, MotionOverAPictureThatRepeatsAlongItFallsBackWhereItMayBeAPeriodOff) {
  // A fence of 24 px moving 20 px a frame reads as 4 px back: the frames fit
  // either, and moved the wrong way the bars fall between the truth's.
  const int pairs = 3;
  const auto fence = [](double period) {
    return [period](double u, int w, int h) { return FenceAt(u, w, h, period); };
  };
  std::vector<double> motion_error, mix_error;
  PanErrors(192, 64, pairs, 20, &motion_error, &mix_error, fence(24));
  for (int pair = 0; pair < pairs; ++pair) {
    EXPECT_LE(motion_error[pair], mix_error[pair] * std::pow(10.0, 0.5 / 20))
        << "pair " << pair << ": motion " << motion_error[pair] << ", mix " << mix_error[pair];
  }
  // What moves a small part of its period, or repeats only across its
  // motion, is the picture's own motion: the flow holds. The first shift of
  // the tiles that correlation finds may be a period on; a frame wide enough
  // for three periods tells them.
  struct Case {
    const char* what;
    PictureAt picture;
    double speed;
  };
  const Case kept[] = {
      {"tiles of 48 px at 3 px a frame", TilesAt, 3},
      {"stripes repeating every 12 px across a pan of 10",
       [](double u, int w, int h) { return StripesAt(u, w, h, 12); }, 10},
  };
  for (const Case& c : kept) {
    motion_error.clear();
    mix_error.clear();
    PanErrors(320, 64, pairs, c.speed, &motion_error, &mix_error, c.picture);
    for (int pair = 0; pair < pairs; ++pair) {
      EXPECT_LT(motion_error[pair], 0.8 * mix_error[pair])
          << c.what << ", pair " << pair << ": motion " << motion_error[pair] << ", mix "
          << mix_error[pair];
    }
  }
}

// ---- Motion: grain ----------------------------------------------------------------

constexpr double GRAIN = 8.0 / 255;

// Grain of its own in every frame, as film has: Gaussian, GRAIN deep, in
// colour (premultiplied by the frame's opaque alpha, the same).
Image GrainOf(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, static_cast<float>(GRAIN));
  Image im;
  im.Allocate(w, h, SampleType::kF32);
  for (size_t i = 0; i < im.f32.size(); ++i) im.f32[i] = i % 4 == 3 ? 0.0f : noise(rng);
  return im;
}

Image Plus(Image a, const Image& b) {
  for (size_t i = 0; i < a.f32.size(); ++i) a.f32[i] += b.f32[i];
  return a;
}

std::vector<float> Premultiplied(const Image& im) {
  std::vector<float> p = im.f32;
  for (size_t i = 0; i < p.size(); ++i) p[i] *= i % 4 == 3 ? 1.0f : p[i | 3];
  return p;
}

// How much of the true grain a parted grain carries where the clean picture
// lies within [lo, hi) and does not clip, away from the frame's edges where
// a pan brings in what no neighbour shows: their correlation, and what it
// misses against the grain itself.
struct Carried {
  double correlation, missed, depth;  // depth: the parted grain's RMS over the true grain's
};
Carried CarriedGrain(const FrameGrain& parted, const Image& truth, const Image& clean, double lo,
                     double hi) {
  const int w = clean.width, h = clean.height;
  double both = 0, found = 0, real = 0, off = 0;
  for (int y = 8; y < h - 8; ++y) {
    for (int x = 24; x < w - 24; ++x) {
      for (int c = 0; c < 3; ++c) {
        const size_t i = (static_cast<size_t>(y) * w + x) * 4 + c;
        // Where the picture clips, so does its grain: half of it is gone.
        if (clean.f32[i] < lo || clean.f32[i] >= hi || clean.f32[i] > 0.99f) continue;
        const double g = parted.grain[i], t = truth.f32[i];
        both += g * t, found += g * g, real += t * t, off += (g - t) * (g - t);
      }
    }
  }
  return {both / std::sqrt(found * real), off / real, std::sqrt(found / real)};
}

TEST(PartGrain, FindsAFramesOwnGrainAndNoneInCleanFootage) {
  const int w = 240, h = 135;
  {
    std::vector<Image> clean;
    for (int k = 0; k < 3; ++k) clean.push_back(PanAt(12.0 * k, w, h));
    const PairMotion into = EstimateMotion(clean[0], clean[1], 2);
    const PairMotion from = EstimateMotion(clean[1], clean[2], 2);
    const std::vector<float> before = Premultiplied(clean[0]), here = Premultiplied(clean[1]),
                             after = Premultiplied(clean[2]);
    // The pairs' own check, which spares clean footage the frames' one.
    EXPECT_FALSE(MayShowGrain(into));
    EXPECT_FALSE(MayShowGrain(from));
    EXPECT_TRUE(PartGrain(here, &before, &into, &after, &from, 2).empty());
    EXPECT_TRUE(PartGrain(before, nullptr, nullptr, &here, &into, 2).empty());
  }
  struct Case {
    const char* what;
    double (*light)(double encoded);  // the value the blender reads of one encoded
    double speed;                     // px a frame
  };
  const auto linear = [](double v) { return v; };
  const Case cases[] = {
      {"grain in linear footage", linear, 12},
      // Each neighbour read half way between its pixels, which keeps half of
      // its grain's variance.
      {"grain in linear footage moving by half pixels", linear, 12.5},
      // Grain laid down in encoded values, as video's and scanned film's, read
      // in linear light: shallow in the dark, three times as deep in the light.
      {"grain of encoded footage read in linear light", vcli_test::SrgbDecode, 12},
      // The same, exposed up until a sixth of the picture clips: no grain is
      // left where it does, which must not make the light's grain beside it
      // look like the flow's failures.
      {"grain of encoded footage whose light clips",
       [](double v) { return vcli_test::SrgbDecode(std::clamp(1.3 * v, 0.0, 1.0)); }, 12},
  };
  for (const Case& c : cases) {
    std::vector<Image> clean, picture, grain, grainy;
    for (int k = 0; k < 3; ++k) {
      clean.push_back(PanAt(c.speed * k, w, h));
      const Image noise = GrainOf(w, h, 7 + k);
      picture.push_back(clean[k]);
      grain.push_back(noise);
      grainy.push_back(clean[k]);
      for (size_t i = 0; i < noise.f32.size(); ++i) {
        if (i % 4 == 3) continue;
        const double v = clean[k].f32[i];
        picture[k].f32[i] = static_cast<float>(c.light(v));
        grainy[k].f32[i] = static_cast<float>(c.light(v + noise.f32[i]));
        grain[k].f32[i] = grainy[k].f32[i] - picture[k].f32[i];
      }
    }
    const PairMotion into = EstimateMotion(grainy[0], grainy[1], 2);
    const PairMotion from = EstimateMotion(grainy[1], grainy[2], 2);
    EXPECT_TRUE(MayShowGrain(into) && MayShowGrain(from)) << c.what;
    const std::vector<float> before = Premultiplied(grainy[0]), here = Premultiplied(grainy[1]),
                             after = Premultiplied(grainy[2]);
    // The middle frame, with both neighbours, and the first, with one.
    const FrameGrain middle = PartGrain(here, &before, &into, &after, &from, 2);
    const FrameGrain first = PartGrain(before, nullptr, nullptr, &here, &into, 2);
    ASSERT_FALSE(middle.empty() || first.empty()) << c.what;
    for (const auto& [parted, k] : {std::pair{&middle, 1}, {&first, 0}}) {
      // As well in the dark as in the light, where grain that is deeper
      // than the frame's own spread is no flow's failure.
      for (const auto& [lo, hi] : {std::pair{0.0, 0.35}, {0.35, 0.65}, {0.65, 2.0}}) {
        const Carried carried = CarriedGrain(*parted, grain[k], picture[k], lo, hi);
        const std::string where = std::string(c.what) + ", frame " + std::to_string(k) +
                                  ", levels from " + std::to_string(lo);
        EXPECT_GT(carried.correlation, parted == &middle ? 0.75 : 0.6) << where;
        EXPECT_LT(carried.missed, parted == &middle ? 0.5 : 0.65) << where;
        // As deep as the frame's own, though its neighbours were read
        // between their pixels, which smooths their grain in the mean.
        EXPECT_NEAR(carried.depth, 1.0, 0.05) << where;
      }
    }
    // A neighbour's pixels that are not finite stay out of this frame.
    std::vector<float> bad = before;
    for (size_t i = 0; i < bad.size(); i += 97) bad[i] = i % 2 ? NAN : INFINITY;
    const FrameGrain spoilt = PartGrain(here, &bad, &into, &after, &from, 2);
    ASSERT_FALSE(spoilt.empty()) << c.what;
    EXPECT_TRUE(std::all_of(spoilt.picture.begin(), spoilt.picture.end(), [](float v) {
      return std::isfinite(v);
    })) << c.what;
  }
}

// Each frame's grain stays where it is and as it is, the nearer frame's: it
// is not moved with the picture, which smears it as the samples average.
TEST(FootageBlender, MotionKeepsTheNearerFramesGrainWhereItIs) {
  const int w = 240, h = 135, count = 4;
  const double speed = 12;
  Footage footage;
  std::vector<Image> grain;
  for (int k = 0; k < count; ++k) {
    grain.push_back(GrainOf(w, h, 11 + k));
    footage.frames.push_back(Plus(PanAt(speed * k, w, h), grain.back()));
  }
  FootageBlender motion(LayerBlend::kMotion, count, w, h, Rational{24, 1}, footage.Reader(), 2);
  for (const Depth depth : DEPTHS) {
    for (int s : {100, 250, 750, 900}) {
      const int near = s < 500 ? 1 : 2;
      const Image truth = Plus(PanAt(speed * (1 + s / 1000.0), w, h), grain[near]);
      vhost::World into(w, h, depth);
      std::string error;
      ASSERT_TRUE(Show(motion, 1000 + s, into, &error)) << error;
      // Moved with the picture, the grain is off by more than its own depth
      // (1.07 of it); parted, by 0.6 of it a quarter of the way.
      EXPECT_LT(ErrorAgainst(into, truth), 0.75 * GRAIN)
          << "at " << s << ", depth " << static_cast<int>(depth);
    }
  }
}

// ---- Motion: curved paths ---------------------------------------------------------

// A hand-held shake, periods of 5 and 8 frames, on a slow drift: where the
// picture is at frame f.
void ShakeAt(double f, double* x, double* y) {
  *x = 3 * f + 7 * std::sin(2 * M_PI * f / 5) + 4 * std::sin(2 * M_PI * f / 8 + 1);
  *y = 6 * std::cos(2 * M_PI * f / 5) + 3 * std::sin(2 * M_PI * f / 8);
}

// `count` frames of a picture shaken so.
Footage ShakenFootage(int w, int h, int count) {
  Footage footage;
  for (int f = 0; f < count; ++f) {
    double x, y;
    ShakeAt(f, &x, &y);
    footage.frames.push_back(PanAt(x, w, h, y));
  }
  return footage;
}

TEST(FootageBlender, MotionFollowsAShakesCurvedPathBetweenFrames) {
  const int w = 160, h = 90, count = 7;
  Footage footage = ShakenFootage(w, h, count);
  FootageBlender motion(LayerBlend::kMotion, count, w, h, Rational{24, 1}, footage.Reader(), 2);
  FootageBlender mix(LayerBlend::kMix, count, w, h, Rational{24, 1}, footage.Reader(), 2);
  // The pairs with a frame either side, where the path is known to bend.
  for (int pair = 1; pair + 2 < count; ++pair) {
    for (int s : {250, 500, 750}) {
      double x, y;
      ShakeAt(pair + s / 1000.0, &x, &y);
      double error[2];
      MotionAndMixErrors(motion, mix, pair * 1000 + s, PanAt(x, w, h, y), error);
      if (HasFatalFailure()) return;
      // Taken as straight, motion misses the bend by as much as mix does.
      EXPECT_LT(error[0], error[1] / 2) << "pair " << pair << " at " << s;
    }
  }
}

// Pairs estimated ahead on the pool, while earlier frames render, are the
// ones the later frames need, exactly as estimated where they are needed;
// frames are read once all the same.
TEST(FootageBlender, MotionEstimatedAheadIsWhatALaterFrameWouldEstimate) {
  const int w = 64, h = 48, count = 8;
  // Clean, and with grain, which the work ahead parts too.
  for (const bool grainy : {false, true}) {
    Footage footage = ShakenFootage(w, h, count);
    if (grainy) {
      for (int k = 0; k < count; ++k) {
        footage.frames[k] = Plus(footage.frames[k], GrainOf(w, h, 21 + k));
      }
    }
    FootageBlender walking(LayerBlend::kMotion, count, w, h, Rational{24, 1}, footage.Reader(), 2);
    for (int64_t t = 250; t < (count - 1) * 1000; t += 1000) {
      Footage fresh_footage = footage;
      FootageBlender fresh(LayerBlend::kMotion, count, w, h, Rational{24, 1},
                           fresh_footage.Reader(), 2);
      // The grainy render changes depth from frame to frame: what is made
      // ahead at one depth serves none of the other.
      const Depth depth = grainy && t / 1000 % 2 ? Depth::k8 : Depth::k16;
      vhost::World got(w, h, depth), want(w, h, depth);
      std::string error;
      ASSERT_TRUE(Show(walking, t, got, &error)) << error;
      ASSERT_TRUE(Show(fresh, t, want, &error)) << error;
      for (int y = 0; y < h; ++y) {
        ASSERT_EQ(std::memcmp(got.row_bytes(y), want.row_bytes(y), vhost::PixelBytes(depth) * w), 0)
            << "at " << t << ", row " << y;
      }
    }
    EXPECT_EQ(walking.motions_estimated(), count - 1);
    // Changing depth, a frame is converted again, from its file where it
    // is no longer kept decoded.
    if (!grainy) {
      EXPECT_EQ(walking.frames_read(), count);
    }
  }
}

// A render that jumps ahead lets go of the work ahead it skipped, so that
// the frames after the jump find their pairs estimated ahead again.
TEST(FootageBlender, MotionWorkAheadFollowsARenderThatSkipsFrames) {
  if (vhost::SharedPool().workers() == 0) GTEST_SKIP() << "no worker to work ahead on";
  const int w = 64, h = 48, count = 12;
  Footage footage = ShakenFootage(w, h, count);
  FootageBlender blender(LayerBlend::kMotion, count, w, h, Rational{24, 1}, footage.Reader(), 2);
  vhost::World into(w, h, Depth::k16);
  std::string error;
  for (int64_t t : {250, 7250, 8250, 9250}) {
    ASSERT_TRUE(Show(blender, t, into, &error)) << t << ": " << error;
  }
  // Pairs 9 and 10, started at frame 7 for frames 8 and 9.
  EXPECT_EQ(blender.motions_taken_ahead(), 2);
}

// The blend's wide form (AVX2 where the processor has it) computes exactly
// what the baseline does, at every depth, on bent paths and at the frame's
// edges, where points leave it.
TEST(FootageBlender, MotionIsTheSameInEveryInstructionSet) {
  const int w = 64, h = 48, count = 4;
  Footage footage = ShakenFootage(w, h, count);
  FootageBlender blender(LayerBlend::kMotion, count, w, h, Rational{24, 1}, footage.Reader(), 2);
  for (const Depth depth : {Depth::k8, Depth::k16, Depth::k32}) {
    for (const int64_t t : {1130, 1500, 1870}) {
      vhost::World wide(w, h, depth), base(w, h, depth);
      std::string error;
      ASSERT_TRUE(Show(blender, t, wide, &error)) << error;
      AllowWideBlend(false);
      const bool shown = Show(blender, t, base, &error);
      AllowWideBlend(true);
      ASSERT_TRUE(shown) << error;
      for (int y = 0; y < h; ++y) {
        ASSERT_EQ(std::memcmp(wide.row_bytes(y), base.row_bytes(y),
                              static_cast<size_t>(w) * vhost::PixelBytes(depth)),
                  0)
            << static_cast<int>(depth) << "-bit at " << t << ", row " << y;
      }
    }
  }
}

// Work ahead stops at the pair the last request needs and the one its bend
// reads; and a frame that a worker cannot read fails only the request that
// needs it, with the reader's reason.
TEST(FootageBlender, MotionWorksAheadOnlyAsFarAsAskedAndFailsOnlyWhereAFrameIsNeeded) {
  const int w = 64, h = 48, count = 8;
  Footage footage = ShakenFootage(w, h, count);
  vhost::World into(w, h, Depth::k16);
  std::string error;
  {
    FootageBlender blender(LayerBlend::kMotion, count, w, h, Rational{24, 1}, footage.Reader(), 2);
    blender.AskedUntil(2250, 24000);
    for (int64_t t = 250; t <= 2250; t += 1000)
      ASSERT_TRUE(Show(blender, t, into, &error)) << error;
    EXPECT_EQ(blender.motions_estimated(), 4);
    EXPECT_EQ(blender.frames_read(), 5);
  }
  FootageBlender::ReadFrame gone = [&](int64_t i, Image* im, std::string* why) {
    if (i == 4) {
      *why = "frame 4: disk gone";
      return false;
    }
    *im = footage.frames[static_cast<size_t>(i)];
    return true;
  };
  FootageBlender blender(LayerBlend::kMotion, count, w, h, Rational{24, 1}, gone, 2);
  // Pair 3, which frame 4 ends, is first needed by the bend at frame 2.
  for (int64_t t : {250, 1250}) ASSERT_TRUE(Show(blender, t, into, &error)) << t << ": " << error;
  EXPECT_FALSE(Show(blender, 2250, into, &error));
  EXPECT_EQ(error, "frame 4: disk gone");
}

}  // namespace
}  // namespace vcli

namespace vcli {
namespace {

// ---- Motion: occlusion ------------------------------------------------------------

// SquareAt's square over PanAt's picture held still: the ground it covers
// ahead and uncovers behind.
Image SquareOverGround(double x, int w, int h) {
  Image im = PanAt(0, w, h);
  const Image square = SquareAt(x, w, h);
  for (size_t i = 0; i < im.f32.size(); i += 4) {
    const float a = square.f32[i + 3];
    for (int c = 0; c < 3; ++c) im.f32[i + c] = square.f32[i + c] * a + im.f32[i + c] * (1 - a);
  }
  return im;
}

TEST(FootageBlender, MotionBlendsAnOcclusionsEdgesFromTheFrameThatSeesThem) {
  const int w = 96, h = 64, pairs = 2;
  const double speed = 14;
  Footage footage;
  for (int k = 0; k <= pairs; ++k) footage.frames.push_back(SquareOverGround(20 + speed * k, w, h));
  FootageBlender motion(LayerBlend::kMotion, pairs + 1, w, h, Rational{24, 1}, footage.Reader(), 2);
  FootageBlender mix(LayerBlend::kMix, pairs + 1, w, h, Rational{24, 1}, footage.Reader(), 2);
  double sum = 0;
  int count = 0;
  for (int pair = 0; pair < pairs; ++pair) {
    for (int s : {250, 500, 750}) {
      double error[2];
      MotionAndMixErrors(motion, mix, pair * 1000 + s,
                         SquareOverGround(20 + speed * (pair + s / 1000.0), w, h), error);
      if (HasFatalFailure()) return;
      EXPECT_LT(error[0], error[1] / 2) << "pair " << pair << " at " << s;
      sum += error[0] * error[0];
      ++count;
    }
  }
  // A hard step between the frame that sees the ground and the one that
  // does not leaves a seam at the square's edges (7 levels RMS).
  EXPECT_LT(std::sqrt(sum / count), 6.5);
}

}  // namespace
}  // namespace vcli
