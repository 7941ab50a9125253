// What a render leaves on disk: existing files replaced or kept as the user
// asks (--overwrite, --no-clobber).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/cli_run.h"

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

}  // namespace
