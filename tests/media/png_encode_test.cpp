// Our PNG writer: every pixel decodes as written, at both depths, in files
// about the size of OpenImageIO's own.
#include "media/png_encode.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace vcli {
namespace {

using OIIO::ImageInput;
using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

// A picture with flat areas, gradients, noise and soft alpha, which exercises
// every filter.
Image Picture(int w, int h, SampleType type, unsigned seed) {
  Image image;
  image.Allocate(w, h, type);
  std::mt19937 random(seed);
  const uint32_t max = type == SampleType::kU8 ? 255 : 65535;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = (static_cast<size_t>(y) * w + x) * 4;
      const uint32_t v[4] = {x * max / std::max(1, w - 1),
                             static_cast<uint32_t>(x < w / 2 ? 7u : random()) % (max + 1),
                             (x * y * 31u) % (max + 1), y * max / std::max(1, h - 1)};
      for (int c = 0; c < 4; ++c) {
        if (type == SampleType::kU8) {
          image.u8[i + c] = static_cast<uint8_t>(v[c]);
        } else {
          image.u16[i + c] = static_cast<uint16_t>(v[c]);
        }
      }
    }
  }
  return image;
}

// The pixels a reader decodes from the bytes, as the image's sample type.
Image Decode(const std::vector<uint8_t>& bytes, SampleType type) {
  OIIO::Filesystem::IOMemReader reader(const_cast<uint8_t*>(bytes.data()), bytes.size());
  ImageSpec config, spec;
  config.attribute("oiio:UnassociatedAlpha", 1);  // the pixels as stored
  auto in = ImageInput::create("picture.png", false, &config, &reader);
  Image out;
  EXPECT_TRUE(in && in->set_ioproxy(&reader) && in->open("picture.png", spec, config))
      << OIIO::geterror();
  if (!in) return out;
  out.Allocate(spec.width, spec.height, type);
  const TypeDesc format = type == SampleType::kU8 ? TypeDesc::UINT8 : TypeDesc::UINT16;
  void* data = type == SampleType::kU8 ? static_cast<void*>(out.u8.data()) : out.u16.data();
  EXPECT_EQ(spec.nchannels, 4);
  EXPECT_TRUE(in->read_image(0, 0, 0, 4, format, data)) << in->geterror();
  return out;
}

size_t OiioSize(const Image& image) {
  std::vector<unsigned char> bytes;
  OIIO::Filesystem::IOVecOutput writer(bytes);
  const TypeDesc format = image.type == SampleType::kU8 ? TypeDesc::UINT8 : TypeDesc::UINT16;
  ImageSpec spec(image.width, image.height, 4, format);
  spec.attribute("oiio:UnassociatedAlpha", 1);
  auto out = ImageOutput::create("picture.png");
  const void* data =
      image.type == SampleType::kU8 ? static_cast<const void*>(image.u8.data()) : image.u16.data();
  EXPECT_TRUE(out->set_ioproxy(&writer) && out->open("picture.png", spec) &&
              out->write_image(format, data) && out->close());
  return bytes.size();
}

TEST(PngEncode, EveryPixelDecodesAsWritten) {
  const struct {
    int w, h;
    SampleType type;
  } cases[] = {{1, 1, SampleType::kU8},     {1, 1, SampleType::kU16},
               {3, 7, SampleType::kU8},     {97, 33, SampleType::kU16},
               {640, 360, SampleType::kU8}, {320, 180, SampleType::kU16}};
  for (const auto& c : cases) {
    const Image image = Picture(c.w, c.h, c.type, static_cast<unsigned>(c.w * 31 + c.h));
    std::vector<uint8_t> file;
    std::string error;
    ASSERT_TRUE(EncodePng(image, &file, &error)) << error;
    const Image back = Decode(file, c.type);
    ASSERT_EQ(back.width, c.w);
    ASSERT_EQ(back.height, c.h);
    EXPECT_EQ(back.u8, image.u8) << c.w << "x" << c.h;
    EXPECT_EQ(back.u16, image.u16) << c.w << "x" << c.h;
  }
}

