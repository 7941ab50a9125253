// The render pipeline (sources decoded ahead, source frames shared by the
// samples that show them, files written on writer threads) changes how fast
// frames come, never their bytes: every scene below writes exactly the files
// it wrote when each step ran one after another on one thread, whose
// fingerprints are kept here, and the same bytes again at --threads 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/cli_run.h"

namespace {

using namespace vcli_test;
namespace fs = std::filesystem;

struct Scene {
  const char* name;
  const char* ext;  // of the output files
  std::vector<std::string> args;
  bool sheet;  // also a contact sheet
};

// Scene, file, FNV-1a of its bytes as the serial render wrote them.
struct Fingerprint {
  const char* scene;
  const char* file;
  const char* fnv;
};

uint64_t Fnv(const std::string& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

std::string Hex(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

const std::vector<std::string> COMMON = {"render", "--frames", "0-4"};

// Moving, partly transparent sources of each kind a sequence may hold.
void WriteSources(const fs::path& work) {
  constexpr int W = 48, H = 28, FRAMES = 12;
  for (const char* d : {"s8", "s16", "sf"}) fs::create_directories(work / d);
  for (int f = 0; f < FRAMES; ++f) {
    std::vector<uint8_t> p8(W * H * 4);
    std::vector<uint16_t> p16(W * H * 4);
    std::vector<float> pf(W * H * 4);
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        const size_t i = (static_cast<size_t>(y) * W + x) * 4;
        const int u = (x + 3 * f) % W;
        const unsigned v[4] = {static_cast<unsigned>(u * 5), static_cast<unsigned>(y * 9),
                               static_cast<unsigned>((u * y + f * 31) % 256),
                               static_cast<unsigned>(((u + y) % 9) * 30)};
        for (int c = 0; c < 4; ++c) {
          p8[i + c] = static_cast<uint8_t>(v[c] % 256);
          p16[i + c] = static_cast<uint16_t>((v[c] % 256) * 257 + (x * 7 + y) % 200);
          pf[i + c] = static_cast<float>(v[c] % 256) / 255.0f * (c == 0 ? 1.5f : 1.0f);
        }
      }
    }
    char name[32];
    std::snprintf(name, sizeof name, "%04d", f);
    ASSERT_TRUE(
        Save(work / "s8" / (std::string(name) + ".png"), W, H, OIIO::TypeDesc::UINT8, p8.data()));
    ASSERT_TRUE(Save(work / "s16" / (std::string(name) + ".png"), W, H, OIIO::TypeDesc::UINT16,
                     p16.data()));
    ASSERT_TRUE(
        Save(work / "sf" / (std::string(name) + ".exr"), W, H, OIIO::TypeDesc::FLOAT, pf.data()));
  }
  std::vector<uint8_t> logo(20 * 12 * 4);
  for (size_t i = 0; i < logo.size(); ++i) logo[i] = static_cast<uint8_t>(i * 37 % 251);
  ASSERT_TRUE(Save(work / "logo.png", 20, 12, OIIO::TypeDesc::UINT8, logo.data()));
}

const Scene SCENES[] = {
    {"card 8-bit, host blur, compare, sheet",
     "png",
     {"--samples", "6", "--size", "72x40", "--host-blur", "on", "--host-blur-samples", "3",
      "--compare"},
     true},
    {"card 16-bit TIFF", "tif", {"--samples", "6", "--size", "72x40", "--depth", "16"}, false},
    {"card float EXR",
     "exr",
     {"--samples", "6", "--size", "72x40", "--depth", "32", "--compare"},
     false},
    {"image keyframed 16-bit PNG",
     "png",
     {"--samples", "6", "--size", "64x40", "--layer-image", "logo.png", "--position",
      "0:10,10 0.2:50,30", "--rotation", "0:0 0.2:90", "--depth", "16"},
     false},
    {"sequence 8-bit at twice the rate",
     "png",
     {"--samples", "6", "--layer-sequence", "s8/####.png", "--layer-fps", "48", "--compare"},
     true},
    {"sequence 16-bit into 16-bit TIFF",
     "tif",
     {"--samples", "6", "--layer-sequence", "s16/####.png", "--depth", "16"},
     false},
    {"sequence float EXR",
     "exr",
     {"--samples", "6", "--layer-sequence", "sf/####.exr", "--depth", "32", "--compare"},
     false},
    {"sequence 8-bit into float",
     "exr",
     {"--samples", "6", "--layer-sequence", "s8/####.png", "--depth", "32"},
     false},
    {"sequence on a larger composition",
     "png",
     {"--layer-sequence", "s8/####.png", "--size", "60x36", "--samples", "9"},
     false},
    {"sequence on a smaller composition",
     "tif",
     {"--samples", "6", "--layer-sequence", "sf/####.exr", "--size", "40x20", "--depth", "16"},
     false},
};

const Fingerprint FINGERPRINTS[] = {
    {"card 8-bit, host blur, compare, sheet", "f_0000.png", "ea1fe2828cb9c702"},
    {"card 8-bit, host blur, compare, sheet", "f_0000_without.png", "c9b50f66788fe8d5"},
    {"card 8-bit, host blur, compare, sheet", "f_0001.png", "ebd0832a41e19f89"},
    {"card 8-bit, host blur, compare, sheet", "f_0001_without.png", "2f3c2c730f5cbb8e"},
    {"card 8-bit, host blur, compare, sheet", "f_0002.png", "7bc49a4b692555d9"},
    {"card 8-bit, host blur, compare, sheet", "f_0002_without.png", "b3302c28455518fe"},
    {"card 8-bit, host blur, compare, sheet", "f_0003.png", "d750af5eb6df7d99"},
    {"card 8-bit, host blur, compare, sheet", "f_0003_without.png", "d10ad637d7f46523"},
    {"card 8-bit, host blur, compare, sheet", "f_0004.png", "ce373c50a245c4b3"},
    {"card 8-bit, host blur, compare, sheet", "f_0004_without.png", "70c592fbc303f1f8"},
    {"card 8-bit, host blur, compare, sheet", "sheet.png", "5e850e3736670871"},
    {"card 16-bit TIFF", "f_0000.tif", "241d6bc38bde0965"},
    {"card 16-bit TIFF", "f_0001.tif", "ec292a5ef8d4ee1a"},
    {"card 16-bit TIFF", "f_0002.tif", "b2b9410cc600e8f6"},
    {"card 16-bit TIFF", "f_0003.tif", "c5913b9a2a1d706c"},
    {"card 16-bit TIFF", "f_0004.tif", "fe6c768dd16edee4"},
    {"card float EXR", "f_0000.exr", "3a76ccb5c5bc17b5"},
    {"card float EXR", "f_0000_without.exr", "2c0fde28fa44bf5e"},
    {"card float EXR", "f_0001.exr", "ad2b18e964b35c51"},
    {"card float EXR", "f_0001_without.exr", "b552e079e38e1cf4"},
    {"card float EXR", "f_0002.exr", "5032f8c5ec87dad3"},
    {"card float EXR", "f_0002_without.exr", "08161c2183d7ccae"},
    {"card float EXR", "f_0003.exr", "648e889cc23436c5"},
    {"card float EXR", "f_0003_without.exr", "3a1e240d521eb8e4"},
    {"card float EXR", "f_0004.exr", "dd71d5b5073603f2"},
    {"card float EXR", "f_0004_without.exr", "07443452416df9d6"},
    {"image keyframed 16-bit PNG", "f_0000.png", "901f15a8e3deb5d9"},
    {"image keyframed 16-bit PNG", "f_0001.png", "6ec748da18e8c20b"},
    {"image keyframed 16-bit PNG", "f_0002.png", "c156c8fe6dcc40b1"},
    {"image keyframed 16-bit PNG", "f_0003.png", "0363c13e06136716"},
    {"image keyframed 16-bit PNG", "f_0004.png", "24388f2856a5ae9a"},
    {"sequence 8-bit at twice the rate", "f_0000.png", "231cfc8ba72231aa"},
    {"sequence 8-bit at twice the rate", "f_0000_without.png", "c7b08eb34c4a7fd2"},
    {"sequence 8-bit at twice the rate", "f_0001.png", "a1fafc1f4040045c"},
    {"sequence 8-bit at twice the rate", "f_0001_without.png", "6c3f9a4b773a8f7e"},
    {"sequence 8-bit at twice the rate", "f_0002.png", "5ab2e2b043d7411c"},
    {"sequence 8-bit at twice the rate", "f_0002_without.png", "2faef3e3ea8971bc"},
    {"sequence 8-bit at twice the rate", "f_0003.png", "220d26d72764cafa"},
    {"sequence 8-bit at twice the rate", "f_0003_without.png", "49076bf302df734a"},
    {"sequence 8-bit at twice the rate", "f_0004.png", "4b964c387adb99fe"},
    {"sequence 8-bit at twice the rate", "f_0004_without.png", "16ab8d7d76471420"},
    {"sequence 8-bit at twice the rate", "sheet.png", "59c4b6205eea3bbe"},
    {"sequence 16-bit into 16-bit TIFF", "f_0000.tif", "96415d7e8253648b"},
    {"sequence 16-bit into 16-bit TIFF", "f_0001.tif", "59474f88188e99a1"},
    {"sequence 16-bit into 16-bit TIFF", "f_0002.tif", "4f0aa7df9f2e1b86"},
    {"sequence 16-bit into 16-bit TIFF", "f_0003.tif", "a1c7a82dedda48c0"},
    {"sequence 16-bit into 16-bit TIFF", "f_0004.tif", "73767eba46cdee20"},
    {"sequence float EXR", "f_0000.exr", "708123beb9cb5d2e"},
    {"sequence float EXR", "f_0000_without.exr", "708123beb9cb5d2e"},
    {"sequence float EXR", "f_0001.exr", "1f121b917cf72544"},
    {"sequence float EXR", "f_0001_without.exr", "1f121b917cf72544"},
    {"sequence float EXR", "f_0002.exr", "3c61d513e55f249c"},
    {"sequence float EXR", "f_0002_without.exr", "3c61d513e55f249c"},
    {"sequence float EXR", "f_0003.exr", "461f8e06701b1357"},
    {"sequence float EXR", "f_0003_without.exr", "461f8e06701b1357"},
    {"sequence float EXR", "f_0004.exr", "477111fc2234480b"},
    {"sequence float EXR", "f_0004_without.exr", "477111fc2234480b"},
    {"sequence 8-bit into float", "f_0000.exr", "caef8862b5a75d24"},
    {"sequence 8-bit into float", "f_0001.exr", "a1e4fde8d4d8d4a0"},
    {"sequence 8-bit into float", "f_0002.exr", "706a561a81d976e5"},
    {"sequence 8-bit into float", "f_0003.exr", "85bd7ef2d6e272bf"},
    {"sequence 8-bit into float", "f_0004.exr", "71b7a5901a9dc1a7"},
    {"sequence on a larger composition", "f_0000.png", "1f23961873868f03"},
    {"sequence on a larger composition", "f_0001.png", "89bb97164b392ae7"},
    {"sequence on a larger composition", "f_0002.png", "a7a65fa096c0277b"},
    {"sequence on a larger composition", "f_0003.png", "327b8f853aff7f52"},
    {"sequence on a larger composition", "f_0004.png", "ac350f54b55ae74b"},
    {"sequence on a smaller composition", "f_0000.tif", "97ff23c74eacd9fb"},
    {"sequence on a smaller composition", "f_0001.tif", "480c600c142d52ff"},
    {"sequence on a smaller composition", "f_0002.tif", "ede28f5a2f05cc42"},
    {"sequence on a smaller composition", "f_0003.tif", "7f8a9b5491f9d890"},
    {"sequence on a smaller composition", "f_0004.tif", "2911432ff2dac644"},
};

// TIFF and EXR files carry the time they were written ("2026:12:24 06:31:43"):
// the one part of a file that may differ from run to run, blanked here.
std::string WithoutWriteTime(std::string bytes) {
  const char* shape = "dddd:dd:dd dd:dd:dd";
  const size_t n = std::strlen(shape);
  for (size_t i = 0; i + n <= bytes.size(); ++i) {
    size_t k = 0;
    while (k < n && (shape[k] == 'd' ? std::isdigit(static_cast<unsigned char>(bytes[i + k]))
                                     : bytes[i + k] == shape[k])) {
      ++k;
    }
    if (k == n) bytes.replace(i, n, n, '-');
  }
  return bytes;
}

std::map<std::string, std::string> Fingerprints(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& f : Files(dir)) out[f] = Hex(Fnv(WithoutWriteTime(Slurp(dir / f))));
  return out;
}

