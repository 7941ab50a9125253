// What a render leaves on disk: existing files replaced or kept as the user
// asks (--overwrite, --no-clobber), the layer's files never replaced, and
// files whole or absent when the disk fills or the run is stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/cli_run.h"

namespace {

using namespace vcli_test;
namespace fs = std::filesystem;

const std::vector<std::string> SMALL = {"render",    "--size", "64x36",    "--frames",    "0-3",
                                        "--samples", "2",      "--output", "o/f_####.png"};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST_F(Velltrace, NoClobberSkipsFramesWhoseFilesExistAndSaysHowMany) {
  ASSERT_EQ(Run(SMALL).status, 0);
  std::ofstream(work_ / "o/f_0001.png") << "keep";
  fs::remove(work_ / "o/f_0002.png");

  Result r = Run(With(SMALL, {"--no-clobber"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(work_ / "o/f_0001.png"), "keep");
  EXPECT_EQ(Load(work_ / "o/f_0002.png").width, 64);
  EXPECT_NE(r.err.find("rendered 1 frame (64x36"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("skipped 3 frames whose files exist"), std::string::npos) << r.err;

  // A frame with a file missing is rendered; its existing file stays.
  r = Run(With(SMALL, {"--no-clobber", "--compare"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(work_ / "o/f_0001.png"), "keep");
  for (int f = 0; f < 4; ++f) {
    EXPECT_TRUE(fs::exists(work_ / ("o/f_000" + std::to_string(f) + "_without.png"))) << f;
  }
  r = Run(With(SMALL, {"--no-clobber", "--compare"}));
  EXPECT_NE(r.err.find("skipped 4 frames"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("rendered"), std::string::npos) << r.err;

  // The default, and --overwrite, replace what is there.
  r = Run(With(SMALL, {"--overwrite"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Load(work_ / "o/f_0001.png").width, 64);
  std::ofstream(work_ / "o/f_0001.png") << "keep";
  ASSERT_EQ(Run(SMALL).status, 0);
  EXPECT_EQ(Load(work_ / "o/f_0001.png").width, 64);

  r = Run(With(SMALL, {"--no-clobber", "--overwrite"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("not both"), std::string::npos) << r.err;
}

TEST_F(Velltrace, NoClobberKeepsAnExistingContactSheet) {
  std::ofstream(work_ / "sheet.png") << "keep";
  const Result r = Run(With(SMALL, {"--no-clobber", "--contact-sheet", "sheet.png"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(work_ / "sheet.png"), "keep");
  EXPECT_NE(r.err.find("sheet.png exists, left as it was"), std::string::npos) << r.err;
}

TEST_F(Velltrace, AMovieRunCountsTheFramesTheMovieHolds) {
  const Result r = Run(
      {"render", "--size", "64x36", "--frames", "0-3", "--samples", "2", "--output", "o/clip.mkv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("rendered 4 frames (64x36"), std::string::npos) << r.err;
}

// ---- A full disk ------------------------------------------------------------------

// Every file below `dir` that is not `except` reads as a whole picture.
void ExpectWholePictures(const fs::path& dir, const std::string& except, int width) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name == except) continue;
    EXPECT_NE(name[0], '.') << name << ": a temporary file was left";
    const Picture p = Load(e.path());
    EXPECT_EQ(p.width, width) << name;
    EXPECT_EQ(p.f.size(), static_cast<size_t>(p.width) * p.height * 4) << name;
  }
}

TEST_F(Velltrace, AFullDiskFailsTheRunAndLosesNothing) {
  for (const char* ext : {"png", "tif", "exr"}) {
    const fs::path at = work_ / (std::string("disk_") + ext);
    const SmallDisk disk(at, "160k");
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    const std::string out = at.filename().string() + "/f_####." + ext;
    const std::vector<std::string> args = {"render", "--size",   "200x120", "--samples",
                                           "2",      "--depth",  "32",      "--frames",
                                           "0-1",    "--output", out};
    ASSERT_EQ(Run(args).status, 0) << ext;
    // Frames that fill the disk midway: the run fails, naming the file and
    // the system's error; what was written is whole.
    std::vector<std::string> many = args;
    many[8] = "0-400";
    Result r = Run(many);
    EXPECT_EQ(r.status, 1) << ext << ": " << r.err;
    EXPECT_NE(r.err.find("cannot write " + at.filename().string() + "/f_"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    ExpectWholePictures(at, "", 200);
    // A disk already full: the frame from before stays as it was.
    for (const auto& e : fs::directory_iterator(at)) {
      if (e.path().filename() != std::string("f_0000.") + ext) fs::remove(e.path());
    }
    const std::string before = Slurp(at / (std::string("f_0000.") + ext));
    disk.Fill("filler");
    r = Run(args);
    EXPECT_EQ(r.status, 1) << ext << ": " << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_TRUE(Slurp(at / (std::string("f_0000.") + ext)) == before) << ext << ": changed";
    ExpectWholePictures(at, "filler", 200);
  }
}

TEST_F(Velltrace, AContactSheetOnAFullDiskFailsTheRun) {
  const SmallDisk disk(work_ / "disk", "64k");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  disk.Fill("filler");
  const Result r = Run({"render", "--size", "64x36", "--frames", "0-1", "--samples", "2",
                        "--output", "o/f_####.png", "--contact-sheet", "disk/sheet.png"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot write disk/sheet.png: No space left on device"), std::string::npos)
      << r.err;
  EXPECT_EQ(Files(work_ / "disk"), std::set<std::string>{"filler"});
}

TEST_F(Velltrace, AReadOnlyOutputFolderIsFoundBeforeAnyFrameRenders) {
  const SmallDisk disk(work_ / "ro", "64k", true);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const Result r = Run({"render", "--frames", "0-2000", "--output", "ro/new/f_####.png"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("--output: cannot write in the folder ro: Read-only file system"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_empty(work_ / "ro"));
}

// ---- The folder checked is the folder written ---------------------------------------

std::map<std::string, std::string> Contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& f : Files(dir)) out[f] = Slurp(dir / f);
  return out;
}

bool WaitFor(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fs::exists(file);
}

TEST_F(Velltrace, AnOutputFolderSwappedForALinkToTheSourcesMidRunLeavesThemAlone) {
  // The layer's frames and the output's have the same names: once the output
  // folder's name leads to the layer's, a file written by name replaces one.
  fs::create_directories(work_ / "src");
  std::vector<uint8_t> pixels(size_t{64} * 36 * 4, 200);
  for (int k = 0; k < 100; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "src/f_%04d.png", k);
    ASSERT_TRUE(Save(work_ / name, 64, 36, OIIO::TypeDesc::UINT8, pixels.data()));
  }
  const std::map<std::string, std::string> sources = Contents(work_ / "src");
  const struct {
    const char* how;
    int status;
  } cases[] = {{"moved aside", 0}, {"removed", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const fs::path out = root_ / "logs" / "stdout", err = root_ / "logs" / "stderr";
    const pid_t pid = Spawn({"render", "--layer-sequence", "src/f_####.png", "--size", "320x180",
                             "--frames", "0-99", "--samples", "24", "--output", "o/f_####.png"},
                            work_, out, err);
    ASSERT_TRUE(WaitFor(work_ / "o/f_0000.png"));
    size_t written_before = 0;
    if (c.status == 0) {
      fs::rename(work_ / "o", work_ / "aside");
      written_before = Files(work_ / "aside").size();
    } else {
      std::error_code ec;
      while (fs::exists(fs::symlink_status(work_ / "o"))) fs::remove_all(work_ / "o", ec);
    }
    fs::create_directory_symlink("src", work_ / "o");
    EXPECT_EQ(Wait(pid), c.status) << Slurp(err);
    EXPECT_TRUE(Contents(work_ / "src") == sources) << "the layer's files were replaced";
    if (c.status == 0) {
      EXPECT_LT(written_before, 100u) << "the run ended before the folder was swapped";
      EXPECT_EQ(Files(work_ / "aside").size(), 100u);
    } else {
      EXPECT_NE(Slurp(err).find("No such file or directory"), std::string::npos) << Slurp(err);
    }
    fs::remove(work_ / "o");
    fs::remove_all(work_ / "aside");
  }
}

// While it lives, the renderers started load the sync shim with these of
// its variables set.
class SyncShim {
 public:
  explicit SyncShim(std::vector<std::pair<std::string, std::string>> variables)
      : variables_(std::move(variables)) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    had_asan_ = asan != nullptr;
    asan_was_ = asan ? asan : "";
    // The shim is loaded before the sanitizer's runtime; it may be.
    setenv("ASAN_OPTIONS", (asan_was_ + ":verify_asan_link_order=0").c_str(), 1);
    setenv("LD_PRELOAD", VELLTRACE_SLOW_SYNC_SHIM, 1);
    for (const auto& v : variables_) setenv(v.first.c_str(), v.second.c_str(), 1);
  }
  ~SyncShim() {
    unsetenv("LD_PRELOAD");
    for (const auto& v : variables_) unsetenv(v.first.c_str());
    if (had_asan_) {
      setenv("ASAN_OPTIONS", asan_was_.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }
  SyncShim(const SyncShim&) = delete;
  SyncShim& operator=(const SyncShim&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> variables_;
  bool had_asan_ = false;
  std::string asan_was_;
};

TEST_F(Velltrace, AFileChangedOnDiskBeforeItsCheckFailsTheRunUnderEitherCheck) {
  // The shim changes a byte of frame 2's file as it is synced: the check
  // finds it, the run fails naming the file, and the frame's name stays free.
  for (const char* check : {"crc", "full"}) {
    for (const char* ext : {"png", "exr"}) {
      const std::string label = std::string(check) + ", " + ext;
      const std::string out = std::string("o/f_####.") + ext;
      const std::vector<std::string> args = {
          "render",   "--size", "64x36",           "--frames", "0-3",       "--samples", "2",
          "--output", out,      "--verify-writes", check,      "--threads", "1"};
      Result r;
      {
        const SyncShim shim({{"VELLTRACE_TEST_CHANGE_AT_SYNC", std::string(".f_0002.") + ext}});
        r = Run(args);
      }
      EXPECT_EQ(r.status, 1) << label << ": " << r.err;
      EXPECT_NE(r.err.find(std::string("cannot write o/f_0002.") + ext + ": it does not read"),
                std::string::npos)
          << label << ": " << r.err;
      EXPECT_EQ(Files(work_ / "o"),
                (std::set<std::string>{std::string("f_0000.") + ext, std::string("f_0001.") + ext}))
          << label;
      ASSERT_EQ(Run(args).status, 0) << label;  // the same run on a sound disk
      fs::remove_all(work_ / "o");
    }
  }
}

// ---- Stopped while the last files are finished -----------------------------------------

// Spawns velltrace with the shim that holds the fsync of a file whose name
// holds `held`, marking `mark` when it does.
pid_t SpawnHeld(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& log,
                const std::string& held, const fs::path& mark) {
  const SyncShim shim(
      {{"VELLTRACE_TEST_SLOW_SYNC", held}, {"VELLTRACE_TEST_SLOW_SYNC_MARK", mark.string()}});
  return Spawn(args, cwd, log.string() + ".out", log.string() + ".err");
}

TEST_F(Velltrace, SigtermWhileTheLastFilesAreFinishedLeavesNoneOfThemHalfDone) {
  const struct {
    const char* label;
    std::vector<std::string> args;
    const char* held;  // the file whose sync the signal comes in
    const char* says;
    std::set<std::string> left;
  } cases[] = {
      {"a movie and its twin",
       {"--output", "o/clip.mkv", "--compare"},
       ".clip.mkv.",
       "terminated after the last frame; no movie was written",
       {}},
      {"the contact sheet",
       {"--output", "o/f_####.png", "--contact-sheet", "o/sheet.png"},
       ".sheet.png.",
       "terminated after the last frame; 4 of 4 frames were written whole",
       {"f_0000.png", "f_0001.png", "f_0002.png", "f_0003.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"render", "--size",    "64x36", "--frames",
                                     "0-3",    "--samples", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const fs::path log = root_ / "logs" / "held", mark = root_ / "logs" / "mark";
    fs::remove(mark);
    const pid_t pid = SpawnHeld(args, work_, log, c.held, mark);
    ASSERT_TRUE(WaitFor(mark)) << Slurp(log.string() + ".err");
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 143) << Slurp(log.string() + ".err");
    EXPECT_NE(Slurp(log.string() + ".err").find(c.says), std::string::npos)
        << Slurp(log.string() + ".err");
    std::set<std::string> left;  // temporaries too: every name in the folder
    for (const auto& e : fs::directory_iterator(work_ / "o")) left.insert(e.path().filename());
    EXPECT_EQ(left, c.left);
    fs::remove_all(work_ / "o");
  }
}

}  // namespace
