// Frame lists in oiiotool's grammar.
#include "media/frame_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vcli {
namespace {

using Frames = std::vector<int64_t>;

TEST(FrameList, ReadsEveryFormOfTheGrammar) {
  // After a range, x3 takes every third frame from the first, and y3 takes the ones x3 would leave
  // out. A range may run downwards. In "-3--1" the first and last minus are signs and the middle
  // one joins the range.
  const struct {
    const char* text;
    Frames frames;
  } cases[] = {
      {"7", {7}},
      {"1001-1004", {1001, 1002, 1003, 1004}},
      {"1-10x3", {1, 4, 7, 10}},
      {"1-10y3", {2, 3, 5, 6, 8, 9}},
      {"1-6x2", {1, 3, 5}},
      {"4-1", {4, 3, 2, 1}},
      {"-3--1", {-3, -2, -1}},
      {"-1-1", {-1, 0, 1}},
      {"1001,1005,1010-1012", {1001, 1005, 1010, 1011, 1012}},
      {"5-5", {5}},
  };
  for (const auto& c : cases) {
    Frames frames;
    std::string error;
    ASSERT_TRUE(ParseFrameList(c.text, -100, 2000, &frames, &error)) << c.text << ": " << error;
    EXPECT_EQ(frames, c.frames) << c.text;
  }
}

TEST(FrameList, RefusesWhatIsNotAFrameList) {
  // A number too large for 64 bits counts as no frame at all, not as one outside the limits.
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "is not a frame"},
      {"1-", "is not a frame"},
      {"1-10x0", "is not a frame"},
      {"1-10x-2", "is not a frame"},
      {"1,,2", "is not a frame"},
      {"a-b", "is not a frame"},
      {"1-10z2", "is not a frame"},
      {" 1-2", "is not a frame"},
      {"1-3000", "outside -100 to 2000"},
      {"-101", "outside"},
      {"99999999999999999999", "is not a frame"},
  };
  for (const auto& c : cases) {
    Frames frames;
    std::string error;
    EXPECT_FALSE(ParseFrameList(c.text, -100, 2000, &frames, &error)) << c.text;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.text << ": " << error;
  }
  // A slip that would name billions of frames is refused before any is listed.
  Frames frames;
  std::string error;
  // The last argument caps how many frames a list may name. The upper limit here is INT64_MAX, so
  // only that cap can refuse the range.
  EXPECT_FALSE(ParseFrameList("0-2000000000", 0, INT64_MAX, &frames, &error, 1000));
  EXPECT_NE(error.find("more than 1000"), std::string::npos) << error;
  // The cap holds for the whole list: each range names 601 frames, within the cap alone, but
  // together they make 1202. Repeated frames count again.
  EXPECT_FALSE(ParseFrameList("0-600,0-600", 0, 1000, &frames, &error, 1000));
}

TEST(FrameList, WritesRunsAndCutsLongLists) {
  EXPECT_EQ(FrameListText({3, 7, 8, 9, 12}), "3, 7-9, 12");
  EXPECT_EQ(FrameListText({}), "");
  // The second argument limits how much is written; what is left is given as a count, here 2 of
  // the 4 frames.
  EXPECT_EQ(FrameListText({1, 3, 5, 7}, 2), "1, 3 and 2 more");
}

}  // namespace
}  // namespace vcli
