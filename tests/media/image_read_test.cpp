// Reading image files: associated alpha divided, unreadable files named, and
// the channels and parts of EXR files beside the picture.
#include "media/image_read.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/exr_parts.h"
#include "tests/support/temp_folder.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;

class ImageRead : public TempFolder {};

TEST_F(ImageRead, AssociatedAlphaTiffIsDividedOnReading) {
  // Written by OpenImageIO's own convention: colour premultiplied in the file.
  const std::string path = (dir_ / "assoc.tif").string();
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out);
  OIIO::ImageSpec spec(1, 1, 4, OIIO::TypeDesc::FLOAT);
  // Names the fourth channel as alpha, which is what makes OpenImageIO treat the colour as
  // premultiplied when it writes the TIFF.
  spec.alpha_channel = 3;
  const float px[4] = {0.25f, 0.125f, 0.0f, 0.5f};
  ASSERT_TRUE(out->open(path, spec) && out->write_image(OIIO::TypeDesc::FLOAT, px));
  // The file is complete only once closed, and it is read back right after.
  out->close();
  Image back;
  std::string error;
  ASSERT_TRUE(ReadImage(path, &back, &error)) << error;
  ASSERT_EQ(back.type, SampleType::kF32);
  // The stored 0.25 divided by the alpha of 0.5; green likewise goes from 0.125 to 0.25.
  EXPECT_FLOAT_EQ(back.f32[0], 0.5f);
  EXPECT_FLOAT_EQ(back.f32[1], 0.25f);
}

TEST_F(ImageRead, UnreadableFilesSayWhy) {
  Image im;
  std::string error;
  EXPECT_FALSE(ReadImage((dir_ / "missing.png").string(), &im, &error));
  EXPECT_NE(error.find("does not exist"), std::string::npos);
  const fs::path junk = dir_ / "junk.png";
  // The name promises a PNG and the content is plain text, so the file exists and must fail later
  // than the missing one, with a different message.
  FILE* f = std::fopen(junk.c_str(), "w");
  std::fputs("not a picture", f);
  std::fclose(f);
  EXPECT_FALSE(ReadImage(junk.string(), &im, &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace vcli

namespace vcli {
namespace {

// A part of a test file: its name, data window and channels, each channel
// holding one value everywhere.
struct TestPart {
  const char* name;
  int x, y, width, height;
  // The three lists run in parallel: channel c has the type types[c] and the value values[c], so
  // they must be equally long.
  std::vector<std::string> channels;
  std::vector<OIIO::TypeDesc> types;
  std::vector<float> values;
};

// A tile of 0 writes scanlines; any other value is the side of square tiles. The result is false
// when the file could not be written.
bool WriteParts(const std::string& path, const std::vector<TestPart>& parts, int tile) {
  std::vector<OIIO::ImageSpec> specs;
  // One buffer for each part, all made before the loop. The pointers in data lead into these
  // buffers, so they must stay alive and unchanged until the file is written.
  std::vector<std::vector<unsigned char>> bytes(parts.size());
  std::vector<const void*> data;
  for (size_t i = 0; i < parts.size(); ++i) {
    const TestPart& p = parts[i];
    specs.push_back(
        vcli_test::TestPartSpec(p.name, p.x, p.y, p.width, p.height, 32, 24, p.channels));
    specs.back().channelformats = p.types;
    specs.back().tile_width = specs.back().tile_height = tile;
    // Each channel in its own type: ids as the integers they are.
    for (size_t px = 0; px < static_cast<size_t>(p.width) * p.height; ++px) {
      for (size_t c = 0; c < p.channels.size(); ++c) {
        // Four bytes suit both types used here, FLOAT and UINT. A narrower type such as HALF would
        // not fit this packing.
        unsigned char v[4];
        const uint32_t id = static_cast<uint32_t>(p.values[c]);
        std::memcpy(v,
                    p.types[c] == OIIO::TypeDesc::UINT ? static_cast<const void*>(&id)
                                                       : static_cast<const void*>(&p.values[c]),
                    4);
        bytes[i].insert(bytes[i].end(), v, v + 4);
      }
    }
    // Taken only after the part's last insert, since a growing vector may move its bytes.
    data.push_back(bytes[i].data());
  }
  // In OpenImageIO TypeUnknown says that the data is already in the file's own channel types, so
  // the ids are not converted as if they were floats.
  return vcli_test::WriteTestParts(path, specs, data, OIIO::TypeUnknown);
}

TEST_F(ImageRead, EachPartsChannelsComeFromThatPartScanlineOrTiled) {
  const OIIO::TypeDesc F = OIIO::TypeDesc::FLOAT, U = OIIO::TypeDesc::UINT;
  const std::vector<TestPart> parts = {
      {"beauty", 2, 3, 20, 10, {"R", "G", "B", "A"}, {F, F, F, F}, {0.25f, 0.125f, 0.5f, 0.5f}},
      // A larger id than a float's fraction holds past one: 2^24 - 1.
      {"passes",
       6,
       5,
       12,
       8,
       {"diffuse.R", "diffuse.G", "diffuse.B", "objectId"},
       {F, F, F, U},
       {0.75f, 0.5f, 0.25f, 16777215.0f}},
  };
  for (const int tile : {0, 16}) {
    SCOPED_TRACE(tile);
    const std::string path = (dir_ / ("parts" + std::to_string(tile) + ".exr")).string();
    ASSERT_TRUE(WriteParts(path, parts, tile)) << OIIO::geterror();
    ImageHeader header;
    ChannelPlan plan;
    std::string error;
    ASSERT_TRUE(ReadImageHeader(path, &header, &error)) << error;
    ASSERT_TRUE(PlanChannels(path, header, {}, &plan, &error)) << error;
    EXPECT_FALSE(plan.plain);
    ASSERT_EQ(plan.sets.size(), 2u);
    // The diffuse channels form the second set, from part 1, and -1 marks that the set has no
    // alpha. The id is not colour, so it is planned as a held channel.
    EXPECT_EQ(plan.sets[1].part, 1);
    EXPECT_EQ(plan.sets[1].alpha, -1);
    ASSERT_EQ(plan.held.size(), 1u);
    EXPECT_TRUE(plan.held[0].unsigned_int);
    ASSERT_EQ(plan.parts.size(), 2u);
    EXPECT_EQ(plan.parts[1].name, "passes");
    std::vector<Image> sets, held;
    ASSERT_TRUE(ReadChannelSets(path, header, nullptr, plan, &sets, &error)) << error;
    ASSERT_TRUE(ReadHeldChannels(path, header, nullptr, plan, &held, &error)) << error;
    // The picture divided by its alpha; the passes straight, whole where stored.
    ASSERT_EQ(sets[0].width, 20);
    // The first part has its alpha, so the stored 0.25 is divided by 0.5.
    EXPECT_EQ(sets[0].f32[0], 0.5f);
    EXPECT_EQ(sets[0].f32[3], 0.5f);
    ASSERT_EQ(sets[1].width, 12);
    EXPECT_EQ(sets[1].left, 6);
    EXPECT_EQ(sets[1].top, 5);
    const std::vector<float> passes(sets[1].f32.begin(), sets[1].f32.begin() + 4);
    // Without an alpha nothing is divided, and the fourth sample is filled with 1.
    EXPECT_EQ(passes, (std::vector<float>{0.75f, 0.5f, 0.25f, 1.0f}));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].left, 6);
    // Compared exactly: 16777215 still fits a float without rounding, so scaling or a detour
    // through half would show.
    EXPECT_EQ(held[0].f32[0], 16777215.0f);
  }
}

}  // namespace
}  // namespace vcli
