// The render as one step of a pipeline: oiiotool's frame lists, a single
// frame written to a still, progress a farm's log and a script can read.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options.h"
#include "tests/support/cli_run.h"

namespace {

using namespace vcli_test;
namespace fs = std::filesystem;
using nlohmann::json;

// The example objects of --progress in `velltrace render --help`, by event.
std::map<std::string, json> DocumentedEvents(const std::string& help) {
  const size_t flag = help.find("  --progress ");
  const size_t next = help.find("\n  -", flag + 1);
  std::string text = help.substr(flag, next - flag);
  std::map<std::string, json> events;
  for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open)) {
    const size_t close = text.find('}', open);
    const json event = json::parse(text.substr(open, close + 1 - open));
    events[event.at("event")] = event;
    open = close;
  }
  return events;
}

std::set<std::string> Keys(const json& object) {
  std::set<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  return keys;
}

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

// ---- Units and defaults the help states ------------------------------------------

TEST_F(Velltrace, HelpSaysWhatKeyframeTimesAndThreadsZeroMean) {
  setenv("COLUMNS", "400", 1);  // one line per flag
  const Result help = Run({"render", "--help"});
  unsetenv("COLUMNS");
  ASSERT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("with T in seconds (1.5 or 1.5s, the default) or composition frames "
                          "(36f)"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("0 is the CPU budget"), std::string::npos) << help.out;
  // A key at frame 12 of 24 fps is half a second in: the same frames as "0.5".
  const std::vector<std::string> common = {"render", "--layer-image", "card.png", "--size",
                                           "32x18",  "--frames",      "0-12x6",   "--samples",
                                           "1",      "--rotation"};
  std::vector<float> px(8 * 8 * 4, 1.0f);
  ASSERT_TRUE(Save(work_ / "card.png", 8, 8, OIIO::TypeDesc::FLOAT, px.data()));
  std::vector<std::string> frames = common, seconds = common;
  frames.insert(frames.end(), {"0:0 12f:90", "--output", "f/f_####.png"});
  seconds.insert(seconds.end(), {"0:0 0.5:90", "--output", "s/f_####.png"});
  ASSERT_EQ(Run(frames).status, 0);
  ASSERT_EQ(Run(seconds).status, 0);
  for (const char* f : {"f_0000.png", "f_0006.png", "f_0012.png"}) {
    EXPECT_EQ(Load(work_ / "f" / f).f, Load(work_ / "s" / f).f) << f;
  }
  EXPECT_NE(Load(work_ / "f/f_0000.png").f, Load(work_ / "f/f_0006.png").f);
}

// ---- Progress -----------------------------------------------------------------------

