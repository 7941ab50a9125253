// Colour management through the real command: a blur averages light in the
// linear working space, files are read and written in their usual spaces,
// and the spaces named by flag, scene key or $OCIO are the ones used. The
// figures are sRGB's own formulas (IEC 61966-2-1), not OpenColorIO's.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/cli_run.h"
#include "tests/support/colour_fixtures.h"
#include "tests/support/ffmpeg_tool.h"

namespace {

using namespace vcli_test;
namespace fs = std::filesystem;

// A sample of a PNG of 8 or 16 bits in 8-bit code values.
double Code8(const Picture& p, size_t i) {
  return p.type == OIIO::TypeDesc::UINT16 ? p.f[i] / 257.0 : p.f[i];
}

// An opaque picture, black left of column `edge` and white from it on, of
// the sample type asked for.
void WriteEdge(const fs::path& path, int width, int height, int edge, OIIO::TypeDesc type) {
  std::vector<float> px;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float v = x < edge ? 0.0f : 1.0f;
      px.insert(px.end(), {v, v, v, 1.0f});
    }
  }
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out);
  OIIO::ImageSpec spec(width, height, 4, type);
  spec.alpha_channel = 3;
  ASSERT_TRUE(out->open(path.string(), spec));
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
  ASSERT_TRUE(out->close());
}

