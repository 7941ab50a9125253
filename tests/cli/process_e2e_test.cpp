// What no input can do to the process: run code the command line did not
// name, or end it with an abort when memory runs out.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/cli_run.h"

namespace {

using namespace vcli_test;
namespace fs = std::filesystem;

TEST_F(Velltrace, APluginNamedBareIsLoadedFromThatFile) {
  // The loader, given a bare name, would search its own path instead.
  fs::copy_file(VELLTRACE_MODULE, work_ / "Mirevo.so");
  const Result r = Run({"info", "--json", "--plugin", "Mirevo.so"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["module"], (work_ / "Mirevo.so").string());
}

TEST_F(Velltrace, RunningOutOfMemoryIsSaidAsSuchWithoutAnAbort) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory needs no address-space limit";
#else
  // Too little address space for the worlds of a 16384x16384 frame.
  for (const char* depth : {"8", "32"}) {
    const Result r = Run({"render", "--size", "16384x16384", "--frames", "0", "--samples", "2",
                          "--depth", depth, "--output", "o/f_####.tif"},
                         rlim_t{3} << 30);
    EXPECT_EQ(r.status, 1) << depth << ": " << r.err;
    EXPECT_NE(r.err.find("out of memory"), std::string::npos) << depth << ": " << r.err;
    EXPECT_EQ(r.err.find("error 4"), std::string::npos) << depth << ": " << r.err;
  }
  EXPECT_TRUE(Files(work_).empty());
#endif
}

}  // namespace
