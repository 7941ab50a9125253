// Reading image files: associated alpha divided, unreadable files named.
#include "media/image_read.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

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
  spec.alpha_channel = 3;
  const float px[4] = {0.25f, 0.125f, 0.0f, 0.5f};
  ASSERT_TRUE(out->open(path, spec) && out->write_image(OIIO::TypeDesc::FLOAT, px));
  out->close();
  Image back;
  std::string error;
  ASSERT_TRUE(ReadImage(path, &back, &error)) << error;
  ASSERT_EQ(back.type, SampleType::kF32);
  EXPECT_FLOAT_EQ(back.f32[0], 0.5f);
  EXPECT_FLOAT_EQ(back.f32[1], 0.25f);
}

TEST_F(ImageRead, UnreadableFilesSayWhy) {
  Image im;
  std::string error;
  EXPECT_FALSE(ReadImage((dir_ / "missing.png").string(), &im, &error));
  EXPECT_NE(error.find("does not exist"), std::string::npos);
  const fs::path junk = dir_ / "junk.png";
  FILE* f = std::fopen(junk.c_str(), "w");
  std::fputs("not a picture", f);
  std::fclose(f);
  EXPECT_FALSE(ReadImage(junk.string(), &im, &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace vcli
