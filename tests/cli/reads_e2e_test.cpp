// How often the real command opens each file of a layer sequence, counted by
// the kernel (inotify) while it runs: a file is read once however far the
// effect's shutter reaches among the files.
#include <sys/inotify.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "tests/support/cli_run.h"

namespace vcli_test {
namespace {

// Opens of each file in `dir` while `run` runs, by file name. Closes are
// watched too: the kernel merges an event into the same one just before it,
// and a close parts two opens of a file one after the other.
template <typename Run>
std::map<std::string, int> OpensDuring(const fs::path& dir, Run run) {
  std::map<std::string, int> opens;
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd < 0) return opens;
  EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_OPEN | IN_CLOSE | IN_Q_OVERFLOW), 0)
      << std::strerror(errno);
  run();
  alignas(inotify_event) char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      EXPECT_FALSE(e->mask & IN_Q_OVERFLOW) << "events were lost";
      if ((e->mask & IN_OPEN) && e->len > 0) ++opens[e->name];
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  close(fd);
  return opens;
}

TEST_F(Velltrace, EachSequenceFileIsReadOnceWhateverTheShutter) {
  const int files = 24, w = 32, h = 18;
  const fs::path seq = work_ / "seq";
  fs::create_directories(seq);
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int f = 0; f < files; ++f) {
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 5 + f * 11);
    char name[32];
    std::snprintf(name, sizeof name, "f_%04d.png", f);
    ASSERT_TRUE(Save(seq / name, w, h, OIIO::TypeDesc::UINT8, px.data()));
  }
  auto opens = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"render",  "--layer-sequence", "seq/f_####.png",
                                     "--quiet", "--output",         "out/v_####.png"};
    args.insert(args.end(), extra.begin(), extra.end());
    Result r;
    const std::map<std::string, int> counted = OpensDuring(seq, [&] { r = Run(args); });
    EXPECT_EQ(r.status, 0) << r.err;
    return counted;
  };
  // Reading the headers alone: a frame that shows no file.
  const std::map<std::string, int> scan = opens({"--frames", "100"});
  // Each file read once on top, at the default shutter.
  const std::map<std::string, int> once = opens({});
  ASSERT_EQ(scan.size(), static_cast<size_t>(files));
  ASSERT_EQ(once.size(), static_cast<size_t>(files));
  const int read = once.begin()->second - scan.begin()->second;
  ASSERT_GT(read, 0);
  for (const auto& [name, count] : once) EXPECT_EQ(count, scan.at(name) + read) << name;

  const std::vector<std::vector<std::string>> shutters = {
      {"--samples", "8", "--shutter-angle", "2880"},
      {"--samples", "10", "--shutter-angle", "3600"},
      {"--samples", "8", "--shutter-angle", "2880", "--threads", "1"},
      {"--samples", "8", "--shutter-angle", "2880", "--layer-blend", "mix"},
      {"--samples", "8", "--shutter-angle", "3600", "--layer-fps", "36", "--layer-blend", "mix"},
      {"--samples", "16", "--override", "off", "--comp-shutter-angle", "720",
       "--comp-shutter-phase", "-360"},
  };
  for (const auto& extra : shutters) {
    std::string label;
    for (const std::string& a : extra) label += a + " ";
    SCOPED_TRACE(label);
    EXPECT_EQ(opens(extra), once);
  }
}

TEST_F(Velltrace, AOneFrameRenderOfALongSequenceReadsEachHeaderOnceOnAnyThreads) {
  const int files = 200, side = 8;
  const fs::path seq = work_ / "seq";
  fs::create_directories(seq);
  auto save = [&](int number, int width) {
    std::vector<uint8_t> px(static_cast<size_t>(width) * side * 4, static_cast<uint8_t>(number));
    char name[32];
    std::snprintf(name, sizeof name, "f_%04d.png", number);
    return Save(seq / name, width, side, OIIO::TypeDesc::UINT8, px.data());
  };
  for (int f = 0; f < files; ++f) ASSERT_TRUE(save(f, side));
  auto render = [&](const std::string& frame, const std::string& threads, Result* r) {
    return OpensDuring(seq, [&] {
      *r = Run({"render", "--layer-sequence", "seq/f_####.png", "--frames", frame, "--quiet",
                "--threads", threads, "--output", "out/v_####.png"});
    });
  };
  // A frame that shows no file: the headers alone, each read as often on
  // one thread as on several.
  Result r;
  const std::map<std::string, int> headers = render("1000", "1", &r);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(headers.size(), static_cast<size_t>(files));
  const int header = headers.at("f_0000.png");
  for (const auto& [name, count] : headers) EXPECT_EQ(count, header) << name;
  EXPECT_EQ(render("1000", "4", &r), headers);
  ASSERT_EQ(r.status, 0) << r.err;
  // One frame that shows a file: that file is read on top, no other, though
  // decoders on free threads would read ahead.
  for (const char* threads : {"1", "4"}) {
    std::map<std::string, int> shown = render("100", threads, &r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(shown.at("f_0100.png"), header) << threads;
    shown.erase("f_0100.png");
    for (const auto& [name, count] : shown) EXPECT_EQ(count, header) << name << " " << threads;
  }

  // Faults deep in the sequence: the first by number is the one told,
  // however the headers were shared out.
  const struct {
    const char* label;
    int broken, other_size;
    const char* says;
  } faults[] = {
      {"the other size first", 170, 150,
       "the sequence mixes sizes: seq/f_0150.png is 16x8, seq/f_0000.png is 8x8"},
      {"the broken file first", 150, 170, "seq/f_0150.png"},
  };
  for (const auto& c : faults) {
    ASSERT_TRUE(save(c.other_size, 2 * side));
    char broken[32];
    std::snprintf(broken, sizeof broken, "f_%04d.png", c.broken);
    { std::ofstream(seq / broken) << "not a picture"; }
    for (const char* threads : {"1", "4"}) {
      render("100", threads, &r);
      EXPECT_EQ(r.status, 2) << c.label << ", " << threads << ": " << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos)
          << c.label << ", " << threads << ": " << r.err;
      EXPECT_EQ(r.err.find(c.broken == 150 ? "mixes" : "f_0170"), std::string::npos) << r.err;
    }
    ASSERT_TRUE(save(c.broken, side) && save(c.other_size, side));
  }
}

}  // namespace
}  // namespace vcli_test
