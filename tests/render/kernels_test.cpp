// The accumulation arithmetic on single pixels, with a hand-made refcon over a
// local block standing in for the host's handle.
#include "render/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace veffect {
namespace {

enum class Bits { k8, k16, kFloat };

// A pixel or an entry as doubles, in the host's order: alpha, red, green, blue.
struct Px {
  double a, r, g, b;
};

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// What the output pixel holds before the final pass.
constexpr Px OUTPUT_BEFORE{1, 2, 3, 4};

struct KernelCase {
  std::string name;
  Bits bits;
  std::vector<Px> samples;  // at the one pixel, in sample order; n = their number
  std::optional<Px> sums;
  Px output;
};

std::vector<Px> Repeat(Px px, int times) {
  return std::vector<Px>(times, px);
}

template <class Pixel>
PF_IteratePixelFunc<Pixel> Kernel(AccumPass pass) {
  return Accum<Pixel>(pass).function;
}

template <class Pixel>
Pixel ToPixel(const Px& px) {
  using C = decltype(Pixel::alpha);
  return Pixel{static_cast<C>(px.a), static_cast<C>(px.r), static_cast<C>(px.g),
               static_cast<C>(px.b)};
}
template <class T>
Px ToPx(const T& v) {
  return Px{static_cast<double>(v.alpha_sum), static_cast<double>(v.red_sum),
            static_cast<double>(v.green_sum), static_cast<double>(v.blue_sum)};
}
template <class Pixel>
Px PixelPx(const Pixel& p) {
  return Px{static_cast<double>(p.alpha), static_cast<double>(p.red), static_cast<double>(p.green),
            static_cast<double>(p.blue)};
}

void ExpectSame(const Px& expected, const Px& actual, const char* what) {
  const double e[] = {expected.a, expected.r, expected.g, expected.b};
  const double a[] = {actual.a, actual.r, actual.g, actual.b};
  for (int i = 0; i < 4; ++i) {
    if (std::isnan(e[i])) {
      EXPECT_TRUE(std::isnan(a[i])) << what << " channel " << i;
    } else {
      EXPECT_EQ(e[i], a[i]) << what << " channel " << i;
    }
  }
}

// Through set and add, and again through their clipped forms, which give the
// same results for a pixel inside the buffer.
template <class Pixel>
void RunPixel(const KernelCase& c) {
  using Entry = typename DepthTraits<Pixel>::Entry;
  for (const bool clipped : {false, true}) {
    SCOPED_TRACE(clipped ? "clipped" : "plain");
    Entry entry{};
    void* block = &entry;
    AccumRefcon refcon{
        static_cast<int32_t>(c.samples.size()), &block, 1, 1, 0, 0, nullptr, nullptr};
    for (size_t i = 0; i < c.samples.size(); ++i) {
      Pixel in = ToPixel<Pixel>(c.samples[i]);
      const Pixel untouched = ToPixel<Pixel>(OUTPUT_BEFORE);
      Pixel out = untouched;
      const AccumPass pass = i == 0 ? (clipped ? AccumPass::kSetClipped : AccumPass::kSet)
                                    : (clipped ? AccumPass::kAddClipped : AccumPass::kAdd);
      EXPECT_EQ(Kernel<Pixel>(pass)(&refcon, 0, 0, &in, &out), PF_Err_NONE);
      EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0) << "set and add never write out";
    }
    if (c.sums) ExpectSame(*c.sums, ToPx(entry), "sums");
    Pixel out = ToPixel<Pixel>(OUTPUT_BEFORE);
    EXPECT_EQ(Kernel<Pixel>(AccumPass::kNormalise)(&refcon, 0, 0, nullptr, &out), PF_Err_NONE);
    ExpectSame(c.output, PixelPx(out), "output");
  }
}

class KernelTest : public testing::TestWithParam<KernelCase> {};