TEST_F(Velltrace, PipelineWritesTheBytesOfTheSerialRender) {
  WriteSources(work_);
  std::map<std::string, std::map<std::string, std::string>> kept;
  for (const Fingerprint& f : FINGERPRINTS) kept[f.scene][f.file] = f.fnv;
  std::string table;  // what to keep above when the output changes on purpose
  for (const Scene& scene : SCENES) {
    SCOPED_TRACE(scene.name);
    std::map<std::string, std::string> runs[2];
    for (int i = 0; i < 2; ++i) {
      const std::string out = "o" + std::to_string(i);
      std::vector<std::string> run = COMMON;
      run.insert(run.end(), scene.args.begin(), scene.args.end());
      run.insert(run.end(), {"--output", out + "/f_####." + scene.ext});
      if (scene.sheet) run.insert(run.end(), {"--contact-sheet", out + "/sheet.png"});
      if (i == 1) run.insert(run.end(), {"--threads", "1"});
      const Result r = Run(run);
      ASSERT_EQ(r.status, 0) << r.err;
      runs[i] = Fingerprints(work_ / out);
      fs::remove_all(work_ / out);
    }
    EXPECT_EQ(runs[0], kept[scene.name]);
    EXPECT_EQ(runs[1], runs[0]) << "--threads 1 writes other bytes";
    for (const auto& [file, fnv] : runs[0]) {
      table += "    {\"" + std::string(scene.name) + "\", \"" + file + "\", \"" + fnv + "\"},\n";
    }
  }
  if (HasFailure()) std::fprintf(stderr, "fingerprints now:\n%s", table.c_str());
}

