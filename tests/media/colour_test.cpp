// Our own colour config and the conversions made from it, held to sRGB's own
// formulas (IEC 61966-2-1) at every sample type and world depth.
#include "media/colour.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/colour_fixtures.h"

namespace {

using namespace vcli;
using vcli_test::SrgbDecode;
using vcli_test::SrgbEncode;
using vcli_test::UNPARSABLE_OCIO_CONFIG;
namespace fs = std::filesystem;

// A failed load is reported here with EXPECT, which does not stop the test, so the pointer can
// come back null. Each caller therefore checks it with ASSERT_TRUE before using it.
std::shared_ptr<const ColourConfig> Ours() {
  std::string error;
  auto config = ColourConfig::Load(BuiltInColourConfigPath(), &error);
  EXPECT_TRUE(config) << error;
  return config;
}

TEST(ColourConfig, OursNamesItsSpacesByNameAliasRoleAndAnyCase) {
  const auto config = Ours();
  ASSERT_TRUE(config);
  // An empty space is what Find gives for a name the config does not know: "Gamma2.2" and the
  // empty name are both answered that way. The other rows reach a space by its own name, another
  // case, an alias or a role, and Find returns the space's own spelling whichever was asked.
  const struct {
    const char* name;
    const char* space;
  } cases[] = {{"lin_rec709", "lin_rec709"},
               {"LINEAR", "lin_rec709"},
               {"scene_linear", "lin_rec709"},
               {"srgb", "sRGB"},
               {"Rec.709", "rec709"},
               {"acescg", "ACEScg"},
               {"data", "raw"},
               {"Gamma2.2", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(config->Find(c.name), c.space) << c.name;
  // Linear is about the transfer curve and not the primaries, so lin_rec709 and ACEScg both count.
  // The raw space holds data and has no light to be linear in, so it is on the other side.
  for (const char* s : {"lin_rec709", "ACEScg"}) EXPECT_TRUE(config->IsLinear(s)) << s;
  for (const char* s : {"sRGB", "rec709", "raw"}) EXPECT_FALSE(config->IsLinear(s)) << s;
}

TEST(ColourConfig, DefaultsFollowTheFileAndItsType) {
  const auto config = Ours();
  ASSERT_TRUE(config);
  // With no colour space named by the file, the sample type decides: integers are taken as sRGB
  // and floats as linear light. A name the config can place wins over the type, so "Linear" makes
  // even 16-bit integers lin_rec709.
  EXPECT_EQ(DefaultLayerSpace(*config, "", SampleType::kU8), "sRGB");
  EXPECT_EQ(DefaultLayerSpace(*config, "", SampleType::kU16), "sRGB");
  EXPECT_EQ(DefaultLayerSpace(*config, "", SampleType::kF32), "lin_rec709");
  EXPECT_EQ(DefaultLayerSpace(*config, "Linear", SampleType::kU16), "lin_rec709");
  EXPECT_EQ(DefaultLayerSpace(*config, "GammaCorrected2.2", SampleType::kU8), "sRGB");
  EXPECT_EQ(DefaultOutputSpace(*config, "exr"), "lin_rec709");
  for (const char* ext : {"png", "tif", "mp4", "mkv"}) {
    EXPECT_EQ(DefaultOutputSpace(*config, ext), "sRGB") << ext;
  }
}

TEST(ColourConfig, AConfigThatIsNotThereOrDoesNotParseIsRefused) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("velltrace_colour_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before Load reads it below.
  std::ofstream(dir / "bad.ocio") << UNPARSABLE_OCIO_CONFIG;
  const struct {
    fs::path path;
    const char* said;
  } cases[] = {{dir / "missing.ocio", "does not exist"},
               {dir, "is not a file"},
               {dir / "bad.ocio", "cannot read the colour config"}};
  // Each refusal must carry its own reason, so the three causes stay distinct to the user and a
  // failure for the wrong cause does not pass.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ColourConfig::Load(c.path.string(), &error)) << c.path;
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
  }
  fs::remove_all(dir);
}

TEST(ColourConversion, SameSpacesAndDataNeedNoneAndUnknownNamesAreSaid) {
  const auto config = Ours();
  ASSERT_TRUE(config);
  std::string error;
  // Conversion returns null in two situations, and only the error tells them apart. It stays empty
  // when there is nothing to convert, as between an alias and its own space or from raw data, and
  // is filled when a name is unknown. A caller that tests the pointer alone would mistake one for
  // the other.
  EXPECT_FALSE(config->Conversion("linear", "lin_rec709", &error));
  EXPECT_FALSE(config->Conversion("raw", "sRGB", &error));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(config->Conversion("sRGB", "lin_p3", &error));
  EXPECT_NE(error.find("has no colour space lin_p3"), std::string::npos) << error;
}

// sRGB samples of every type into linear light, and linear light back into
// sRGB worlds of every depth, alpha untouched.
TEST(ColourConversion, ImagesAndWorldsConvertAsTheFormulasSay) {
  const auto config = Ours();
  ASSERT_TRUE(config);
  std::string error;
  const auto in = config->Conversion("sRGB", "lin_rec709", &error);
  const auto out = config->Conversion("lin_rec709", "sRGB", &error);
  ASSERT_TRUE(in && out) << error;
  for (const SampleType type : {SampleType::kU8, SampleType::kU16, SampleType::kF32}) {
    Image image;
    image.Allocate(256, 3, type);
    for (size_t i = 0; i < 256 * 3 * 4; ++i) {
      // The index divided by 4 is the pixel, so the four channels of a pixel share one value and
      // each row of 256 runs through 0 to 255. Alpha carries the ramp too, which shows up a curve
      // wrongly applied to it.
      const int v = static_cast<int>(i / 4 % 256);
      if (type == SampleType::kU8) image.u8[i] = static_cast<uint8_t>(v);
      // Multiplying by 257 takes 255 to 65535 exactly, so the 16-bit sample stands for the same
      // fraction, v / 255, as the other two types.
      if (type == SampleType::kU16) image.u16[i] = static_cast<uint16_t>(v * 257);
      if (type == SampleType::kF32) image.f32[i] = static_cast<float>(v) / 255.0f;
    }
    in->Apply(&image, 3);
    // Apply changes the image itself: whatever type went in, the result is float samples, read
    // from f32 from here on.
    ASSERT_EQ(image.type, SampleType::kF32);
    ASSERT_EQ(image.f32.size(), 256u * 3u * 4u);
    for (size_t i = 0; i < image.f32.size(); ++i) {
      const double v = static_cast<double>(i / 4 % 256) / 255.0;
      // Every fourth sample is alpha and must come back as it went in; the other three follow the
      // sRGB curve.
      ASSERT_NEAR(image.f32[i], i % 4 == 3 ? v : SrgbDecode(v), 2e-5) << i;
    }
  }
  const struct {
    vhost::Depth depth;
    // The sample value that stands for 1.0. A 16-bit host world has its white at 32768, unlike the
    // 65535 of a 16-bit image.
    double unit;  // of a host sample
  } depths[] = {{vhost::Depth::k8, 255.0}, {vhost::Depth::k16, 32768.0}, {vhost::Depth::k32, 1.0}};
  for (const auto& d : depths) {
    vhost::World world(64, 40, d.depth);  // more rows than one band, on several threads
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 64; ++x) {
        // Red runs through the whole range from 0 to 1 across the row, while green, blue and alpha
        // hold one value each.
        const float light[4] = {static_cast<float>(x) / 63.0f, 0.18f, 1.0f, 0.5f};
        StoreFloatPixel(light, world, x, y);
      }
    }
    out->Apply(world, 4);
    const Image back = WorldToImage(world, SampleType::kF32);
    for (int x = 0; x < 64; ++x) {
      // The last row, 39, is the one read back, so a conversion that stopped after its first band
      // of rows would be noticed.
      const size_t i = static_cast<size_t>(39 * 64 + x) * 4;
      // Within half a host step, and what float holds.
      const double tolerance = d.unit == 1.0 ? 2e-5 : 0.5 / d.unit + 1e-5;
      // The world rounds the light to its own steps before the conversion sees it, so the expected
      // value starts from the rounded one. At 8 bits 0.18 is 45.9 steps, held as 46, and the curve
      // is applied to 46 / 255, about 0.1804.
      const double held = d.unit == 1.0 ? x / 63.0 : std::round(x / 63.0 * d.unit) / d.unit;
      const double grey = d.unit == 1.0 ? 0.18 : std::round(0.18 * d.unit) / d.unit;
      EXPECT_NEAR(back.f32[i], SrgbEncode(held), tolerance) << x;
      EXPECT_NEAR(back.f32[i + 1], SrgbEncode(grey), tolerance);
      EXPECT_NEAR(back.f32[i + 2], 1.0, tolerance);
      // Alpha is not converted but is still rounded on storing: 0.5 is 127.5 steps at 8 bits, so
      // it can be off by half a step.
      EXPECT_NEAR(back.f32[i + 3], 0.5, 0.5 / std::max(1.0, d.unit) + 1e-6);
    }
  }
}

