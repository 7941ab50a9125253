// Writing image files: straight colour kept, EXR premultiplied in the file, nothing left beside.
#include "cli/image_write.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/image_read.h"
#include "tests/cli/temp_folder.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;

// Writes small images into a temporary folder with WriteImageAtomic and reads them back, through
// ReadImage for what the program sees and through OpenImageIO for what the file holds. Pixels in
// memory are straight, so both readings are needed to tell where alpha is multiplied in. Counting
// the folder's entries afterwards shows whether a write left anything behind.
class ImageWrite : public TempFolder {};

TEST_F(ImageWrite, PngAndTiffKeepStraightColourUnderLowAlpha) {
  Image im;
  im.Allocate(2, 1, SampleType::kU16);
  // Premultiplying 60000 by 3/65535 would round to 3, and dividing back would give 65535.
  const uint16_t px[8] = {60000, 1000, 20, 3, 12345, 54321, 7, 65535};
  std::copy(px, px + 8, im.u16.begin());
  for (const char* name : {"a.png", "a.tif"}) {
    const std::string path = (dir_ / name).string();
    std::string error;
    ASSERT_TRUE(WriteImageAtomic(im, path, &error)) << error;
    Image back;
    ASSERT_TRUE(ReadImage(path, &back, &error)) << error;
    ASSERT_EQ(back.type, SampleType::kU16) << name;
    EXPECT_EQ(back.u16, im.u16) << name;  // alpha 3 would crush colour if premultiplied
  }
  // Nothing but the two files: the temporary names are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(ImageWrite, ExrIsPremultipliedInTheFileAndStraightInMemory) {
  Image im;
  im.Allocate(1, 1, SampleType::kF32);
  im.f32 = {0.8f, 0.4f, 0.2f, 0.5f};
  const std::string path = (dir_ / "a.exr").string();
  std::string error;
  ASSERT_TRUE(WriteImageAtomic(im, path, &error)) << error;
  auto in = OIIO::ImageInput::open(path);
  ASSERT_TRUE(in);
  float raw[4];
  // Read past ReadImage, so these are the stored samples: 0.8 * 0.5 = 0.4.
  ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, raw));
  EXPECT_FLOAT_EQ(raw[0], 0.4f);
  EXPECT_FLOAT_EQ(raw[3], 0.5f);
  Image back;
  ASSERT_TRUE(ReadImage(path, &back, &error)) << error;
  EXPECT_FLOAT_EQ(back.f32[0], 0.8f);
  EXPECT_FLOAT_EQ(back.f32[1], 0.4f);
}

TEST_F(ImageWrite, NeverReplacingLeavesAnExistingFileAsItWas) {
  Image im;
  im.Allocate(2, 2, SampleType::kU8);
  const std::string path = (dir_ / "a.png").string();
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("keep", f);
  std::fclose(f);
  std::string error;
  bool existed = false;
  // With the fourth argument given, an existing file is a success and not an error; the flag alone
  // tells that nothing was written.
  ASSERT_TRUE(WriteImageAtomic(im, path, &error, &existed)) << error;
  EXPECT_TRUE(existed);
  // Still the four bytes of "keep", which no PNG could fit in.
  EXPECT_EQ(fs::file_size(path), 4u);
  fs::remove(path);
  // The flag is still true from the first call, so the function has to clear it itself.
  ASSERT_TRUE(WriteImageAtomic(im, path, &error, &existed)) << error;
  EXPECT_FALSE(existed);
  EXPECT_GT(fs::file_size(path), 4u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vcli
