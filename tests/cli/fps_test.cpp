// Frame rates: the composition table, footage rates, and the source frame at a time.
#include "cli/fps.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace vcli {
namespace {

// Pins down frame rate arithmetic with plain calls and no rendering. A composition rate is looked
// up by name in a table of whole time scales and durations, while a layer rate is parsed from text
// into a fraction. SourceFrameAt joins a time, its scale and such a fraction into a frame number.
// Rates and times are compared as integers, so rounding cannot hide a drift.
TEST(CompRates, TableHoldsTheHostsScalesAndDurations) {
  const struct {
    const char* name;
    uint32_t scale;
    int32_t duration;
  } expected[] = {{"24", 24000, 1000},     {"25", 25000, 1000},    {"30", 30000, 1000},
                  {"48", 48000, 1000},     {"50", 50000, 1000},    {"60", 60000, 1000},
                  {"23.976", 24000, 1001}, {"29.97", 30000, 1001}, {"59.94", 60000, 1001}};
  ASSERT_EQ(CompRates().size(), std::size(expected));
  for (const auto& e : expected) {
    const CompRate* r = FindCompRate(e.name);
    ASSERT_NE(r, nullptr) << e.name;
    EXPECT_EQ(r->time_scale, e.scale) << e.name;
    EXPECT_EQ(r->frame_duration, e.duration) << e.name;
  }
  // Names match as spelled: 23.98 does not fall back to 23.976.
  EXPECT_EQ(FindCompRate("23.98"), nullptr);
  EXPECT_EQ(FindCompRate("120"), nullptr);
}

TEST(LayerRate, ParsesExactFractions) {
  Rational r;
  ASSERT_TRUE(ParseLayerRate("29.97", &r));
  EXPECT_EQ(r.num, 30000);
  EXPECT_EQ(r.den, 1001);
  ASSERT_TRUE(ParseLayerRate("12.5", &r));
  // Multiplied across, so 25/2 and 12500/1000 would both pass.
  EXPECT_EQ(r.num * 2, 25 * r.den);
  ASSERT_TRUE(ParseLayerRate("96", &r));
  EXPECT_EQ(r.num, 96 * r.den);
  for (const char* bad : {"0", "0.0", "-24", "1e2", "12.3456", "1000.5", "", "24fps", ".5"}) {
    EXPECT_FALSE(ParseLayerRate(bad, &r)) << bad;
  }
}

TEST(SourceFrame, IsTheFloorComputedInIntegers) {
  const Rational fps24{24000, 1000}, ntsc{30000, 1001}, fps96{96, 1};
  // The frame is floor(t * num / (scale * den)). At 96 fps and scale 24000 a frame lasts 250
  // ticks, so -251 falls in frame -2. In the last row t * num is about 6.4e13, which needs 64
  // bits.
  const struct {
    int64_t t;
    Rational rate;
    uint32_t scale;
    int64_t frame;
  } cases[] = {
      {0, fps24, 24000, 0},
      {999, fps24, 24000, 0},
      {1000, fps24, 24000, 1},
      {-1, fps24, 24000, -1},  // before the footage: floor, not truncation
      {-250, fps96, 24000, -1},
      {-251, fps96, 24000, -2},
      {1001 * 1000, ntsc, 30000, 1000},  // the last frame boundary stays exact
      {1001 * 1000 - 1, ntsc, 30000, 999},
      {24000, ntsc, 24000, 29},  // 29.97 frames in one second
      {2147483000, ntsc, 30000, 2145337},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SourceFrameAt(c.t, c.rate, c.scale), c.frame) << "t " << c.t;
  }
}

}  // namespace
}  // namespace vcli
