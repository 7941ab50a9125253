// EXR's ZIP chunks by our own encoder: every sample decodes as OpenEXR wrote
// it uncompressed, whatever the window, storage and chunking; anything but an
// uncompressed scanline file is refused without reading past its end.
#include "media/exr_zip.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "media/image_write.h"
#include "tests/support/temp_folder.h"

namespace vcli {
namespace {

class ExrZip : public TempFolder {};

// Gradients beside noise of every bit (chunks deflate cannot shrink are
// stored as they are), with alpha from 0 to 1.
Image Picture(int w, int h, bool noise, unsigned seed) {
  Image image;
  image.Allocate(w, h, SampleType::kF32);
  std::mt19937 random(seed);
  for (size_t i = 0; i < image.f32.size(); ++i) {
    const uint32_t bits = random();
    float v = 0;
    std::memcpy(&v, &bits, sizeof v);
    const size_t pixel = i / 4;
    image.f32[i] = noise ? v : static_cast<float>(pixel % 97) / 13.0f + (i % 4 == 3 ? 0.0f : 0.25f);
    if (i % 4 == 3 && !noise) image.f32[i] = static_cast<float>(pixel % 11) / 10.0f;
  }
  return image;
}

TEST_F(ExrZip, EverySampleDecodesAsTheUncompressedFileHoldsIt) {
  const struct {
    const char* compression;
    bool half;
    int width, height, top;
    bool noise;
  } cases[] = {
      {"zip", false, 7, 37, -5, false}, {"zip", true, 5, 16, 0, false},
      {"zip", false, 9, 33, 100, true}, {"zip", true, 3, 17, 1, true},
      {"zips", false, 3, 3, 2, false},  {"zips", true, 1, 1, 0, true},
      {"zip", false, 1, 1, 0, false},   {"zip", true, 64, 40, -40, false},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.compression) + (c.half ? " half " : " float ") +
                              std::to_string(c.width) + "x" + std::to_string(c.height);
    Image image = Picture(c.width, c.height, c.noise, static_cast<unsigned>(c.width * c.height));
    image.top = c.top;
    ExrOptions exr;
    exr.half = c.half;
    exr.full_height = c.height + 200;
    OIIO::ImageBuf files[2];
    for (int i = 0; i < 2; ++i) {
      exr.compression = i == 0 ? "none" : c.compression;
      // A name of its own: OpenImageIO keeps what it read of a file by its name.
      const std::string path =
          (dir_ / (std::to_string(&c - cases) + exr.compression + ".exr")).string();
      std::string error;
      ASSERT_EQ(WriteImage(image, path, Placing(), &error, nullptr, &exr), Placed::kPlaced)
          << label << ": " << error;
      files[i].reset(path);
      ASSERT_TRUE(files[i].read(0, 0, true, OIIO::TypeDesc::FLOAT)) << label;
    }
    const OIIO::ImageSpec& zipped = files[1].nativespec();
    EXPECT_EQ(zipped.get_string_attribute("compression"), c.compression) << label;
    EXPECT_EQ(zipped.y, c.top) << label;
    EXPECT_EQ(zipped.height, c.height) << label;
    EXPECT_EQ(zipped.format, c.half ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::FLOAT) << label;
    // Bit for bit, NaNs of the noise too.
    const size_t bytes = image.f32.size() * sizeof(float);
    ASSERT_EQ(files[1].spec().image_bytes(), bytes) << label;
    EXPECT_EQ(std::memcmp(files[0].localpixels(), files[1].localpixels(), bytes), 0) << label;
  }
}

// How a test's file is made.
struct Made {
  const char* compression = "none";
  bool tiled = false;
  OIIO::TypeDesc format = OIIO::TypeDesc::FLOAT;
  bool lines = true;  // false: the header alone, as a writer closed before its lines leaves it
};

// A file of `image` in memory, as OpenEXR writes one.
std::vector<uint8_t> Uncompressed(const Image& image, const Made& made = Made()) {
  std::vector<uint8_t> bytes;
  OIIO::Filesystem::IOVecOutput sink(bytes);
  OIIO::ImageSpec spec(image.width, image.height, 4, made.format);
  spec.attribute("compression", made.compression);
  // A fixed date: OpenImageIO stamps the clock's, and two files compared byte for byte
  // must not differ because a second passed between them.
  spec.attribute("DateTime", "2000:01:01 00:00:00");
  if (made.tiled) spec.tile_width = spec.tile_height = 16;
  auto out = OIIO::ImageOutput::create("exr");
  EXPECT_TRUE(out && out->set_ioproxy(&sink) && out->open(".exr", spec) &&
              (!made.lines || out->write_image(OIIO::TypeDesc::FLOAT, image.f32.data())) &&
              out->close());
  return bytes;
}

TEST_F(ExrZip, TheFileIsTheSameOnAnyNumberOfThreads) {
  const std::vector<uint8_t> plain = Uncompressed(Picture(40, 90, false, 3));
  std::vector<uint8_t> one, many;
  std::string error;
  ASSERT_TRUE(ZipExrFile(plain, 16, 1, &one, &error)) << error;
  ASSERT_TRUE(ZipExrFile(plain, 16, 4, &many, &error)) << error;
  EXPECT_EQ(one, many);
  EXPECT_LT(one.size(), plain.size());
}

TEST_F(ExrZip, AnythingButAnUncompressedScanlineFileIsRefused) {
  const Image image = Picture(3, 20, false, 5);
  const std::vector<uint8_t> plain = Uncompressed(image);
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(ZipExrFile(plain, 1, 1, &out, &error)) << error;
  // Cut anywhere, the file lacks some of what its header promises.
  for (size_t n = 0; n < plain.size(); ++n) {
    const std::vector<uint8_t> cut(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(ZipExrFile(cut, 16, 1, &out, &error)) << n << " bytes";
  }
  Made zipped, tiled;
  zipped.compression = "zip";
  tiled.tiled = true;
  EXPECT_FALSE(ZipExrFile(Uncompressed(image, zipped), 16, 1, &out, &error));
  EXPECT_FALSE(ZipExrFile(Uncompressed(image, tiled), 16, 1, &out, &error));
  EXPECT_FALSE(ZipExrFile(plain, 8, 1, &out, &error));  // a chunk ZIP does not have
  EXPECT_EQ(error, "internal: not an uncompressed scanline EXR file");
}

TEST_F(ExrZip, AFloatRgbaHeaderTakesTheLinesOfTheImagePremultiplied) {
  const Image image = Picture(21, 35, false, 9);
  Image premultiplied = image;
  for (size_t i = 0; i < premultiplied.f32.size(); i += 4) {
    for (int c = 0; c < 3; ++c) premultiplied.f32[i + c] *= premultiplied.f32[i + 3];
  }
  Made header;
  header.lines = false;
  std::vector<uint8_t> ours, theirs;
  std::string error;
  for (const int lines : {1, 16}) {
    ASSERT_TRUE(ZipExrRgba(Uncompressed(image, header), image, lines, 3, &ours));
    ASSERT_TRUE(ZipExrFile(Uncompressed(premultiplied), lines, 1, &theirs, &error)) << error;
    EXPECT_EQ(ours, theirs) << lines;
  }
  // Only a header of float RGBA of the image's size, without lines.
  Made half = header;
  half.format = OIIO::TypeDesc::HALF;
  EXPECT_FALSE(ZipExrRgba(Uncompressed(image, half), image, 16, 1, &ours));
  EXPECT_FALSE(ZipExrRgba(Uncompressed(image), image, 16, 1, &ours));
  EXPECT_FALSE(ZipExrRgba(Uncompressed(Picture(21, 34, false, 9), header), image, 16, 1, &ours));
  EXPECT_FALSE(ZipExrRgba(Uncompressed(Picture(20, 35, false, 9), header), image, 16, 1, &ours));
}

TEST(ExrZipLines, OfEachCompressionByItsName) {
  EXPECT_EQ(ZipChunkLines("zip"), 16);
  EXPECT_EQ(ZipChunkLines("zip:4"), 16);
  EXPECT_EQ(ZipChunkLines("zips"), 1);
  for (const char* other : {"none", "piz", "zipx", "dwaa", ""}) EXPECT_EQ(ZipChunkLines(other), 0);
}

}  // namespace
}  // namespace vcli
