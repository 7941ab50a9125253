// Keyframe tracks: parsing, interpolation and holding at the ends.
#include "layers/keyframes.h"

#include <gtest/gtest.h>

#include <string>

namespace vcli {
namespace {

TEST(Track, InterpolatesLinearlyAndHoldsAtBothEnds) {
  Track t;
  std::string error;
  ASSERT_TRUE(Track::Parse("0:100,50  1:300,50;2.5:300,200", 2, &t, &error)) << error;
  EXPECT_DOUBLE_EQ(t.At(-1, 0), 100);
  EXPECT_DOUBLE_EQ(t.At(0.25, 0), 150);
  EXPECT_DOUBLE_EQ(t.At(1, 0), 300);
  EXPECT_DOUBLE_EQ(t.At(1.75, 1), 125);
  EXPECT_DOUBLE_EQ(t.At(9, 1), 200);
  Track one;
  ASSERT_TRUE(Track::Parse("0.5:90", 1, &one, &error));
  EXPECT_DOUBLE_EQ(one.At(0), 90);
  EXPECT_DOUBLE_EQ(one.At(3), 90);
}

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

}  // namespace
}  // namespace vcli
