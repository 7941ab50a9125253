// A VFX plate through the real command: half-float EXR frames numbered from
// 1001, a data window inside the display window, colour passes and depth
// beside RGBA, highlights far above 1 and a header full of what the pipeline
// put there. What the plate holds comes out; what a render cannot keep is said.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli_run.h"

namespace {

using namespace vcli_test;
namespace fs = std::filesystem;

constexpr int FULL_W = 64, FULL_H = 36;  // the display window
constexpr int DATA_X = 10, DATA_Y = 8;   // the data window inside it
constexpr int DATA_W = 40, DATA_H = 20;
constexpr int FIRST = 1001, LAST = 1012;  // the plate's own numbers
const float ACES_CG[8] = {0.713f, 0.293f, 0.165f, 0.830f, 0.128f, 0.044f, 0.32168f, 0.33767f};

std::string Numbered(const char* pattern, int64_t n) {
  char name[64];
  std::snprintf(name, sizeof name, pattern, static_cast<long long>(n));
  return name;
}

// SMPTE timecode hh:mm:ss:ff as OpenEXR packs it.
uint32_t Timecode(int h, int m, int s, int f) {
  auto bcd = [](int v) { return static_cast<uint32_t>((v / 10) << 4 | v % 10); };
  return bcd(f) | bcd(s) << 8 | bcd(m) << 16 | bcd(h) << 24;
}

// Frame `n` of the plate: red climbing to 16 across the picture, green by
// row, blue the frame's number; a diffuse pass and depth beside it. Its
// timecode is `timecode` (one hour in, counting the frames, unless given).
bool WritePlateFrame(const fs::path& path, int n, const uint32_t* timecode = nullptr) {
  OIIO::ImageSpec spec(DATA_W, DATA_H, 8, OIIO::TypeDesc::HALF);
  spec.channelnames = {"R", "G", "B", "A", "diffuse.R", "diffuse.G", "diffuse.B", "Z"};
  spec.alpha_channel = 3;
  spec.z_channel = 7;
  spec.x = DATA_X;
  spec.y = DATA_Y;
  spec.full_x = spec.full_y = 0;
  spec.full_width = FULL_W;
  spec.full_height = FULL_H;
  spec.attribute("compression", "piz");
  const int fps[2] = {24, 1};
  spec.attribute("FramesPerSecond", OIIO::TypeRational, fps);
  const uint32_t counted[2] = {Timecode(1, 0, 0, n - FIRST), 0};
  spec.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode ? timecode : counted);
  spec.attribute("chromaticities", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 8), ACES_CG);
  spec.attribute("studio:shot", "sh010");
  std::vector<float> px;
  for (int y = 0; y < DATA_H; ++y) {
    for (int x = 0; x < DATA_W; ++x) {
      const float red = 16.0f * static_cast<float>(x) / (DATA_W - 1);
      px.insert(px.end(),
                {red, y / 32.0f, (n - FIRST) / 16.0f, 1.0f, 0.25f, 0.5f, 0.75f, 100.0f + x});
    }
  }
  auto out = OIIO::ImageOutput::create(path.string());
  if (!out) return false;
  const bool ok =
      out->open(path.string(), spec) && out->write_image(OIIO::TypeDesc::FLOAT, px.data());
  return out->close() && ok;
}

OIIO::ImageSpec HeaderOf(const fs::path& path) {
  auto in = OIIO::ImageInput::open(path.string());
  EXPECT_TRUE(in) << path << ": " << OIIO::geterror();
  return in ? in->spec() : OIIO::ImageSpec();
}

class Plate : public Velltrace {
 protected:
  void SetUp() override {
    Velltrace::SetUp();
    fs::create_directories(work_ / "plate");
    for (int n = FIRST; n <= LAST; ++n) {
      ASSERT_TRUE(WritePlateFrame(work_ / Numbered("plate/plate.%04lld.exr", n), n));
    }
  }
  Result Render(std::vector<std::string> args) {
    std::vector<std::string> all = {"render", "--layer-sequence", "plate/plate.####.exr",
                                    "--layer-start", "file"};
    all.insert(all.end(), args.begin(), args.end());
    return Run(all);
  }
};