// A black/white edge sweeps 64 pixels under a 360-degree shutter of 64
// samples. Each pixel is white in a share of the samples, which a float
// render of the values as stored gives exactly (black and white are the same
// numbers in every encoding); in linear light the pixel shows that share of
// white's light, sRGB-encoded in the PNG.
TEST_F(Velltrace, ABlurredEdgeAveragesLightAtEveryDepth) {
  const struct {
    const char* name;
    const char* file;
    OIIO::TypeDesc type;
    const char* depth;
  } cases[] = {{"8-bit PNG in 8-bit worlds", "edge8.png", OIIO::TypeDesc::UINT8, "8"},
               {"16-bit PNG in 16-bit worlds", "edge16.png", OIIO::TypeDesc::UINT16, "16"},
               {"float EXR in float worlds", "edge.exr", OIIO::TypeDesc::FLOAT, "32"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteEdge(work_ / c.file, 192, 4, 96, c.type);
    const std::vector<std::string> scene = {
        "render", "--layer-image",   c.file, "--size",     "64x4",        "--fps",
        "1",      "--frames",        "0",    "--samples",  "64",          "--override",
        "on",     "--shutter-angle", "360",  "--position", "0:0,2 1:64,2"};
    std::vector<std::string> share = scene, lit = scene;
    share.insert(share.end(),
                 {"--working-space", "none", "--depth", "32", "--output", "share/f_####.exr"});
    lit.insert(lit.end(), {"--depth", c.depth, "--output", "lit/f_####.png"});
    ASSERT_EQ(Run(share).status, 0);
    const Result r = Run(lit);
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t bands = std::string(c.depth) == "8" ? 1u : 0u;
    size_t said = 0;
    for (size_t at = r.err.find("band"); at != std::string::npos; at = r.err.find("band", at + 1))
      ++said;
    EXPECT_EQ(said, bands) << r.err;
    const Picture white = Load(work_ / "share/f_0000.exr"), out = Load(work_ / "lit/f_0000.png");
    ASSERT_EQ(out.width, 64);
    int middle = 0;
    double nearest = 1;
    for (int x = 0; x < 64; ++x) {
      const size_t i = static_cast<size_t>(64 + x) * 4;  // row 1
      const double f = white.f[i];
      // 8-bit worlds hold light to half of 1/255 (several sRGB code values
      // in the darks), deeper ones to well within a code value.
      const double held = std::string(c.depth) == "8" ? 0.5 / 255 : 0.0;
      const double low = 255 * SrgbEncode(std::max(0.0, f - held)) - 2;
      const double high = 255 * SrgbEncode(std::min(1.0, f + held)) + 2;
      EXPECT_GE(Code8(out, i), low) << "x " << x << ", white in " << f;
      EXPECT_LE(Code8(out, i), high) << "x " << x << ", white in " << f;
      if (std::fabs(f - 0.5) < nearest) {
        nearest = std::fabs(f - 0.5);
        middle = x;
      }
    }
    // Where half the samples are white: about 188, not the 128 of the values
    // as stored, at every depth.
    ASSERT_LT(nearest, 0.02);
    const size_t i = static_cast<size_t>(64 + middle) * 4;
    EXPECT_NEAR(Code8(out, i), 255 * SrgbEncode(white.f[i]), 2.0);
  }
}

// Every 8-bit sRGB value goes into the linear working space and back out as
// it was, to within a code value, whatever the alpha beside it; the 16-bit
// values of a PNG do in float worlds.
TEST_F(Velltrace, SrgbValuesRoundTripThroughTheWorkingSpace) {
  std::vector<uint8_t> p8;
  for (int a : {255, 128}) {
    for (int v = 0; v < 256; ++v) {
      p8.insert(p8.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v), 77,
                           static_cast<uint8_t>(a)});
    }
  }
  ASSERT_TRUE(Save(work_ / "ramp8.png", 256, 2, OIIO::TypeDesc::UINT8, p8.data()));
  std::vector<uint16_t> p16;
  for (int v = 0; v < 4096; ++v) {
    const auto s = static_cast<uint16_t>(v * 16 + v % 16);
    p16.insert(p16.end(), {s, static_cast<uint16_t>(65535 - s), 300, 65535});
  }
  ASSERT_TRUE(Save(work_ / "ramp16.png", 4096, 1, OIIO::TypeDesc::UINT16, p16.data()));
  const struct {
    const char* file;
    const char* depth;
    int width, height;
    double unit;  // of the source's code values in the 16-bit output
  } cases[] = {{"ramp8.png", "16", 256, 2, 257.0},
               {"ramp8.png", "32", 256, 2, 257.0},
               {"ramp16.png", "32", 4096, 1, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + c.depth);
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const Result r = Run({"render", "--layer-image", c.file, "--size", size, "--frames", "0",
                          "--samples", "1", "--depth", c.depth, "--output", "o/f_####.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture out = Load(work_ / "o/f_0000.png");
    ASSERT_EQ(out.type, OIIO::TypeDesc::UINT16);
    ASSERT_EQ(out.f.size(), static_cast<size_t>(c.width) * c.height * 4);
    for (size_t i = 0; i < out.f.size(); ++i) {
      const double in = c.unit == 1.0 ? p16[i] : p8[i];
      if (i % 4 == 3) {
        // Alpha as 16-bit worlds hold it: within a 16-bit code value.
        EXPECT_NEAR(out.f[i], in * c.unit, 1.0) << "alpha of pixel " << i / 4;
      } else {
        ASSERT_NEAR(out.f[i] / c.unit, in, 1.0) << "sample " << i;
      }
    }
    fs::remove_all(work_ / "o");
  }
}

// The display values of linear light as each file type is written: a 0.18
// grey and a 1.0 white from a linear EXR; and a PNG's 0.49 (125) as the 0.21
// of light it is in a float EXR.
TEST_F(Velltrace, FilesAreReadAndWrittenInTheirUsualSpaces) {
  std::vector<float> grey;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 32; ++x) {
      const float v = x < 16 ? 0.18f : 1.0f;
      grey.insert(grey.end(), {v, v, v, 1.0f});
    }
  }
  ASSERT_TRUE(Save(work_ / "grey.exr", 32, 16, OIIO::TypeDesc::FLOAT, grey.data()));
  const std::vector<std::string> still = {
      "render", "--layer-image", "grey.exr", "--size", "32x16", "--frames", "0", "--samples", "1"};
  const double grey8 = 255 * SrgbEncode(0.18);  // 117.7
  for (const char* depth : {"8", "32"}) {
    SCOPED_TRACE(std::string("PNG from ") + depth + "-bit worlds");
    std::vector<std::string> args = still;
    args.insert(args.end(), {"--depth", depth, "--quiet", "--output", "png/f_####.png"});
    ASSERT_EQ(Run(args).status, 0);
    const Picture png = Load(work_ / "png/f_0000.png");
    ASSERT_EQ(png.width, 32);
    EXPECT_NEAR(Code8(png, (8 * 32 + 4) * 4), grey8, 1.0);
    EXPECT_NEAR(Code8(png, (8 * 32 + 28) * 4), 255.0, 0.5);
    fs::remove_all(work_ / "png");
  }
  std::vector<std::string> movie = still;
  movie.insert(movie.end(), {"--output", "grey.mp4"});
  const Result r = Run(movie);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string rgb;
  ASSERT_TRUE(
      Shell(work_, "ffmpeg -nostdin -v error -i grey.mp4 -f rawvideo -pix_fmt rgb24 -", &rgb));
  ASSERT_GE(rgb.size(), 32u * 16u * 3u);
  EXPECT_NEAR(static_cast<unsigned char>(rgb[(8 * 32 + 4) * 3]), grey8, 3.0);
  EXPECT_GE(static_cast<unsigned char>(rgb[(8 * 32 + 28) * 3]), 252);

  std::vector<uint8_t> half(8 * 4 * 4, 125);
  for (size_t i = 3; i < half.size(); i += 4) half[i] = 255;
  ASSERT_TRUE(Save(work_ / "half.png", 8, 4, OIIO::TypeDesc::UINT8, half.data()));
  ASSERT_EQ(Run({"render", "--layer-image", "half.png", "--frames", "0", "--samples", "1",
                 "--depth", "32", "--output", "exr/f_####.exr"})
                .status,
            0);
  const Picture exr = Load(work_ / "exr/f_0000.exr");
  ASSERT_FALSE(exr.f.empty());
  EXPECT_NEAR(exr.f[(270 * 960 + 480) * 4], SrgbDecode(125 / 255.0), 1e-3);  // the centre
}

