// The progress line: it fits the terminal, shortened and never wrapped, and
// says frames done, the current frame's samples, speed and time left.
#include "cli/render/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace vcli {
namespace {

ProgressView Midway() {
  ProgressView v;
  v.frames = 24000;
  v.done = 12345;
  v.frame_number = 101234;
  v.samples = 255;
  v.samples_done = 127;
  v.elapsed = 4000;
  return v;
}

TEST(ProgressLine, NeverReachesTheLastColumn) {
  for (int width = 0; width <= 200; ++width) {
    const std::string line = ProgressLine(Midway(), width);
    ASSERT_LE(static_cast<int>(line.size()), std::max(0, width - 1)) << width << ": " << line;
    ASSERT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST(ProgressLine, SaysFramesSamplesSpeedAndTimeLeft) {
  const std::string full = ProgressLine(Midway(), 120);
  for (const char* part :
       {"[", "12345/24000 frames", "frame 101234 sample 127/255", "3.1 frames/s", "1:02:56 left"}) {
    EXPECT_NE(full.find(part), std::string::npos) << part << " in " << full;
  }
  // Narrower, the least useful parts go first; the count of frames stays.
  const std::string narrow = ProgressLine(Midway(), 40);
  EXPECT_NE(narrow.find("12345/24000 frames"), std::string::npos) << narrow;
  EXPECT_EQ(narrow.find("frames/s"), std::string::npos) << narrow;
  ProgressView slow = Midway();
  slow.done = 2;
  slow.samples_done = 0;
  slow.elapsed = 50;
  EXPECT_NE(ProgressLine(slow, 120).find("25.0 s/frame"), std::string::npos)
      << ProgressLine(slow, 120);
}

}  // namespace
}  // namespace vcli