// Every event has the keys and types the help shows; frames come once their
// files are whole, warnings as they are said, the end last.
TEST_F(Velltrace, JsonProgressIsTheSchemaTheHelpDocuments) {
  setenv("COLUMNS", "70", 1);  // the help wrapped, as a narrow terminal shows it
  const Result help = Run({"render", "--help"});
  unsetenv("COLUMNS");
  ASSERT_EQ(help.status, 0);
  const std::map<std::string, json> documented = DocumentedEvents(help.out);
  ASSERT_EQ(documented.size(), 4u) << help.out;
  // Brighter than white: the 16-bit PNG files clip it, which is a warning.
  std::vector<float> px(8 * 8 * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = i % 4 == 3 ? 1.0f : 4.0f;
  ASSERT_TRUE(Save(work_ / "hdr.exr", 8, 8, OIIO::TypeDesc::FLOAT, px.data()));
  const Result r = Run({"render", "--layer-image", "hdr.exr", "--depth", "32", "--size", "32x18",
                        "--frames", "4-2x1,9", "--samples", "2", "--compare", "--progress", "json",
                        "--output", "o/f_####.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<json> events;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
  ASSERT_GE(events.size(), 6u) << r.out;
  std::multiset<int64_t> frames;
  int warnings = 0;
  for (const json& e : events) {
    const json& doc = documented.at(e.at("event"));
    EXPECT_EQ(Keys(e), Keys(doc)) << e;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      EXPECT_EQ(e.at(it.key()).type_name(), std::string(it.value().type_name()))
          << it.key() << " in " << e;
    }
    if (e["event"] == "warning") ++warnings;
    if (e["event"] != "frame") continue;
    frames.insert(e["frame"].get<int64_t>());
    uintmax_t bytes = 0;
    for (const std::string f : e["files"]) bytes += fs::file_size(work_ / f);
    EXPECT_EQ(e["bytes"].get<uintmax_t>(), bytes) << e;
    EXPECT_EQ(e["files"].size(), 2u) << e;
  }
  EXPECT_EQ(events.front()["event"], "start");
  EXPECT_EQ(events.front()["frames"], 4);
  EXPECT_EQ(events.front()["first"], 2);
  EXPECT_EQ(events.front()["last"], 9);
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(frames, (std::multiset<int64_t>{2, 3, 4, 9}));
  const json& end = events.back();
  EXPECT_EQ(end["event"], "end");
  EXPECT_EQ(end["frames"], 4);
  EXPECT_EQ(end["exit"], 0);
  // --quiet quiets stderr, not the events a script asked for.
  const Result quiet =
      Run({"render", "--layer-image", "hdr.exr", "--depth", "32", "--size", "32x18", "--frames",
           "0", "--samples", "1", "--quiet", "--progress", "json", "--output", "q/f_####.png"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_NE(quiet.out.find(R"({"event":"warning","message":"frame 0 holds values outside 0 to 1)"),
            std::string::npos)
      << quiet.out;
  // Kept files are frames too, said to be skipped.
  const Result again = Run({"render", "--size", "32x18", "--frames", "2", "--no-clobber",
                            "--progress", "json", "--output", "o/f_####.png"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(R"("skipped":true)"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find(R"("event":"end","exit":0,"frames":0,"seconds")"), std::string::npos)
      << again.out;
}

// A farm's log, stderr a file: a plain line as frames finish, not only the
// summary at the end. -v says what the stages decided.
TEST_F(Velltrace, OffATerminalFramesAreLoggedAsTheyFinish) {
  const Result r = Run({"render", "--size", "32x18", "--frames", "7-9", "--samples", "1", "-v",
                        "--output", "o/f_####.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("velltrace: 1/3 frames, frame 7 in "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  for (const char* said : {"velltrace: layer: the test card",
                           "velltrace: composition: 32x18 at 24 fps, 3 frames (7-9)",
                           "velltrace: render: 16-bit worlds, 1 sample, ",
                           "velltrace: colour: sRGB to the working space lin_rec709, then sRGB"}) {
    EXPECT_NE(r.err.find(said), std::string::npos) << said << " in " << r.err;
  }
  const Result quiet = Run({"render", "--size", "32x18", "--frames", "7-9", "--samples", "1",
                            "--quiet", "--output", "q/f_####.png"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

// On a terminal the bar keeps its width and only fills, though the effect
// reports each of its passes from nothing.
TEST_F(Velltrace, OnATerminalTheBarKeepsItsWidthAndOnlyFills) {
  const Result r = RunOnTerminal({"render", "--size", "320x180", "--frames", "0-11", "--samples",
                                  "64", "--output", "o/f_####.png"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string& all = r.out;
  std::set<size_t> widths;
  size_t last = 0, bars = 0;
  for (size_t at = all.find("\r["); at != std::string::npos; at = all.find("\r[", at + 1)) {
    const std::string bar = all.substr(at + 2, all.find(']', at) - at - 2);
    widths.insert(bar.size());
    const size_t filled = bar.find('-') == std::string::npos ? bar.size() : bar.find('-');
    EXPECT_GE(filled, last) << bar;
    last = filled;
    ++bars;
  }
  EXPECT_GT(bars, 2u) << all;
  EXPECT_EQ(widths.size(), 1u) << all;
}

// ---- The manual page and completions ----------------------------------------------

// What bash completes for `line` (its last word the one being typed).
std::set<std::string> BashCompletes(const fs::path& dir, const std::string& line) {
  const fs::path script = dir / "complete.sh", out = dir / "completion.txt";
  std::ofstream(script) << "source '" << (fs::path(VELLTRACE_DOCS_DIR) / "velltrace.bash").string()
                        << "'\nCOMP_WORDS=(" << line << ")\n"
                        << "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_velltrace\n"
                        << "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  const std::string command =
      "cd '" + dir.string() + "' && bash '" + script.string() + "' > '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::set<std::string> words;
  std::istringstream lines(Slurp(out));
  for (std::string w; std::getline(lines, w);) {
    if (!w.empty()) words.insert(w);
  }
  return words;
}

// Every option of the table is in the manual page and both completions,
// with its values where it takes a few words.
TEST_F(Velltrace, TheManualPageAndCompletionsComeFromTheOptionTable) {
  const fs::path docs(VELLTRACE_DOCS_DIR);
  const std::string man = Slurp(docs / "velltrace.1"), zsh = Slurp(docs / "_velltrace");
  const std::set<std::string> flags = BashCompletes(work_, "velltrace render --");
  for (const vcli::OptionSpec& o : vcli::RenderOptions()) {
    std::string roff = std::string("\\-\\-") + o.name;
    for (size_t at = roff.find('-', 4); at != std::string::npos; at = roff.find('-', at + 2)) {
      roff.insert(at, "\\");
    }
    EXPECT_TRUE(man.find(".B " + roff) != std::string::npos ||
                man.find(", " + roff) != std::string::npos)
        << o.name;
    EXPECT_NE(zsh.find(std::string("'--") + o.name), std::string::npos) << o.name;
    EXPECT_EQ(flags.count(std::string("--") + o.name), 1u) << o.name;
  }
  EXPECT_EQ(flags.count("--scene"), 1u);
  const struct {
    const char* line;
    std::set<std::string> words;
  } cases[] = {
      {"velltrace ren", {"render"}},
      {"velltrace render --progress ''", {"auto", "plain", "json"}},
      {"velltrace farm submit --layer-gap h", {"hold"}},
      {"velltrace render --override o", {"on", "off"}},
      {"velltrace render --samples ''", {}},
      {"velltrace farm submit --verb", {"--verbose"}},
      {"velltrace farm st", {"status"}},
      {"velltrace render --output sh", {"shot"}},
  };
  fs::create_directories(work_ / "shot");
  for (const auto& c : cases) EXPECT_EQ(BashCompletes(work_, c.line), c.words) << c.line;
  // groff reads the page without a warning.
  if (std::system("command -v groff > /dev/null") == 0) {
    const std::string check = "groff -man -ww -z '" + (docs / "velltrace.1").string() + "' 2> '" +
                              (work_ / "groff.txt").string() + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);
    EXPECT_EQ(Slurp(work_ / "groff.txt"), "");
  }
}

}  // namespace
