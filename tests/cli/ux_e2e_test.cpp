// The command line as its users meet it: help that shows every default,
// --version, a did-you-mean for slips, counts said right, a progress line
// that fits an 80-column terminal, and a word when a file clips HDR values.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cli_run.h"

namespace {

using namespace vcli_test;
namespace fs = std::filesystem;

// Runs the velltrace command through the test fixture and judges it by what a user gets back: exit
// status, standard output and standard error. The tests hold the help text against the defaults
// that info --json reports, look for the suggested name after a misspelling, and measure the
// progress line as a terminal would show it. Two text helpers serve them, one counting matches and
// one picking out a flag's help line.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character on, so overlapping matches count too: "aaa" holds "aa" twice.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The line of `help` that describes `flag`.
std::string HelpOf(const std::string& help, const std::string& flag) {
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line)) {
    // The space after the flag keeps a name from matching a longer one that begins with it, as
    // --layer would --layer-image.
    if (line.rfind("  " + flag + " ", 0) == 0) return line;
  }
  // An empty line holds none of the texts looked for, so a flag missing from the help fails its
  // check.
  return "";
}

TEST_F(Velltrace, HelpShowsEveryDefaultAsTheEffectRegistersThem) {
  setenv("COLUMNS", "400", 1);  // one line per flag
  const Result help = Run({"render", "--help"});
  // Cleared before the first ASSERT, which returns from the test when it fails and would leave the
  // width set for later tests.
  unsetenv("COLUMNS");
  ASSERT_EQ(help.status, 0);
  std::istringstream lines(help.out);
  std::string line;
  int flags = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("  --", 0) != 0) continue;
    ++flags;
    // Every flag but those that only name an input says what it is without.
    if (line.rfind("  --scene ", 0) == 0 || line.rfind("  --layer-sequence ", 0) == 0) continue;
    EXPECT_NE(line.find("default"), std::string::npos) << line;
  }
  // Without a floor on the count, help that listed no flags would pass the loop above unchecked.
  EXPECT_GT(flags, 25);
  EXPECT_NE(HelpOf(help.out, "--comp-shutter-angle").find("only with --override off"),
            std::string::npos);
  // Controls are picked by position below: 0 is samples, 1 override, 2 shutter angle and 3 native
  // blur. A change in the order they are registered breaks these lookups.
  const nlohmann::json controls = nlohmann::json::parse(Run({"info", "--json"}).out)["controls"];
  const int samples = controls[0]["default"];
  EXPECT_NE(HelpOf(help.out, "--samples").find("(default " + std::to_string(samples) + ")"),
            std::string::npos);
  EXPECT_NE(HelpOf(help.out, "--override")
                .find(controls[1]["default"] == 1 ? "(default on)" : "(default off)"),
            std::string::npos);
  const int angle = controls[2]["default"];
  EXPECT_NE(HelpOf(help.out, "--shutter-angle").find("(default " + std::to_string(angle) + ")"),
            std::string::npos);
  const int native = controls[3]["default"];
  // The default counts choices from 1 while the JSON array counts from 0, so a default of 2 reads
  // choices[1].
  const std::string choice = controls[3]["choices"][native - 1];
  EXPECT_NE(
      HelpOf(help.out, "--native-blur").find(choice == "On" ? "(default on)" : "(default off)"),
      std::string::npos);
}