// A disk that fills up: past a file size limit every write fails as it would
// on a full disk. The first failure is reported once the writers still
// running are done; every file left is whole, and no temporary stays.
TEST_F(Velltrace, AFullDiskEndsTheRenderWithWholeFilesOnly) {
  const struct {
    rlim_t limit;
    const char* name;
  } cases[] = {{1, "nothing fits"}, {20000, "some frames fit"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = root_ / "logs" / "stdout", err = root_ / "logs" / "stderr";
    const pid_t pid = fork();
    if (pid == 0) {
      const rlimit limit{c.limit, c.limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
      execl(VELLTRACE_CLI, VELLTRACE_CLI, "render", "--size", "320x180", "--frames", "0-11",
            "--samples", "4", "--output", (work_ / "o/f_####.png").c_str(), "--quiet",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    (void)out;
    (void)err;
    EXPECT_EQ(Wait(pid), 1);
    std::set<std::string> files;
    if (fs::exists(work_ / "o")) files = Files(work_ / "o");
    EXPECT_EQ(files.count("f_0001.png"), 0u);  // larger than the limit
    EXPECT_LT(files.size(), 12u);
    for (const std::string& f : files) {
      EXPECT_NE(f[0], '.') << f;
      const Picture p = Load(work_ / "o" / f);
      EXPECT_EQ(p.f.size(), 320u * 180u * 4u) << f;
    }
    fs::remove_all(work_ / "o");
  }
}

// Only headers are read before the render: a file broken past its header is
// found when the frame that shows it renders, decoded once like every other.
// The render stops there with the file named; the frames written before it
// are whole.
TEST_F(Velltrace, AFileBrokenPastItsHeaderFailsTheFrameThatShowsIt) {
  fs::create_directories(work_ / "b");
  std::vector<float> ramp(32 * 32 * 4);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 97) / 97.0f;
  for (int k = 0; k < 8; ++k) {
    ASSERT_TRUE(Save(work_ / ("b/b_000" + std::to_string(k) + ".exr"), 32, 32,
                     OIIO::TypeDesc::FLOAT, ramp.data()));
  }
  const fs::path cut = work_ / "b/b_0005.exr";
  fs::resize_file(cut, fs::file_size(cut) - 100);
  for (const char* threads : {"1", "0"}) {
    SCOPED_TRACE(threads);
    const Result r =
        Run({"render", "--layer-sequence", "b/b_####.exr", "--depth", "32", "--frames", "0-7",
             "--samples", "3", "--threads", threads, "--output", "o/f_####.exr"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot read the pixels of b/b_0005.exr"), std::string::npos) << r.err;
    const std::set<std::string> files = Files(work_ / "o");
    EXPECT_FALSE(files.empty());
    EXPECT_EQ(files.count("f_0005.exr"), 0u);
    for (const std::string& f : files) {
      EXPECT_NE(f[0], '.') << f;
      EXPECT_EQ(Load(work_ / "o" / f).f.size(), 32u * 32u * 4u) << f;
    }
    fs::remove_all(work_ / "o");
  }
}

}  // namespace
