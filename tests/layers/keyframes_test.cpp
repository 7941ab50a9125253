// Keyframe tracks: parsing, interpolation and holding at the ends.
#include "layers/keyframes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vcli {
namespace {

// Keys may be parted by spaces or a semicolon, and each carries as many values as the dimension
// count, 2 here. The second argument of At picks the value, counted from 0.
TEST(Track, InterpolatesLinearlyAndHoldsAtBothEnds) {
  Track t;
  std::string error;
  ASSERT_TRUE(Track::Parse("0:100,50  1:300,50;2.5:300,200", 2, &t, &error)) << error;
  EXPECT_DOUBLE_EQ(t.At(-1, 0), 100);
  EXPECT_DOUBLE_EQ(t.At(0.25, 0), 150);
  EXPECT_DOUBLE_EQ(t.At(1, 0), 300);
  // 1.75 s is halfway from the key at 1 s to the one at 2.5 s, so the second value is 50 + 0.5 *
  // 150 = 125.
  EXPECT_DOUBLE_EQ(t.At(1.75, 1), 125);
  EXPECT_DOUBLE_EQ(t.At(9, 1), 200);
  Track one;
  ASSERT_TRUE(Track::Parse("0.5:90", 1, &one, &error));
  EXPECT_DOUBLE_EQ(one.At(0), 90);
  EXPECT_DOUBLE_EQ(one.At(3), 90);
}

// Times must rise strictly, so an equal time is refused like an earlier one. The number of values
// must match the dimensions both ways, and "inf" and hexadecimal, which strtod would take, are
// refused.
TEST(Track, RefusesMalformedLists) {
  const struct {
    const char* text;
    int dims;
  } cases[] = {{"", 1},    {"0=1", 1}, {"0:1 0:2", 1}, {"1:1 0:2", 1}, {"0:1,2", 1}, {"0:1", 2},
               {"a:1", 1}, {"0:x", 1}, {"0:1,,2", 2},  {"0:inf", 1},   {"0:0x10", 1}};
  for (const auto& c : cases) {
    Track t;
    std::string error;
    EXPECT_FALSE(Track::Parse(c.text, c.dims, &t, &error)) << c.text;
    EXPECT_FALSE(error.empty());
  }
}

// Seconds by default or with 's', composition frames with 'f', kept apart
// until the rate turns frames into seconds.
TEST(Track, TimesAreSecondsUnlessGivenInFrames) {
  const struct {
    const char* text;
    bool ok;
    double time;
    bool in_frames;
  } cases[] = {
      {"24", true, 24, false},   {"1.5s", true, 1.5, false},  {"36f", true, 36, true},
      {"-2f", true, -2, true},   {"0.5f", true, 0.5, true},   {"f", false, 0, false},
      {"s", false, 0, false},    {"24F", false, 0, false},    {"24fs", false, 0, false},
      {"24 f", false, 0, false}, {"1e400f", false, 0, false},
  };
  for (const auto& c : cases) {
    Keyframe k;
    ASSERT_EQ(ParseKeyTime(c.text, &k), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(k.time, c.time) << c.text;
    EXPECT_EQ(k.in_frames, c.in_frames) << c.text;
    Keyframe back;
    // The text made from a key must read back to exactly the same time and unit.
    ASSERT_TRUE(ParseKeyTime(KeyTimeText(k), &back)) << KeyTimeText(k);
    EXPECT_EQ(back.time, k.time);
    EXPECT_EQ(back.in_frames, k.in_frames);
  }
  Track t;
  std::string error;
  // Mixed units are ordered only once they are seconds.
  ASSERT_TRUE(Track::Parse("0:0 48f:100 1:50", 1, &t, &error)) << error;
  // 48 frames of 1/24 s become 2 s, but the key keeps its place in the list: nothing is sorted, so
  // Of refuses the keys until the swap.
  std::vector<Keyframe> keys = KeysInSeconds(t.keys(), 1.0 / 24);
  EXPECT_DOUBLE_EQ(keys[1].time, 2);
  EXPECT_FALSE(keys[1].in_frames);
  EXPECT_FALSE(Track::Of(keys, &t, &error)) << "2 s before 1 s";
  std::swap(keys[1], keys[2]);
  ASSERT_TRUE(Track::Of(keys, &t, &error)) << error;
  EXPECT_DOUBLE_EQ(t.At(1.5), 75);
  // Two keys in the same unit can be compared without a rate, so Parse itself refuses the equal
  // times.
  EXPECT_FALSE(Track::Parse("0f:0 0f:1", 1, &t, &error));
  EXPECT_FALSE(Track::Parse("24x:1", 1, &t, &error));
  EXPECT_NE(error.find("frames, 36f"), std::string::npos) << error;
}

}  // namespace
}  // namespace vcli