TEST_F(Plate, OutputKeepsTheNumbersWindowsStorageAndHeader) {
  const Result r = Render({"--depth", "32", "--fps", "25", "--output", "o/o.####.exr"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> want;
  for (int n = FIRST; n <= LAST; ++n) want.insert(Numbered("o.%04lld.exr", n));
  EXPECT_EQ(Files(work_ / "o"), want);
  for (int n : {FIRST, FIRST + 5, LAST}) {
    SCOPED_TRACE(n);
    const fs::path file = work_ / Numbered("o/o.%04lld.exr", n);
    const OIIO::ImageSpec s = HeaderOf(file);
    EXPECT_EQ(s.full_x, 0);
    EXPECT_EQ(s.full_y, 0);
    EXPECT_EQ(s.full_width, FULL_W);
    EXPECT_EQ(s.full_height, FULL_H);
    // Nothing moves: the picture is where the plate's pixels are.
    EXPECT_EQ(s.x, DATA_X);
    EXPECT_EQ(s.y, DATA_Y);
    EXPECT_EQ(s.width, DATA_W);
    EXPECT_EQ(s.height, DATA_H);
    EXPECT_EQ(s.format, OIIO::TypeDesc::HALF);
    EXPECT_EQ(s.get_string_attribute("compression"), "piz");
    // The composition's rate, not the plate's.
    const OIIO::ParamValue* fps = s.find_attribute("FramesPerSecond", OIIO::TypeRational);
    ASSERT_TRUE(fps);
    EXPECT_EQ(static_cast<const int*>(fps->data())[0], 25);
    EXPECT_EQ(static_cast<const int*>(fps->data())[1], 1);
    const OIIO::ParamValue* tc = s.find_attribute("smpte:TimeCode", OIIO::TypeTimeCode);
    ASSERT_TRUE(tc);
    EXPECT_EQ(static_cast<const uint32_t*>(tc->data())[0], Timecode(1, 0, 0, n - FIRST));
    const OIIO::ParamValue* chroma = s.find_attribute("chromaticities");
    ASSERT_TRUE(chroma);
    ASSERT_EQ(chroma->type(), OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 8));
    EXPECT_EQ(std::memcmp(chroma->data(), ACES_CG, sizeof ACES_CG), 0);
    EXPECT_EQ(s.get_string_attribute("studio:shot"), "sh010");
    const std::string software = s.get_string_attribute("Software");
    EXPECT_EQ(software.substr(0, 10), "velltrace ") << software;
    // Every value the plate shows, highlights to 16 included, exactly.
    const Picture in = LoadDisplayWindow(work_ / Numbered("plate/plate.%04lld.exr", n));
    const Picture out = LoadDisplayWindow(file);
    ASSERT_EQ(out.width, FULL_W);
    ASSERT_EQ(out.height, FULL_H);
    for (size_t i = 0, o = 0; o < out.f.size(); i += in.channels, o += out.channels) {
      for (int c = 0; c < 4; ++c) ASSERT_EQ(out.f[o + c], in.f[i + c]) << "sample " << o + c;
    }
  }
}

TEST_F(Plate, TimecodeRunsOnPastMidnightWithItsFlagsAndUserBits) {
  // Every file says the same: the output counts from the first file's.
  const uint32_t colour_frame = 0x80;
  const uint32_t late[2] = {Timecode(23, 59, 59, 20) | colour_frame, 0x12345678};
  fs::create_directories(work_ / "late");
  for (int n = FIRST; n <= LAST; ++n) {
    ASSERT_TRUE(WritePlateFrame(work_ / Numbered("late/plate.%04lld.exr", n), n, late));
  }
  const Result r = Run({"render", "--layer-sequence", "late/plate.####.exr", "--layer-start",
                        "file", "--depth", "32", "--output", "o/o.####.exr"});
  ASSERT_EQ(r.status, 0) << r.err;
  const struct {
    int frame;
    uint32_t tc;
  } cases[] = {{FIRST, Timecode(23, 59, 59, 20)},
               {FIRST + 3, Timecode(23, 59, 59, 23)},
               {FIRST + 4, Timecode(0, 0, 0, 0)},
               {LAST, Timecode(0, 0, 0, 7)}};
  for (const auto& c : cases) {
    const OIIO::ImageSpec s = HeaderOf(work_ / Numbered("o/o.%04lld.exr", c.frame));
    const OIIO::ParamValue* tc = s.find_attribute("smpte:TimeCode", OIIO::TypeTimeCode);
    ASSERT_TRUE(tc) << c.frame;
    EXPECT_EQ(static_cast<const uint32_t*>(tc->data())[0], c.tc | colour_frame) << c.frame;
    EXPECT_EQ(static_cast<const uint32_t*>(tc->data())[1], late[1]) << c.frame;
  }
}

TEST_F(Plate, CompressionAndHalfAreTheLayersUnlessChosen) {
  const struct {
    std::vector<std::string> args;
    const char* compression;
    OIIO::TypeDesc type;
  } cases[] = {
      {{}, "piz", OIIO::TypeDesc::HALF},
      {{"--half", "off"}, "piz", OIIO::TypeDesc::FLOAT},
      {{"--compression", "dwaa"}, "dwaa", OIIO::TypeDesc::HALF},
      {{"--compression", "none", "--half", "off"}, "none", OIIO::TypeDesc::FLOAT},
      {{"--compression", "zips", "--half", "on"}, "zips", OIIO::TypeDesc::HALF},
  };
  int k = 0;
  for (const auto& c : cases) {
    const std::string out = "o" + std::to_string(k++) + "/o.####.exr";
    std::vector<std::string> args = {"--depth", "32", "--frames", "1001-1001", "--output", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Render(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const OIIO::ImageSpec s = HeaderOf(work_ / fs::path(out).parent_path() / "o.1001.exr");
    EXPECT_EQ(s.get_string_attribute("compression"), c.compression) << c.compression;
    EXPECT_EQ(s.format, c.type) << c.compression;
  }
  // A layer that is not EXR: the whole frame in zipped floats, as before.
  const Result card = Run({"render", "--depth", "32", "--size", "32x16", "--frames", "0-0",
                           "--output", "card/c_####.exr"});
  ASSERT_EQ(card.status, 0) << card.err;
  const OIIO::ImageSpec s = HeaderOf(work_ / "card/c_0000.exr");
  EXPECT_EQ(s.get_string_attribute("compression"), "zip");
  EXPECT_EQ(s.format, OIIO::TypeDesc::FLOAT);
  EXPECT_EQ(s.width, 32);
  EXPECT_EQ(s.height, 16);
  // A compression OpenEXR does not know is refused before anything renders.
  const Result bad = Render({"--compression", "lzw", "--output", "bad/o.####.exr"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--compression"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(work_ / "bad"));
}

TEST_F(Plate, TheDataWindowGrowsWithTheBlurAndHoldsAllOfIt) {
  // The still moves right across the frame: its blur reaches past its pixels.
  const std::vector<std::string> move = {"--layer-image", "plate/plate.1001.exr", "--position",
                                         "0:32,18 1:272,18", "--frames", "1-1", "--size", "64x36",
                                         "--depth", "32", "--half", "off",
                                         // The files' stored values compared.
                                         "--working-space", "none"};
  auto with = [&](const char* output) {
    std::vector<std::string> args = {"render"};
    args.insert(args.end(), move.begin(), move.end());
    args.insert(args.end(), {"--output", output});
    return Run(args);
  };
  const Result exr = with("e/f_####.exr");
  ASSERT_EQ(exr.status, 0) << exr.err;
  const Result tif = with("t/f_####.tif");
  ASSERT_EQ(tif.status, 0) << tif.err;
  const OIIO::ImageSpec s = HeaderOf(work_ / "e/f_0001.exr");
  // Wider than the still's pixels, not the whole frame.
  EXPECT_GT(s.width, DATA_W);
  EXPECT_LT(s.width, FULL_W - 8);
  EXPECT_GT(s.x, 0);
  EXPECT_EQ(s.full_width, FULL_W);
  // The whole frame as a float TIFF shows nothing outside the data window.
  const Picture whole = Load(work_ / "t/f_0001.tif");
  const Picture kept = LoadDisplayWindow(work_ / "e/f_0001.exr");
  ASSERT_EQ(whole.width, FULL_W);
  ASSERT_EQ(kept.width, FULL_W);
  ASSERT_EQ(kept.height, whole.height);
  for (size_t p = 0; p < kept.f.size(); p += 4) {
    const float a = whole.f[p + 3];
    const float want[4] = {whole.f[p] * a, whole.f[p + 1] * a, whole.f[p + 2] * a, a};
    for (int c = 0; c < 4; ++c) {
      ASSERT_NEAR(kept.f[p + c], want[c], 1e-5f * std::max(1.0f, std::fabs(want[c])))
          << "pixel " << p / 4 << " channel " << c;
    }
  }
}

// How often `part` stands in `text`.
int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(Plate, ARenderThatClipsTheLayerOrChangesNothingSaysSoOnce) {
  const struct {
    std::vector<std::string> args;
    bool clipped, unchanged;
  } cases[] = {
      {{}, false, true},  // a float file is drawn in 32-bit worlds by default
      {{"--depth", "8"}, true, true},
      {{"--depth", "16"}, true, true},
      {{"--depth", "32"}, false, true},
      {{"--depth", "32", "--layer-blend", "mix"}, false, false},
      {{"--depth", "32", "--shutter-angle", "720"}, false, false},
      {{"--depth", "32", "--samples", "1"}, false, false},  // no blur was asked for
      {{"--quiet"}, false, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--output", "o/o.####.exr"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Render(args);
    std::string given = "defaults";
    for (const std::string& a : c.args) given += " " + a;
    SCOPED_TRACE(given);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Occurrences(r.err, "clip"), c.clipped ? 1 : 0) << r.err;
    if (c.clipped) {
      EXPECT_NE(r.err.find("plate/plate.1"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("from 0 to 16"), std::string::npos) << r.err;
    }
    EXPECT_EQ(Occurrences(r.err, "--layer-blend"), c.unchanged ? 1 : 0) << r.err;
    if (c.unchanged) {
      EXPECT_NE(r.err.find("--shutter-angle"), std::string::npos) << r.err;
    }
    fs::remove_all(work_ / "o");
  }
}

}  // namespace
