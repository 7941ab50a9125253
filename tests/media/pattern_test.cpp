// File-name patterns: the frame fields they format and the names they match.
#include "media/pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vcli {
namespace {

// Each row is checked in both directions: Format(frame) must give name, and Match(name) must give
// frame back.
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
      {"shot.@@@@.png", 7, "shot.0007.png"},  // one digit a mark
      {"shot.@.png", 7, "shot.7.png"},
      {"logo@2x_####.png", 7, "logo@2x_0007.png"},  // '@' is a field only alone
      {"shot.####.png", -1, "shot.-001.png"},       // the sign inside the width, as "%04d"
      {"shot.%04d.png", -12, "shot.-012.png"},
      {"shot.#.png", -3, "shot.-3.png"},
      {"shot.1001-1012#.exr", 1005, "shot.1005.exr"},  // oiiotool: '#' is four digits
      {"shot.1-12@@@.exr", 5, "shot.005.exr"},
      {"shot.-5--1#.exr", -2, "shot.-002.exr"},
  };
  // The row's text goes into every failure message, because one loop runs all the rows and the
  // line number alone would not tell them apart.
  for (const GoodPattern& c : cases) {
    FramePattern p;
    std::string error;
    ASSERT_TRUE(FramePattern::Parse(c.text, &p, &error)) << c.text << ": " << error;
    EXPECT_EQ(p.Format(c.frame), c.name);
    // Starting at -1 exposes a Match that returns true without storing a frame, in every row
    // except the one whose frame is -1.
    int64_t back = -1;
    EXPECT_TRUE(p.Match(c.name, &back));
    EXPECT_EQ(back, c.frame);
  }
}

TEST(FramePattern, RefusesPatternsThatAreNotOneFrameField) {
  const struct {
    const char* text;
    // A fragment of the message, not the whole of it: the wording around it may change, but the
    // fragment has to stay.
    const char* why;
  } cases[] = {
      {"out/frame.png", "no frame field"},
      {"out/frame_%s.png", "not a frame field"},
      {"out/%n_####.png", "not a frame field"},
      {"out/100%%_####.png", "not a frame field"},
      {"out/f_%4d.png", "not a frame field"},  // space padding is not ours
      {"out/f_%0d.png", "not a frame field"},
      {"out/f_####_##.png", "more than one"},
      {"out/f_####_%04d.png", "more than one"},
      {"out/take_##/f.png", "folder"},
      {"f_#############.png", "wider"},
      {"f_@@_@@.png", "more than one"},
      {"f.12-3#.png", "backwards"},
      {"f.1-9####.png", "wider"},  // sixteen digits
  };
  for (const auto& c : cases) {
    FramePattern p;
    std::string error;
    EXPECT_FALSE(FramePattern::Parse(c.text, &p, &error)) << c.text;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.text << ": " << error;
  }
}

// A name matches only if Format would produce exactly that text for some frame, so reading and
// writing never disagree about a file.
TEST(FramePattern, MatchesOnlyNamesItWouldWrite) {
  FramePattern p;
  std::string error;
  ASSERT_TRUE(FramePattern::Parse("src/s_####.png", &p, &error));
  int64_t n = 0;
  EXPECT_FALSE(p.Match("src/s_007.png", &n));    // too few digits
  EXPECT_FALSE(p.Match("src/s_00007.png", &n));  // a stray leading zero
  EXPECT_FALSE(p.Match("src/s_0007.png.bak", &n));
  EXPECT_FALSE(p.Match("src/s_00a7.png", &n));
  // Five digits pass in a four-digit field because 10000 does not fit in four. 00007 fails above
  // because frame 7 is written 0007.
  EXPECT_TRUE(p.Match("src/s_10000.png", &n));
  EXPECT_EQ(n, 10000);
  // The suffix lands after the field and before the extension. The result is a separate pattern,
  // as p goes on matching the plain names below.
  EXPECT_EQ(p.WithSuffixBeforeExtension("_without").Format(3), "src/s_0003_without.png");
  EXPECT_FALSE(p.Match("src/s_-000.png", &n));  // no negative zero
  EXPECT_FALSE(p.Match("src/s_-.png", &n));
  // The sign takes one of the four places, which leaves three digits: -1 is written -001.
  EXPECT_TRUE(p.Match("src/s_-001.png", &n));
  EXPECT_EQ(n, -1);
}

TEST(FramePattern, ASequenceSpecNamesItsFrames) {
  FramePattern p;
  std::string error;
  ASSERT_TRUE(FramePattern::Parse("plates/sh010.1001-1012#.exr", &p, &error)) << error;
  EXPECT_TRUE(p.has_range());
  EXPECT_EQ(p.range_first(), 1001);
  EXPECT_EQ(p.range_last(), 1012);
  // The prefix stops before the range, so 1001-1012 belongs to the field and not to the name.
  EXPECT_EQ(p.prefix(), "plates/sh010.");
  // The last frame of the range is included: 1012 is covered and 1013 is not.
  EXPECT_TRUE(p.Covers(1012));
  EXPECT_FALSE(p.Covers(1013));
  // Digits before a field without a dash are part of the name, as before.
  ASSERT_TRUE(FramePattern::Parse("take2_####.png", &p, &error));
  // p still held the range 1001 to 1012 from the first Parse, so this also checks that parsing
  // again clears it.
  EXPECT_FALSE(p.has_range());
  EXPECT_EQ(p.Format(1), "take2_0001.png");
  // Without a range no frame is ruled out here, not even a negative one.
  EXPECT_TRUE(p.Covers(-5));
}

TEST(FramePattern, NamesTheSequenceMostLikelyMeant) {
  FramePattern asked;
  std::string error;
  ASSERT_TRUE(FramePattern::Parse("in/shot_####.png", &asked, &error));
  // The shot files differ from the pattern asked for only in the separator, a dot for an
  // underscore. The other two are there to be passed over.
  const std::vector<std::string> present = {"in/shot.0001.png", "in/shot.0002.png",
                                            "in/shot.-001.png", "in/notes.txt", "in/other_v2.exr"};
  EXPECT_EQ(SimilarPattern(asked, present), "in/shot.####.png");
  ASSERT_TRUE(FramePattern::Parse("in/zzzz_%d.tif", &asked, &error));
  // With nothing close to zzzz the answer is an empty string, not the least bad candidate.
  EXPECT_EQ(SimilarPattern(asked, present), "");
}

}  // namespace
}  // namespace vcli