TEST_F(Velltrace, VersionAndSlipsAreAnswered) {
  Result r = Run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "velltrace 1.9.0\n");
  // A misspelled key in a scene file must get the same kind of suggestion as a misspelled flag.
  std::ofstream(work_ / "slip.json") << R"({"smaples": 4})";
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"rendr"}, "unknown subcommand \"rendr\" (did you mean \"render\"?)"},
      {{"render", "--sampels", "4"}, "unknown flag --sampels (did you mean --samples?)"},
      {{"render", "--no-clober"}, "unknown flag --no-clober (did you mean --no-clobber?)"},
      {{"info", "--jsn"}, "unknown flag --jsn (did you mean --json?)"},
      {{"render", "--scene", "slip.json"}, "unknown key \"smaples\" (did you mean \"samples\"?)"},
      {{"render", "--frames", "1", "--frames", "2"}, "--frames: given 2 times; give it once"},
  };
  for (const auto& c : cases) {
    r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(Velltrace, OneFrameAndOneSampleAreSaidInTheSingular) {
  const Result r = Run({"render", "--size", "32x18", "--frames", "0", "--samples", "1", "--output",
                        "o/f_####.png", "--working-space", "none"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The bracket after each noun matters: "1 frame (" and "1 sample)" cannot match the plurals.
  EXPECT_NE(r.err.find("rendered 1 frame (32x18, 8-bit, 1 sample)"), std::string::npos) << r.err;
}

TEST_F(Velltrace, ProgressFitsAnEightyColumnTerminal) {
  const Result r = RunOnTerminal({"render", "--size", "320x180", "--frames", "0-11", "--samples",
                                  "64", "--output", "o/f_####.png"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string all = r.out;
  // Each redraw starts at "\r" and clears the rest of the line.
  for (size_t at = all.find("\033[K"); at != std::string::npos; at = all.find("\033[K")) {
    // The clear-line code is three bytes, ESC [ K, that take no room on screen; left in, they
    // would inflate the widths measured below.
    all.erase(at, 3);
  }
  int lines = 0;
  std::istringstream parts(all);
  std::string part;
  // A redraw returns to the start of the line without a newline, so splitting at "\r" first gives
  // each state of the line on its own.
  while (std::getline(parts, part, '\r')) {
    std::istringstream rows(part);
    std::string row;
    while (std::getline(rows, row, '\n')) {
      if (row.find("/12 frames") == std::string::npos) continue;  // a message, not progress
      EXPECT_LT(row.size(), 80u) << row;
      ++lines;
    }
  }
  // More than one line shows that progress was redrawn, and that the width check above really ran.
  EXPECT_GT(lines, 1);
  EXPECT_NE(all.find(" sample "), std::string::npos) << all;
  EXPECT_NE(all.find(" left"), std::string::npos) << all;
  // Either unit will do, since the one shown may depend on how fast the machine renders.
  EXPECT_TRUE(all.find("frames/s") != std::string::npos || all.find("s/frame") != std::string::npos)
      << all;
}

TEST_F(Velltrace, AnIntegerFileOfAFloatRenderSaysOnceThatItClips) {
  // Opaque, and brighter than white.
  std::vector<float> px(8 * 8 * 4);
  // Every fourth value is alpha and stays at 1; the colours at 4 are well outside 0 to 1.
  for (size_t i = 0; i < px.size(); ++i) px[i] = i % 4 == 3 ? 1.0f : 4.0f;
  ASSERT_TRUE(Save(work_ / "hdr.exr", 8, 8, OIIO::TypeDesc::FLOAT, px.data()));
  // The list ends with --output, so each copy below need only append its file name.
  const std::vector<std::string> base = {"render", "--layer-image", "hdr.exr", "--depth",
                                         "32",     "--frames",      "0-2",     "--samples",
                                         "2",      "--output"};
  std::vector<std::string> png = base, exr = base;
  png.push_back("o/f_####.png");
  exr.push_back("o/f_####.exr");
  Result r = Run(png);
  ASSERT_EQ(r.status, 0) << r.err;
  // Three frames clip, yet the message must come once for the whole render, not once a frame.
  EXPECT_EQ(Occurrences(r.err, "outside 0 to 1, which the 16-bit png files clip"), 1u) << r.err;
  r = Run(exr);
  ASSERT_EQ(r.status, 0) << r.err;
  // EXR files hold values above 1, so the same render has nothing to warn of.
  EXPECT_EQ(r.err.find("clip"), std::string::npos) << r.err;
}

}  // namespace