// Integer samples go by a table where each channel converts on its own, and
// through OpenColorIO where the channels mix: either way as the float
// samples of the same values would.
TEST(ColourConversion, IntegerSamplesConvertAsTheirFloatValues) {
  const auto config = Ours();
  ASSERT_TRUE(config);
  // lin_rec709 shares its primaries with sRGB, so each channel converts alone; ACEScg has other
  // primaries, so the channels mix. The two targets thus cover both ways through Apply.
  for (const char* to : {"lin_rec709", "ACEScg"}) {
    SCOPED_TRACE(to);
    std::string error;
    const auto c = config->Conversion("sRGB", to, &error);
    ASSERT_TRUE(c) << error;
    Image ints, floats;
    ints.Allocate(97, 5, SampleType::kU16);
    floats.Allocate(97, 5, SampleType::kF32);
    for (size_t i = 0; i < ints.u16.size(); ++i) {
      // The step is odd, so the 1940 samples are all different 16-bit values. They wrap for the
      // first time at sample 24, where 65544 becomes 8, which scatters them over the whole range.
      ints.u16[i] = static_cast<uint16_t>(i * 2731 % 65536);
      floats.f32[i] = static_cast<float>(ints.u16[i]) / 65535.0f;
    }
    c->Apply(&ints, 2);
    c->Apply(&floats, 1);
    ASSERT_EQ(ints.f32.size(), floats.f32.size());
    for (size_t i = 0; i < ints.f32.size(); ++i) ASSERT_NEAR(ints.f32[i], floats.f32[i], 1e-6) << i;
  }
}

}  // namespace
