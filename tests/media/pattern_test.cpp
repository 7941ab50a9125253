// File-name patterns: the frame fields they format and the names they match.
#include "media/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace vcli {
namespace {

struct GoodPattern {
  const char* text;
  int64_t frame;
  const char* name;
};

TEST(FramePattern, FormatsEveryKindOfFrameField) {
  const GoodPattern cases[] = {
      {"out/frame_####.png", 7, "out/frame_0007.png"},
      {"out/frame_####.png", 123456, "out/frame_123456.png"},  // wider than the field
      {"f_%04d.exr", 42, "f_0042.exr"},
      {"f_%d.tif", 42, "f_42.tif"},
      {"#.png", 3, "3.png"},
      {"take2/x_%06d.png", 5, "take2/x_000005.png"},
  };
  for (const GoodPattern& c : cases) {
    FramePattern p;
    std::string error;
    ASSERT_TRUE(FramePattern::Parse(c.text, &p, &error)) << c.text << ": " << error;
    EXPECT_EQ(p.Format(c.frame), c.name);
    int64_t back = -1;
    EXPECT_TRUE(p.Match(c.name, &back));
    EXPECT_EQ(back, c.frame);
  }
}

TEST(FramePattern, RefusesPatternsThatAreNotOneFrameField) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"out/frame.png", "no frame field"},      {"out/frame_%s.png", "not a frame field"},
      {"out/%n_####.png", "not a frame field"}, {"out/100%%_####.png", "not a frame field"},
      {"out/f_%4d.png", "not a frame field"},  // space padding is not ours
      {"out/f_%0d.png", "not a frame field"},   {"out/f_####_##.png", "more than one"},
      {"out/f_####_%04d.png", "more than one"}, {"out/take_##/f.png", "folder"},
      {"f_#############.png", "wider"},
  };
  for (const auto& c : cases) {
    FramePattern p;
    std::string error;
    EXPECT_FALSE(FramePattern::Parse(c.text, &p, &error)) << c.text;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.text << ": " << error;
  }
}

TEST(FramePattern, MatchesOnlyNamesItWouldWrite) {
  FramePattern p;
  std::string error;
  ASSERT_TRUE(FramePattern::Parse("src/s_####.png", &p, &error));
  int64_t n = 0;
  EXPECT_FALSE(p.Match("src/s_007.png", &n));    // too few digits
  EXPECT_FALSE(p.Match("src/s_00007.png", &n));  // a stray leading zero
  EXPECT_FALSE(p.Match("src/s_0007.png.bak", &n));
  EXPECT_FALSE(p.Match("src/s_00a7.png", &n));
  EXPECT_TRUE(p.Match("src/s_10000.png", &n));
  EXPECT_EQ(n, 10000);
  EXPECT_EQ(p.WithSuffixBeforeExtension("_without").Format(3), "src/s_0003_without.png");
}

}  // namespace
}  // namespace vcli