// A writer keeps its file and filtered rows from frame to frame: a frame that
// compresses worse than the last (noise after a gradient, more than the
// room the buffer kept) and frames of other sizes still decode exactly.
TEST(PngEncode, BuffersKeptFromFrameToFrameHoldEachFrameWhole) {
  Image noise;
  noise.Allocate(301, 97, SampleType::kU8);
  std::mt19937 random(9);
  for (uint8_t& v : noise.u8) v = static_cast<uint8_t>(random());
  std::vector<uint8_t> file, filtered;
  for (const Image& image :
       {Picture(301, 97, SampleType::kU8, 1), noise, Picture(640, 360, SampleType::kU16, 2),
        Picture(5, 3, SampleType::kU8, 3), noise}) {
    std::string error;
    ASSERT_TRUE(EncodePng(image, &file, &error, PNG_COMPRESSION_LEVEL, 1, &filtered)) << error;
    const Image back = Decode(file, image.type);
    ASSERT_EQ(back.width, image.width);
    EXPECT_EQ(back.u8, image.u8) << image.width << "x" << image.height;
    EXPECT_EQ(back.u16, image.u16) << image.width << "x" << image.height;
  }
}

TEST(PngEncode, FilesAreAboutTheSizeOfOpenImageIOs) {
  for (const SampleType type : {SampleType::kU8, SampleType::kU16}) {
    const Image image = Picture(640, 360, type, 5);
    std::vector<uint8_t> file;
    std::string error;
    ASSERT_TRUE(EncodePng(image, &file, &error)) << error;
    const size_t theirs = OiioSize(image);
    EXPECT_LT(file.size(), theirs * 105 / 100) << file.size() << " against " << theirs;
  }
}

TEST(PngEncode, BandsCompressedApartAreOneZlibStreamOfTheData) {
  // zlib's own inflate (Python's zlib is the same library) reads the bands
  // as one stream, checksum and all, whatever their count and threads.
  const struct {
    size_t size, band;
    int threads;
  } cases[] = {{0, 64, 4},    {1, 64, 4},      {64, 64, 4},      {65, 64, 4},
               {5000, 37, 8}, {5000, 4096, 1}, {200000, 1000, 3}};
  std::mt19937 random(3);
  for (const auto& c : cases) {
    std::vector<uint8_t> data(c.size);
    for (size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<uint8_t>(i % 300 < 150 ? i / 7 : random());
    }
    std::vector<uint8_t> packed;
    ASSERT_TRUE(
        ZlibInBands(data.data(), data.size(), PNG_COMPRESSION_LEVEL, c.threads, c.band, &packed));
    std::vector<uint8_t> back(data.size() + 1);
    uLongf length = back.size();
    ASSERT_EQ(uncompress(back.data(), &length, packed.data(), packed.size()), Z_OK)
        << c.size << " in bands of " << c.band;
    back.resize(length);
    EXPECT_TRUE(back == data) << c.size << " in bands of " << c.band;
  }
}

TEST(PngEncode, AFrameCompressedOnSeveralThreadsDecodesToTheSamePixels) {
  // Large enough to be compressed in bands: the pixels of one thread's file.
  const Image image = Picture(2048, 1600, SampleType::kU16, 11);
  ASSERT_GE(image.u16.size() * 2, PARALLEL_DEFLATE_BYTES);
  std::vector<uint8_t> one, four;
  std::string error;
  ASSERT_TRUE(EncodePng(image, &one, &error)) << error;
  ASSERT_TRUE(EncodePng(image, &four, &error, PNG_COMPRESSION_LEVEL, PARALLEL_DEFLATE_THREADS))
      << error;
  EXPECT_FALSE(one == four);  // the other compressor's file
  EXPECT_TRUE(Decode(four, SampleType::kU16).u16 == image.u16);
  EXPECT_LT(four.size(), one.size() * 102 / 100);
}

TEST(PngEncode, RefusesWhatPngCannotHold) {
  std::vector<uint8_t> file;
  std::string error;
  Image floats;
  floats.Allocate(2, 2, SampleType::kF32);
  EXPECT_FALSE(EncodePng(floats, &file, &error));
  Image empty;
  EXPECT_FALSE(EncodePng(empty, &file, &error));
  EXPECT_NE(error.find("0x0"), std::string::npos) << error;
}

}  // namespace
}  // namespace vcli
