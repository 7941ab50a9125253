// Frame rates: the composition table, footage rates, and the source frame at a time.
#include "media/fps.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace vcli {
namespace {

TEST(CompRates, TableHoldsTheHostsScalesAndDurations) {
  // A rate is the scale divided by the duration, so 30000 / 1001 is 29.97 frames a second. Whole
  // rates keep 1000 units a frame.
  const struct {
    const char* name;
    uint32_t scale;
    int32_t duration;
  } expected[] = {{"24", 24000, 1000},     {"25", 25000, 1000},    {"30", 30000, 1000},
                  {"48", 48000, 1000},     {"50", 50000, 1000},    {"60", 60000, 1000},
                  {"23.976", 24000, 1001}, {"29.97", 30000, 1001}, {"59.94", 60000, 1001}};
  // With the sizes equal and each expected name found below, the table can hold no further rate
  // unnoticed.
  ASSERT_EQ(CompRates().size(), std::size(expected));
  for (const auto& e : expected) {
    const CompRate* r = FindCompRate(e.name);
    ASSERT_NE(r, nullptr) << e.name;
    EXPECT_EQ(r->time_scale, e.scale) << e.name;
    EXPECT_EQ(r->frame_duration, e.duration) << e.name;
  }
  // The table is searched by its exact names. ParseRate takes "23.98" as a spelling of 24000/1001,
  // but FindCompRate does not, and the caller gets null.
  EXPECT_EQ(FindCompRate("23.98"), nullptr);
  EXPECT_EQ(FindCompRate("120"), nullptr);
}

TEST(Rate, EverySpellingOfARateIsTheSameExactFraction) {
  // Fractions come out in lowest terms: "48/2" is 24/1 and "25.125" is 201/8. Decimals that are
  // the usual short forms of a rate over 1001 become that rate, so "47.952" is 48000/1001, while
  // "12.5" stays exactly 25/2.
  const struct {
    const char* text;
    int64_t num, den;
  } cases[] = {
      {"29.97", 30000, 1001},  {"29.970", 30000, 1001}, {"30000/1001", 30000, 1001},
      {"23.976", 24000, 1001}, {"23.98", 24000, 1001},  {"24000/1001", 24000, 1001},
      {"59.94", 60000, 1001},  {"47.952", 48000, 1001}, {"119.88", 120000, 1001},
      {"24", 24, 1},           {"24.0", 24, 1},         {"48/2", 24, 1},
      {"12.5", 25, 2},         {"96", 96, 1},           {"0.001", 1, 1000},
      {"1000", 1000, 1},       {"1000/1", 1000, 1},     {"25.125", 201, 8},
  };
  for (const auto& c : cases) {
    Rational r;
    ASSERT_TRUE(ParseRate(c.text, &r)) << c.text;
    EXPECT_EQ(r.num, c.num) << c.text;
    EXPECT_EQ(r.den, c.den) << c.text;
  }
  // The whole text must be a rate, without sign, space, exponent or unit. The edges lie close to
  // accepted spellings: "1000" passes where "1000.5" and "1001/1" do not, and "25.125" passes
  // where a fourth decimal does not.
  for (const char* bad : {"0",         "0.0",
                          "0/5",       "5/0",
                          "-24",       "+24",
                          "1e2",       "12.3456",
                          "1000.5",    "1001/1",
                          "",          "24fps",
                          ".5",        "5.",
                          "/",         "1/",
                          "/2",        "1/2/3",
                          " 24",       "24 ",
                          "1/3000000", "99999999999/1",
                          "inf",       "nan"}) {
    Rational r;
    EXPECT_FALSE(ParseRate(bad, &r)) << bad;
  }
}

TEST(Rate, CompositionRatesKeepTheHostsUnits) {
  // The scale is normally the rate times 1000, as in 12500 over 1000 for 12.5. For 1/3 that would
  // not be whole, so both numbers change: 334 over 1002.
  const struct {
    const char* text;
    uint32_t scale;
    int32_t duration;
  } cases[] = {
      {"24", 24000, 1000},           {"29.970", 30000, 1001}, {"30000/1001", 30000, 1001},
      {"24000/1001", 24000, 1001},   {"12.5", 12500, 1000},   {"120", 120000, 1000},
      {"120000/1001", 120000, 1001}, {"1/3", 334, 1002},
  };
  for (const auto& c : cases) {
    Rational r;
    ASSERT_TRUE(ParseRate(c.text, &r)) << c.text;
    const CompRate comp = CompRateOf(r, c.text);
    // The name is the text as the user wrote it, so "29.970" keeps its last zero.
    EXPECT_EQ(comp.name, c.text);
    EXPECT_EQ(comp.time_scale, c.scale) << c.text;
    EXPECT_EQ(comp.frame_duration, c.duration) << c.text;
    // Exactly the rate asked for.
    EXPECT_EQ(static_cast<int64_t>(comp.time_scale) * r.den, r.num * comp.frame_duration) << c.text;
  }
}

TEST(SourceFrame, IsTheFloorComputedInIntegers) {
  const Rational fps24{24000, 1000}, ntsc{30000, 1001}, fps96{96, 1};
  // The time t counts units of 1/scale second, so the frame is the floor of t * num / (scale *
  // den). At 96 frames a second one frame is 250 units: -250 is exactly -1, and -251 falls just
  // below it, to -2. In the last row t is near the top of 32 bits, and its product with the rate
  // needs 64.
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
