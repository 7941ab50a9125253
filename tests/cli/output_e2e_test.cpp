// What a render leaves on disk: existing files replaced or kept as the user
// asks (--overwrite, --no-clobber).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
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

}  // namespace