TEST_P(KernelTest, AccumulatesAndNormalisesOnePixel) {
  const KernelCase& c = GetParam();
  switch (c.bits) {
    case Bits::k8:
      RunPixel<PF_Pixel>(c);
      break;
    case Bits::k16:
      RunPixel<PF_Pixel16>(c);
      break;
    case Bits::kFloat:
      RunPixel<PF_PixelFloat>(c);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PixelExamples, KernelTest,
    testing::Values(
        KernelCase{
            "Opaque8", Bits::k8, {{255, 255, 128, 0}}, Px{255, 255, 128, 0}, {255, 255, 128, 0}},
        // a x D first, then c x that: 255 at alpha 33 weighs 32, not 33.
        KernelCase{"ProductOrderLoses8",
                   Bits::k8,
                   {{33, 255, 128, 0}},
                   Px{33, 32, 16, 0},
                   {33, 247, 123, 0}},
        KernelCase{"SecondTransparent8",
                   Bits::k8,
                   {{255, 200, 100, 50}, {0, 9, 9, 9}},
                   std::nullopt,
                   {127, 200, 100, 50}},
        KernelCase{"AlphaWeightedColour8",
                   Bits::k8,
                   {{128, 255, 0, 0}, {64, 0, 0, 0}},
                   Px{192, 128, 0, 0},
                   {96, 170, 0, 0}},
        KernelCase{"ThreeSamplesOneTransparent8",
                   Bits::k8,
                   {{255, 255, 0, 0}, {255, 0, 0, 0}, {0, 0, 0, 0}},
                   std::nullopt,
                   {170, 127, 0, 0}},
        KernelCase{"FirstTransparentLaterDecides8",
                   Bits::k8,
                   {{0, 50, 50, 50}, {200, 100, 50, 25}},
                   Px{200, 78, 39, 19},
                   {100, 99, 49, 24}},
        KernelCase{"NothingCoversKeepsColours8",
                   Bits::k8,
                   {{0, 10, 20, 30}, {0, 40, 50, 60}},
                   Px{0, 0, 0, 0},
                   {0, 2, 3, 4}},
        // 255 opaque white samples fill the 16-bit sums to 65025 without wrapping.
        KernelCase{"MaximumSamplesFit8",
                   Bits::k8,
                   Repeat({255, 255, 255, 255}, 255),
                   Px{65025, 65025, 65025, 65025},
                   {255, 255, 255, 255}},
        KernelCase{"PowerOfTwoScale16",
                   Bits::k16,
                   {{49, 32768, 16384, 0}},
                   Px{49, 49, 24, 0},
                   {49, 32767, 16049, 0}},
        KernelCase{"TwoTransparentOfThree16",
                   Bits::k16,
                   {{0, 1, 1, 1}, {32768, 32768, 0, 16384}, {0, 1, 1, 1}},
                   std::nullopt,
                   {10922, 32768, 0, 16384}},
        KernelCase{
            "NothingCoversKeepsColours16", Bits::k16, {{0, 1, 1, 1}}, Px{0, 0, 0, 0}, {0, 2, 3, 4}},
        // Channels above 32768, which only a damaged world holds: a colour
        // average never exceeds the largest colour, so every conversion
        // stays inside the 16-bit channel.
        KernelCase{"FullRangeChannelsStayInRange16",
                   Bits::k16,
                   Repeat({65535, 65535, 65535, 1}, 255),
                   Px{255 * 65535.0, 255 * 131068.0, 255 * 131068.0, 255 * 1.0},
                   {65535, 65534, 65534, 0}},
        KernelCase{"ProductWithReciprocalF",
                   Bits::kFloat,
                   {{0.5, 0.8, 0, 0}, {0.25, 0.4, 0, 0}},
                   Px{0.75, 0.5000000074505806, 0, 0},
                   {0.375, 0.6666666865348816, 0, 0}},
        // A division by S instead would give 0.48000001907348633.
        KernelCase{"ColourIsAProductWithTheReciprocalF",
                   Bits::kFloat,
                   {{0.9, 0.34, 0, 0}, {0.9, 0.62, 0, 0}},
                   std::nullopt,
                   {0.8999999761581421, 0.47999998927116394, 0, 0}},
        KernelCase{"NegativeZeroAlphaSkippedF",
                   Bits::kFloat,
                   {{-0.0, 1, 1, 1}},
                   Px{0, 0, 0, 0},
                   {0, 2, 3, 4}},
        KernelCase{"NegativeAlphaAccumulatedF",
                   Bits::kFloat,
                   {{-0.5, 0.5, 0, 1}},
                   Px{-0.5, -0.25, 0, -0.5},
                   {-0.5, 0.5, 0, 1}},
        // Nearly cancelling alphas leave S = 2^-24 under a huge colour sum:
        // the colour rounds to infinity, unclamped.
        KernelCase{"OverflowingColourRoundsToInfinityF",
                   Bits::kFloat,
                   {{1, 3e38, 0.5, 0}, {-(1 - 0x1p-24), 0, 0.5, 0}},
                   std::nullopt,
                   {0x1p-25, INF, 0.5, 0}},
        KernelCase{"NotANumberAlphaAccumulatedF",
                   Bits::kFloat,
                   {{NaN, 0.5, 0.5, 0.5}},
                   Px{NaN, NaN, NaN, NaN},
                   {NaN, NaN, NaN, NaN}}),
    [](const testing::TestParamInfo<KernelCase>& info) { return info.param.name; });

// The plain build must not quietly run the lanes, nor the x86-64 build the
// plain formula: each run tests the form it names.
TEST(KernelForm, IsTheOneThisBuildAsksFor) {
#if defined(VELLTRACE_PLAIN_KERNELS)
  EXPECT_EQ(VELLTRACE_SAMPLE_LANES, 0);
#elif defined(__SSE2__)
  EXPECT_EQ(VELLTRACE_SAMPLE_LANES, 1);
#endif
}

TEST(KernelConstants, WeightOf8BitIsTheStoredNearestDoubleToOneOver255) {
  uint64_t bits;
  std::memcpy(&bits, &INV_MAX_CHAN8, sizeof bits);
  EXPECT_EQ(bits, 0x3F70101010101010u);
  EXPECT_EQ(INV_MAX_CHAN16, 3.0517578125e-05);
}

// Set and add against the plain formula, trunc(c x (a x k)) added to the
// sums, over every 8-bit alpha and colour and every 16-bit alpha with colours
// across the whole 16-bit range (past white too), so that no choice of
// instructions can drift from it in any bit.
template <class Pixel>
void ExpectSampleSumsOverChannels(const std::vector<uint32_t>& alphas,
                                  const std::vector<uint32_t>& colours, double k) {
  using Entry = typename DepthTraits<Pixel>::Entry;
  using C = decltype(Pixel::alpha);
  using Sum = decltype(Entry::alpha_sum);
  // Sums near the top of their range show that the add wraps as the scalar one does.
  const Sum start[] = {static_cast<Sum>(-7), static_cast<Sum>(3), static_cast<Sum>(-1),
                       static_cast<Sum>(12345)};
  Entry entry{};
  void* block = &entry;
  AccumRefcon refcon{2, &block, 1, 1, 0, 0, nullptr, nullptr};
  int64_t mismatches = 0;
  for (const uint32_t a : alphas) {
    for (const uint32_t c : colours) {
      const uint32_t green = colours.back() - c, blue = c ^ 0x5A;
      Pixel in{static_cast<C>(a), static_cast<C>(c), static_cast<C>(green), static_cast<C>(blue)};
      const double weight = static_cast<double>(a) * k;
      const auto weighted = [&](uint32_t v) {
        return static_cast<Sum>(static_cast<double>(v) * weight);
      };
      // A transparent sample leaves the entry as it was.
      const auto expect = [&](const Entry& before, bool add) {
        const auto sum = [&](Sum was, Sum value) {
          return a == 0 ? was : static_cast<Sum>(add ? was + value : value);
        };
        return Entry{sum(before.alpha_sum, static_cast<Sum>(a)), sum(before.red_sum, weighted(c)),
                     sum(before.green_sum, weighted(green)), sum(before.blue_sum, weighted(blue))};
      };
      const Entry before_set{1, 2, 3, 4}, before_add{start[0], start[1], start[2], start[3]};
      for (const bool add : {false, true}) {
        entry = add ? before_add : before_set;
        Kernel<Pixel>(add ? AccumPass::kAdd : AccumPass::kSet)(&refcon, 0, 0, &in, nullptr);
        const Entry want = expect(add ? before_add : before_set, add);
        mismatches += std::memcmp(&entry, &want, sizeof entry) != 0;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

std::vector<uint32_t> Range(uint32_t first, uint32_t last, uint32_t step = 1) {
  std::vector<uint32_t> values;
  for (uint64_t v = first; v <= last; v += step) values.push_back(static_cast<uint32_t>(v));
  if (values.back() != last) values.push_back(last);
  return values;
}

TEST(KernelExhaustive, SampleSumsAreThePlainFormulaInEveryBit) {
  ExpectSampleSumsOverChannels<PF_Pixel>(Range(0, 255), Range(0, 255), INV_MAX_CHAN8);
  ExpectSampleSumsOverChannels<PF_Pixel16>(Range(0, 65535), Range(0, 65535, 4093), INV_MAX_CHAN16);
  ExpectSampleSumsOverChannels<PF_Pixel16>(Range(0, 65535, 4093), Range(0, 65535), INV_MAX_CHAN16);
}

// A sample world that is not inside the output: the clipping variant skips
// what falls outside, keeps the exact result inside, and writes nowhere else.
TEST(KernelClipping, SkipsEntriesOutsideTheBufferAndKeepsThoseInside) {
  // A 2 x 2 buffer between two guard entries.
  AccumPixel8 block[6] = {};
  void* entries = &block[1];
  AccumRefcon refcon{1, &entries, 2, 2, -1, 1, nullptr, nullptr};
  PF_Pixel in{255, 10, 20, 30};
  PF_Pixel out{};
  for (int32_t y = 0; y < 3; ++y) {
    for (int32_t x = 0; x < 4; ++x) {
      AccumSetClipped8(&refcon, x, y, &in, &out);
      AccumAddClipped8(&refcon, x, y, &in, &out);
    }
  }
  // Only sample pixels (1..2, 0) land inside: on buffer row 1.
  const uint16_t inside[4][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {510, 20, 40, 60}, {510, 20, 40, 60}};
  for (int i = 0; i < 4; ++i) {
    const AccumPixel8& e = block[1 + i];
    EXPECT_EQ(e.alpha_sum, inside[i][0]) << i;
    EXPECT_EQ(e.red_sum, inside[i][1]) << i;
    EXPECT_EQ(e.green_sum, inside[i][2]) << i;
    EXPECT_EQ(e.blue_sum, inside[i][3]) << i;
  }
  EXPECT_EQ(block[0].alpha_sum, 0);
  EXPECT_EQ(block[5].alpha_sum, 0);
}

}  // namespace
}  // namespace veffect
