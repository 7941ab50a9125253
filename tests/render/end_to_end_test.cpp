// Whole frames through our host, in every depth, against an independent plain
// loop over whole images that applies the same arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "render/plan.h"
#include "tests/support/effect_host.h"

namespace veffect {
namespace {

using testing_support::EffectHostTest;
using testing_support::MakePixel;
using testing_support::MovingLayer;

// Renders a moving layer through the host and requires the packed output to equal, byte for byte,
// what a slow second computation gives. Render builds the frame spec and fills a report;
// ReferenceFor picks the pixel type for the depth, and Reference replays the checkouts in that
// report. Sample times, sample count and output rectangle thus come from the run under test, so
// the tests assert the count separately. Both sides start from the same fill byte, because pixels
// that no sample covers keep their colours. The last two tests compare renders with each other
// instead, across thread counts and across concurrent frames.
constexpr uint8_t OUTPUT_FILL = 0x5C;

double NearestOneOver255() {
  // The constant is given as a bit pattern and copied into the double, so the reference does not
  // depend on the constant the kernels use.
  const uint64_t bits = 0x3F70101010101010u;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The motion blur of MovingLayer over the frame's checkouts, pixel by pixel.
template <class P>
std::vector<uint8_t> Reference(const vhost::FrameReport& report) {
  const PF_LRect out = report.pre_output.result_rect;
  const int32_t w = out.right - out.left;
  const int32_t h = out.bottom - out.top;
  // Every checkout counts in the divisor, including samples that are transparent or lie outside
  // the output at a given pixel.
  const int32_t n = static_cast<int32_t>(report.checkouts.size());
  using Sum =
      std::conditional_t<std::is_same_v<P, PF_Pixel>, uint16_t,
                         std::conditional_t<std::is_same_v<P, PF_Pixel16>, uint32_t, double>>;
  // The integer sums have the width of the entries, not of a pixel. At 8 bits, 255 opaque samples
  // reach 255 x 255 = 65025, which still fits in 16 bits.
  std::vector<Sum> sums(static_cast<size_t>(w) * h * 4, 0);
  const double d = NearestOneOver255();

  for (const vhost::SampleRequest& sample : report.checkouts) {
    const PF_LRect b = MovingLayer::BoundsAt(sample.what_time);
    for (int32_t y = 0; y < b.bottom - b.top; ++y) {
      for (int32_t x = 0; x < b.right - b.left; ++x) {
        // Layer pixel to output pixel by way of composition coordinates: with b.left = -5, x = 3
        // and out.left = 0, ox is -2 and the pixel is skipped below.
        const int32_t ox = b.left + x - out.left;
        const int32_t oy = b.top + y - out.top;
        if (ox < 0 || oy < 0 || ox >= w || oy >= h) continue;
        double c[4];
        MovingLayer::Colour(x, y, sample.what_time, c);
        const P px = MakePixel<P>(c[0], c[1], c[2], c[3]);
        if (px.alpha == 0) continue;
        Sum* s = &sums[(static_cast<size_t>(oy) * w + ox) * 4];
        const decltype(px.red) colour[3] = {px.red, px.green, px.blue};
        if constexpr (std::is_same_v<P, PF_PixelFloat>) {
          s[0] = static_cast<double>(px.alpha) + s[0];
          for (int i = 0; i < 3; ++i) {
            s[1 + i] = static_cast<double>(colour[i]) * static_cast<double>(px.alpha) + s[1 + i];
          }
        } else {
          // The weight is formed first and each product is truncated before it is added, so the
          // order of operations shows in the result. At 8 bits, colour 100 under alpha 200 adds
          // trunc(78.43) = 78.
          const double k = std::is_same_v<P, PF_Pixel> ? px.alpha * d : px.alpha / 32768.0;
          s[0] = static_cast<Sum>(s[0] + px.alpha);
          for (int i = 0; i < 3; ++i) {
            s[1 + i] = static_cast<Sum>(s[1 + i] + static_cast<Sum>(colour[i] * k));
          }
        }
      }
    }
  }

  std::vector<P> image(static_cast<size_t>(w) * h);
  std::memset(image.data(), OUTPUT_FILL, image.size() * sizeof(P));
  for (size_t i = 0; i < image.size(); ++i) {
    const Sum* s = &sums[i * 4];
    P& px = image[i];
    // Without coverage there is no alpha to divide by: alpha becomes 0 and the colours keep the
    // fill bytes.
    if (s[0] == 0) {
      px.alpha = 0;
      continue;
    }
    if constexpr (std::is_same_v<P, PF_PixelFloat>) {
      // The colours are multiplied by a rounded reciprocal; dividing by s[0] directly can differ
      // in the last bit and fail the byte comparison.
      const double r = 1.0 / s[0];
      px.alpha = static_cast<float>(s[0] / n);
      px.red = static_cast<float>(s[1] * r);
      px.green = static_cast<float>(s[2] * r);
      px.blue = static_cast<float>(s[3] * r);
    } else {
      using C = decltype(px.alpha);
      const double max = std::is_same_v<P, PF_Pixel> ? 255.0 : 32768.0;
      const double f = max / s[0];
      // This is an integer division, so fractions are dropped. Sums of 200 alpha and 78 red over
      // two samples give alpha 100 and red trunc(78 x 255 / 200) = 99.
      px.alpha = static_cast<C>(s[0] / static_cast<uint32_t>(n));
      px.red = static_cast<C>(s[1] * f);
      px.green = static_cast<C>(s[2] * f);
      px.blue = static_cast<C>(s[3] * f);
    }
  }
  std::vector<uint8_t> bytes(image.size() * sizeof(P));
  std::memcpy(bytes.data(), image.data(), bytes.size());
  return bytes;
}

std::vector<uint8_t> ReferenceFor(vhost::Depth depth, const vhost::FrameReport& report) {
  switch (depth) {
    case vhost::Depth::k8:
      return Reference<PF_Pixel>(report);
    case vhost::Depth::k16:
      return Reference<PF_Pixel16>(report);
    case vhost::Depth::k32:
      break;
  }
  return Reference<PF_PixelFloat>(report);
}

class EndToEndTest : public EffectHostTest, public testing::WithParamInterface<vhost::Depth> {
 protected:
  vhost::FrameSpec MovingFrame(int32_t current_time) const {
    vhost::FrameSpec spec = Frame(GetParam());
    spec.current_time = current_time;
    spec.time_step = 1000;
    spec.output_fill = OUTPUT_FILL;
    // Rows in the host's world are longer than their pixels, while the reference image has no gaps
    // between rows.
    spec.row_padding = 12;
    return spec;
  }
  std::vector<uint8_t> Render(int32_t current_time, vhost::FrameReport* report = nullptr) {
    vhost::World output;
    EXPECT_EQ(host.RenderFrame(MovingFrame(current_time), layer_, &output, report), PF_Err_NONE);
    return output.PackedBytes();
  }
  MovingLayer layer_;
};

TEST_P(EndToEndTest, MovingLayerMatchesThePlainLoop) {
  for (bool native : {false, true}) {
    host.SetParamValue(PARAM_NATIVE_BLUR, native ? NATIVE_BLUR_ON : NATIVE_BLUR_OFF);
    host.SetParamValue(PARAM_SAMPLES, 7);
    vhost::FrameReport report;
    const std::vector<uint8_t> bytes = Render(3000, &report);
    ASSERT_EQ(report.checkouts.size(), 7u);
    ASSERT_TRUE(report.guards_intact);
    // Two empty vectors would compare equal, so emptiness has to be ruled out first.
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(bytes == ReferenceFor(GetParam(), report)) << "native " << native;
  }
}

TEST_P(EndToEndTest, CompositionShutterMatchesThePlainLoop) {
  host.SetParamValue(PARAM_OVERRIDE_SHUTTER, 0);
  host.SetParamValue(PARAM_SAMPLES, 32);
  vhost::FrameReport report;
  const std::vector<uint8_t> bytes = Render(-2000, &report);
  ASSERT_EQ(report.checkouts.size(), 32u);
  EXPECT_TRUE(bytes == ReferenceFor(GetParam(), report));
}

TEST_P(EndToEndTest, OneIterateThreadAndManyGiveTheSameBytes) {
  host.SetThreads(1);
  const std::vector<uint8_t> single = Render(1500);
  host.SetThreads(7);
  // At float depth the order of additions can change the rounding, so equal bytes need each
  // pixel's samples added in the same order whatever the thread count.
  const std::vector<uint8_t> many = Render(1500);
  ASSERT_FALSE(single.empty());
  EXPECT_TRUE(single == many);
}

// Frames rendered at once on several threads: the effect keeps nothing of its
// own between or across calls, so each frame comes out as it does alone.
TEST_P(EndToEndTest, ConcurrentFramesMatchTheirSequentialRenders) {
  constexpr int FRAMES = 6;
  host.SetThreads(2);
  std::vector<std::vector<uint8_t>> expected;
  for (int f = 0; f < FRAMES; ++f) expected.push_back(Render(f * 700));

  std::vector<std::vector<uint8_t>> actual(FRAMES);
  // Starting from -1 makes a frame that was never rendered fail the check below.
  std::vector<PF_Err> results(FRAMES, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is copied because the loop goes on changing it. Worker 0 takes frames 0 and 3, worker 1
    // takes 1 and 4, and so on; no two workers write the same element, and the vectors are already
    // at full size, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int f = t; f < FRAMES; f += 3) {
        vhost::World output;
        results[f] = host.RenderFrame(MovingFrame(f * 700), layer_, &output);
        actual[f] = output.PackedBytes();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int f = 0; f < FRAMES; ++f) {
    EXPECT_EQ(results[f], PF_Err_NONE) << f;
    EXPECT_TRUE(actual[f] == expected[f]) << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, EndToEndTest,
                         testing::Values(vhost::Depth::k8, vhost::Depth::k16, vhost::Depth::k32),
                         [](const testing::TestParamInfo<vhost::Depth>& info) {
                           return "Bits" + std::to_string(static_cast<int>(info.param));
                         });

}  // namespace
}  // namespace veffect
