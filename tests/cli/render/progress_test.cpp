// The progress line: it fits the terminal, shortened and never wrapped, and
// says frames done, the current frame's samples, speed and time left.
#include "cli/render/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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

// The bar of a terminal `width` wide keeps its width while the text beside it
// grows and shrinks.
TEST(ProgressLine, TheBarKeepsOneWidthForATerminal) {
  for (int width : {40, 60, 80, 120, 200}) {
    size_t bar = std::string::npos;
    for (int64_t done = 0; done <= 48; ++done) {
      for (int32_t samples_done : {0, 7, 63}) {
        for (double elapsed : {0.0, 0.5, 9.7, 4000.0}) {
          ProgressView v;
          v.frames = 48;
          v.done = done;
          v.frame_number = 1000 + done;
          v.samples = 64;
          v.samples_done = samples_done;
          v.elapsed = elapsed;
          const std::string line = ProgressLine(v, width);
          ASSERT_EQ(line[0], '[') << width << ": " << line;
          if (bar == std::string::npos) bar = line.find(']');
          ASSERT_EQ(line.find(']'), bar) << width << ": " << line;
        }
      }
    }
  }
}

// What a Progress wrote to a file, read back.
std::string Written(std::FILE* f) {
  std::string text;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  return text;
}

// An effect that runs three passes a frame, each reporting from 0 again:
// the bar only fills.
TEST(Progress, TheBarOnlyFills) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  double now = 0;
  {
    Progress p(4, 64, Reporting{}, ProgressSink{out, true, 80, [&now] { return now += 1; }});
    for (int64_t f = 0; f < 4; ++f) {
      p.BeginFrame(f, f);
      for (int pass = 0; pass < 3; ++pass) {
        for (int32_t rows = 0; rows <= 100; rows += 25) p.Pass(rows, 100);
      }
      p.EndFrame();
    }
  }
  const std::string text = Written(out);
  std::fclose(out);
  int last = -1, draws = 0;
  for (size_t at = text.find("\r["); at != std::string::npos; at = text.find("\r[", at + 1)) {
    const size_t end = text.find(']', at);
    const std::string bar = text.substr(at + 2, end - at - 2);
    EXPECT_EQ(bar.size(), 15u) << bar;
    const int filled = static_cast<int>(
        bar.find_first_not_of('#') == std::string::npos ? bar.size() : bar.find_first_not_of('#'));
    EXPECT_GE(filled, last) << text;
    last = filled;
    ++draws;
  }
  EXPECT_GT(draws, 20);
  EXPECT_EQ(last, 15);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "no plain lines on a terminal";
}

// Off a terminal: a plain line when a frame is done, at most one every few
// seconds; none with --quiet.
TEST(Progress, OffATerminalALogGetsPlainLines) {
  const struct {
    double frame_seconds;
    bool quiet;
    size_t lines;
  } cases[] = {
      {1, false, 4},     // 20 frames of 1 s: at 1, 6, 11 and 16 s
      {10, false, 20},   // a line a frame
      {0.01, false, 1},  // all in a fifth of a second: the first frame's
      {10, true, 0},
  };
  for (const auto& c : cases) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    double now = 0;
    {
      Reporting r;
      r.quiet = c.quiet;
      Progress p(20, 8, r, ProgressSink{out, false, 80, [&now] { return now; }});
      for (int64_t f = 0; f < 20; ++f) {
        p.BeginFrame(f, 100 + f);
        p.Pass(50, 100);
        now += c.frame_seconds;
        p.EndFrame();
      }
    }
    const std::string text = Written(out);
    std::fclose(out);
    size_t lines = 0;
    for (char ch : text) lines += ch == '\n';
    EXPECT_EQ(lines, c.lines) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    if (c.lines == 20) {
      EXPECT_NE(text.find("velltrace: 1/20 frames, frame 100 in 10.0 s, 10.0 s/frame, 3:10 left"),
                std::string::npos)
          << text;
    }
  }
}

}  // namespace
}  // namespace vcli