// The spaces named are the ones used: a PNG said to hold linear light is
// encoded on the way out, a PNG asked to hold linear light is not, in a
// scene file as on the command line; a name no config has, a config that
// is not there, or one $OCIO names, is refused before anything renders.
TEST_F(Velltrace, TheNamedSpacesAreTheOnesUsed) {
  std::vector<uint8_t> px(4 * 2 * 4, 46);
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  ASSERT_TRUE(Save(work_ / "dark.png", 4, 2, OIIO::TypeDesc::UINT8, px.data()));
  std::ofstream(work_ / "scene.json") << R"({"layer-image": "dark.png", "size": [4, 2],
      "frames": "0", "samples": 1, "output-colorspace": "lin_rec709", "output": "s/f_####.png"})";
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* file;
    double expected;  // red, in 8-bit code values
  } cases[] = {
      {"as stored", {"--working-space", "none"}, "o/f_0000.png", 46},
      {"sRGB through the working space", {}, "o/f_0000.png", 46},
      {"linear light, sRGB out",
       {"--layer-colorspace", "lin_rec709"},
       "o/f_0000.png",
       255 * SrgbEncode(46 / 255.0)},
      {"sRGB in, linear light out",
       {"--output-colorspace", "linear"},
       "o/f_0000.png",
       255 * SrgbDecode(46 / 255.0)},
      {"ACEScg as the working space", {"--working-space", "ACEScg"}, "o/f_0000.png", 46},
      {"the scene file's key",
       {"--scene", "scene.json"},
       "s/f_0000.png",
       255 * SrgbDecode(46 / 255.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"render", "--layer-image", "dark.png",    "--size",
                                     "4x2",    "--frames",      "0",           "--samples",
                                     "1",      "--output",      "o/f_####.png"};
    if (c.args.size() == 2 && c.args[0] == "--scene") args = {"render"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(Code8(Load(work_ / c.file), 0), c.expected, 1.0);
  }
  const struct {
    std::vector<std::string> args;
    const char* ocio;  // $OCIO, when set
    const char* said;
  } refused[] = {
      {{"--working-space", "lin_p3"}, nullptr, "--working-space: the colour config"},
      {{"--layer-colorspace", "Gamma9"}, nullptr, "--layer-colorspace: the colour config"},
      {{"--ocio-config", "missing.ocio"}, nullptr, "missing.ocio does not exist"},
      {{}, "bad.ocio", "cannot read the colour config bad.ocio ($OCIO)"},
  };
  std::ofstream(work_ / "bad.ocio") << UNPARSABLE_OCIO_CONFIG;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.said);
    if (c.ocio) setenv("OCIO", c.ocio, 1);
    std::vector<std::string> args = {"render", "--layer-image", "dark.png",
                                     "--size", "4x2",           "--frames",
                                     "0",      "--output",      "bad/f_####.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Run(args);
    unsetenv("OCIO");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(work_ / "bad"));
  }
}

}  // namespace
