// The render as one step of a pipeline: oiiotool's frame lists, a single
// frame written to a still, progress a farm's log and a script can read.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/cli_run.h"

namespace {

using namespace vcli_test;
namespace fs = std::filesystem;

// ---- Frame lists ------------------------------------------------------------------

TEST_F(Velltrace, AFrameListRendersItsFramesOnly) {
  const Result r = Run({"render", "--size", "32x18", "--samples", "1", "--frames", "3-1x1,7",
                        "--contact-sheet", "sheet.png", "--output", "o/f_####.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("rendered 4 frames"), std::string::npos) << r.err;
  const std::set<std::string> expected = {"o/f_0001.png", "o/f_0002.png", "o/f_0003.png",
                                          "o/f_0007.png", "sheet.png"};
  EXPECT_EQ(Files(work_), expected);
  // Four frames on the sheet: the four rendered, none of 4-6.
  EXPECT_EQ(Load(work_ / "sheet.png").width, 20 + 4 * (32 + 20));
  // Negative frames are host times too, written as %04d writes them.
  ASSERT_EQ(Run({"render", "--size", "32x18", "--samples", "1", "--frames", "-2--1", "--output",
                 "n/f_####.png"})
                .status,
            0);
  EXPECT_TRUE(fs::exists(work_ / "n/f_-002.png"));
  EXPECT_TRUE(fs::exists(work_ / "n/f_-001.png"));
}

TEST_F(Velltrace, ChecksBeforeTheRenderLookAtTheListedFramesOnly) {
  // The sheet may take the name of a frame the list skips, not of one it renders.
  Result r = Run({"render", "--size", "32x18", "--samples", "1", "--frames", "0-6x2", "--output",
                  "o/f_####.png", "--contact-sheet", "o/f_0003.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(work_ / "o/f_0003.png"));
  EXPECT_FALSE(fs::exists(work_ / "o/f_0001.png"));
  r = Run({"render", "--size", "32x18", "--samples", "1", "--frames", "0-6x2", "--output",
           "p/f_####.png", "--contact-sheet", "p/f_0004.png"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("--contact-sheet: p/f_0004.png is a file of --output"), std::string::npos)
      << r.err;
}

TEST_F(Velltrace, OneFrameMayBeWrittenToAStill) {
  const Result r = Run({"render", "--size", "32x18", "--samples", "1", "--frames", "5", "--compare",
                        "--output", "shot/still.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::set<std::string> expected = {"shot/still.png", "shot/still_without.png"};
  EXPECT_EQ(Files(work_), expected);
  EXPECT_NE(r.err.find("rendered 1 frame"), std::string::npos) << r.err;
  const Result two = Run({"render", "--size", "32x18", "--frames", "5-6", "--output", "s.png"});
  EXPECT_EQ(two.status, 2);
  EXPECT_NE(two.err.find("--output: \"s.png\" has no frame field"), std::string::npos) << two.err;
}

}  // namespace
