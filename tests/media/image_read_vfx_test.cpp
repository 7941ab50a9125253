// Reading the files VFX pipelines make, and files that lie about themselves:
// headers are checked before their sizes are allocated, EXR alpha is the
// channel named A, the display window is the picture's frame, DPX keeps its
// 10 bits exactly.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/image_read.h"
#include "tests/support/handmade_files.h"
#include "tests/support/temp_folder.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;
using vcli_test::LyingPng;
using vcli_test::LyingTiff;
using vcli_test::PatchExrWindow;
using vcli_test::WriteBytes;
using vcli_test::WriteFlatExr;

class ImageReadFiles : public TempFolder {
 protected:
  std::string Path(const char* name) const { return (dir_ / name).string(); }
};

// ---- Headers that lie -------------------------------------------------------------

TEST_F(ImageReadFiles, HugeDeclaredSizesAreRefusedBeforeAnyPixelIsAllocated) {
  // Each size is over the limit by its area, including the one that is a single row high: 2^30
  // pixels against 268435456. The smallest, 20000 x 20000, is 400 million.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* size;
  } cases[] = {
      {"png_50000.png", LyingPng(50000, 50000), "50000x50000"},
      {"png_20000.png", LyingPng(20000, 20000), "20000x20000"},
      {"tiff_50000.tif", LyingTiff(50000, 50000), "50000x50000"},
      {"tiff_wide.tif", LyingTiff(1u << 30, 1), "1073741824x1"},
  };
  for (const auto& c : cases) {
    WriteBytes(dir_ / c.name, c.bytes);
    // Keeps the files as tiny as they are meant to be, so the sizes come from the header's claim
    // and not from stored pixels.
    ASSERT_LT(c.bytes.size(), 200u) << c.name;
    ImageHeader header;
    std::string error;
    // Reading the header succeeds whatever size it declares. The refusal is the work of
    // CheckImageSize, so code that reads the header itself must call it before it reads pixels.
    ASSERT_TRUE(ReadImageHeader(Path(c.name), &header, &error)) << c.name << ": " << error;
    // Declared, not allocated: the check runs on the header alone.
    EXPECT_FALSE(CheckImageSize(Path(c.name), header, DEFAULT_MAX_LAYER_PIXELS, &error)) << c.name;
    EXPECT_NE(error.find(c.size), std::string::npos) << error;
    EXPECT_NE(error.find("limit of 268435456 pixels"), std::string::npos) << error;
    Image image;
    // ReadImage goes through the same refusal on its own, without the caller checking first.
    EXPECT_FALSE(ReadImage(Path(c.name), &image, &error)) << c.name;
    EXPECT_TRUE(image.u8.empty());
  }
}

TEST_F(ImageReadFiles, AHeaderWithinTheLimitButPixelsMissingFailsCleanly) {
  // 300 x 200 is 60000 pixels, far below the limit, so the size check lets both files through and
  // the failure comes from decoding.
  WriteBytes(dir_ / "short.png", LyingPng(300, 200));
  WriteBytes(dir_ / "short.tif", LyingTiff(300, 200));
  for (const char* name : {"short.png", "short.tif"}) {
    Image image;
    std::string error;
    EXPECT_FALSE(ReadImage(Path(name), &image, &error)) << name;
    EXPECT_NE(error.find("cannot read the pixels of"), std::string::npos) << error;
  }
  // A lower limit is the user's to set.
  ImageHeader header;
  std::string error;
  ASSERT_TRUE(ReadImageHeader(Path("short.png"), &header, &error)) << error;
  // One pixel fewer than the picture has, the closest limit that must refuse it.
  EXPECT_FALSE(CheckImageSize(Path("short.png"), header, 300 * 200 - 1, &error));
  EXPECT_NE(error.find("300x200, more than the limit of 59999 pixels"), std::string::npos) << error;
}

TEST_F(ImageReadFiles, AnExrWhoseDataWindowWasChangedKeepsItsFrame) {
  ASSERT_TRUE(WriteFlatExr(dir_ / "a.exr", 20, 20, {"R", "G", "B", "A"}, {0.5f, 0.25f, 0, 1}));
  // In the order xMin, yMin, xMax, yMax, with both ends included. Only the data window is patched,
  // so the display window still says 20 x 20.
  const int32_t wide[4] = {0, 0, 1245223, 19};  // one byte of xMax changed
  ASSERT_TRUE(PatchExrWindow(dir_ / "a.exr", "dataWindow", wide));
  ImageHeader header;
  std::string error;
  ASSERT_TRUE(ReadImageHeader(Path("a.exr"), &header, &error)) << error;
  EXPECT_EQ(header.full_width, 20);
  EXPECT_EQ(header.full_height, 20);
  // PixelRect leaves its right and bottom edges out, hence one more than the xMax in the file.
  EXPECT_EQ(header.data.right, 1245224);
  // The widened window has 1245224 x 20 pixels, about 25 million, which is still within the limit.
  // So it is the frame passed to ReadImagePixels, and not this check, that keeps the image small.
  EXPECT_TRUE(CheckImageSize(Path("a.exr"), header, DEFAULT_MAX_LAYER_PIXELS, &error));
  // What the 20x20 frame shows is all that is decoded and kept; OpenEXR
  // reads the short lines without complaint, so the pixels are whatever the
  // file holds.
  const PixelRect frame{0, 0, 20, 20};
  Image image;
  ASSERT_TRUE(ReadImagePixels(Path("a.exr"), header, &frame, &image, &error)) << error;
  EXPECT_EQ(image.width, 20);
  EXPECT_EQ(image.height, 20);
}

TEST_F(ImageReadFiles, AnExrClaimingHugeTilesIsRefused) {
  OIIO::ImageSpec spec(8, 8, 4, OIIO::TypeDesc::HALF);
  // The file is written with honest 4 x 4 tiles first, so only the tile description is wrong after
  // the patch.
  spec.tile_width = spec.tile_height = 4;
  std::vector<uint16_t> px(8 * 8 * 4, 0x3C00);
  auto out = OIIO::ImageOutput::create(Path("t.exr"));
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->open(Path("t.exr"), spec) && out->write_image(OIIO::TypeDesc::HALF, px.data()));
  out->close();
  // 12000 x 12000 tiles for 64 stored pixels: gigabytes of tile buffers.
  ASSERT_TRUE(vcli_test::PatchExrAttribute(dir_ / "t.exr", "tiles", "tiledesc", {12000, 12000}));
  ImageHeader header;
  std::string error;
  ASSERT_TRUE(ReadImageHeader(Path("t.exr"), &header, &error)) << error;
  // 144 million pixels a tile would pass the limit of 268435456 by itself. The refusal comes from
  // comparing the tile with the 64 pixels the file stores.
  EXPECT_FALSE(CheckImageSize(Path("t.exr"), header, DEFAULT_MAX_LAYER_PIXELS, &error));
  EXPECT_NE(error.find("declares tiles of 144000000 pixels, more than its 64 stored pixels need"),
            std::string::npos)
      << error;
}

TEST_F(ImageReadFiles, ADpxWhoseUserDataCannotFitIsRefusedBeforeOpenImageIOOpensIt) {
  std::vector<uint16_t> px(4 * 2 * 3, 1000);
  OIIO::ImageSpec spec(4, 2, 3, OIIO::TypeDesc::UINT16);
  spec.attribute("oiio:BitsPerSample", 10);
  auto out = OIIO::ImageOutput::create(Path("u.dpx"));
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->open(Path("u.dpx"), spec) &&
              out->write_image(OIIO::TypeDesc::UINT16, px.data()));
  // The writer must be done with the file before its header is changed in place.
  out->close();
  // The user-data length of the file header, in the file's byte order: the
  // reader would allocate it, then abort the process on its sign.
  std::fstream f(Path("u.dpx"), std::ios::in | std::ios::out | std::ios::binary);
  char magic[4] = {};
  f.read(magic, 4);
  // The magic number tells the byte order: it reads SDPX in a big-endian file and reversed in a
  // little-endian one.
  const bool big = std::memcmp(magic, "SDPX", 4) == 0;
  const unsigned char user[4] = {0xAD, 0, 0, 0};
  // A seek is also what a file stream needs between reading and writing.
  f.seekp(32);
  // The bytes go in as listed for a big-endian file and backwards otherwise, so either way the
  // length is 0xAD000000. That is 2902458368, above 2^31, and so negative when taken as a signed
  // 32-bit number.
  for (int i = 0; i < 4; ++i) f.put(static_cast<char>(user[big ? i : 3 - i]));
  // Flushes the patch to the file before the header is read.
  f.close();
  ImageHeader header;
  std::string error;
  EXPECT_FALSE(ReadImageHeader(Path("u.dpx"), &header, &error));
  EXPECT_NE(error.find("declares 2902458368 bytes of user data"), std::string::npos) << error;
}

TEST_F(ImageReadFiles, AFileThatChangedSinceItsHeaderWasReadIsNamed) {
  ASSERT_TRUE(WriteFlatExr(dir_ / "a.exr", 4, 4, {"R", "G", "B", "A"}, {1, 1, 1, 1}));
  ImageHeader header;
  std::string error;
  ASSERT_TRUE(ReadImageHeader(Path("a.exr"), &header, &error)) << error;
  // The same path now holds a picture one pixel wider, while the header still describes the 4 x 4
  // one. Buffers sized by the old header would not match the new pixels.
  ASSERT_TRUE(WriteFlatExr(dir_ / "a.exr", 5, 4, {"R", "G", "B", "A"}, {1, 1, 1, 1}));
  Image image;
  // No rectangle is given, so the whole data window is asked for.
  EXPECT_FALSE(ReadImagePixels(Path("a.exr"), header, nullptr, &image, &error));
  EXPECT_NE(error.find("changed since its header was read"), std::string::npos) << error;
}

// ---- EXR channels -------------------------------------------------------------------

TEST_F(ImageReadFiles, ExrAlphaIsTheChannelNamedA) {
  // Where there is an alpha the stored colour is divided by it, as 0.25 / 0.5 gives 0.5. Without
  // one the colour stays as stored and the layer is opaque. In the last case the unnamed layer
  // gives 0.25 / 0.25 = 1, and the 0.9 of the spec channels must not appear anywhere.
  const struct {
    const char* label;
    std::vector<std::string> channels;
    std::vector<float> values;  // stored: colour premultiplied where there is an alpha
    float straight[4];          // what the layer is
  } cases[] = {
      {"RGB and depth: opaque, depth is no alpha",
       {"R", "G", "B", "Z"},
       {0.5f, 0.25f, 0.125f, 7},
       {0.5f, 0.25f, 0.125f, 1}},
      {"RGB and a normal: opaque",
       {"R", "G", "B", "N.x"},
       {0.5f, 0.25f, 0.125f, 0},
       {0.5f, 0.25f, 0.125f, 1}},
      {"RGB alone: opaque", {"R", "G", "B"}, {0.5f, 0.25f, 0.125f}, {0.5f, 0.25f, 0.125f, 1}},
      {"RGBA and extras",
       {"R", "G", "B", "A", "Z", "N.x"},
       {0.25f, 0.125f, 0, 0.5f, 9, 0},
       {0.5f, 0.25f, 0, 0.5f}},
      {"luminance", {"Y"}, {0.75f}, {0.75f, 0.75f, 0.75f, 1}},
      {"luminance and alpha", {"Y", "A"}, {0.25f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}},
      {"a named layer with its own alpha",
       {"diffuse.R", "diffuse.G", "diffuse.B", "diffuse.A"},
       {0.25f, 0.125f, 0, 0.5f},
       {0.5f, 0.25f, 0, 0.5f}},
      {"the unnamed layer before a named one",
       {"R", "G", "B", "A", "spec.R", "spec.G", "spec.B", "spec.A"},
       {0.25f, 0.25f, 0.25f, 0.25f, 0.9f, 0.9f, 0.9f, 0.9f},
       {1, 1, 1, 0.25f}},
  };
  for (const auto& c : cases) {
    // The cases overwrite one file name, so ReadImage also has to take the file afresh every time.
    ASSERT_TRUE(WriteFlatExr(dir_ / "c.exr", 3, 2, c.channels, c.values)) << c.label;
    Image image;
    std::string error;
    ASSERT_TRUE(ReadImage(Path("c.exr"), &image, &error)) << c.label << ": " << error;
    ASSERT_EQ(image.type, SampleType::kF32) << c.label;
    ASSERT_EQ(image.f32.size(), 3u * 2 * 4) << c.label;
    for (size_t i = 0; i < image.f32.size(); ++i) {
      ASSERT_FLOAT_EQ(image.f32[i], c.straight[i % 4]) << c.label << ", sample " << i;
    }
  }
  // Depth alone is no picture: it is refused, not shown as grey the way a lone Y is.
  ASSERT_TRUE(WriteFlatExr(dir_ / "z.exr", 2, 2, {"Z"}, {3}));
  Image image;
  std::string error;
  EXPECT_FALSE(ReadImage(Path("z.exr"), &image, &error));
  EXPECT_NE(error.find("has no R, G, B or Y channel"), std::string::npos) << error;
}

// ---- Display and data windows ---------------------------------------------------------

// An EXR whose display window is 0,0 to fw-1,fh-1 and whose data window
// starts at (dx, dy) with w x h pixels, red = x + 100 y in frame coordinates,
// optionally tiled.
bool WriteWindowedExr(const fs::path& path, int fw, int fh, int dx, int dy, int w, int h,
                      bool tiled) {
  OIIO::ImageSpec spec(w, h, 4, OIIO::TypeDesc::FLOAT);
  // The origin of the data window in frame coordinates. The full_ fields below are the display
  // window, which may be smaller than the data or lie partly outside it.
  spec.x = dx;
  spec.y = dy;
  spec.full_x = 0;
  spec.full_y = 0;
  spec.full_width = fw;
  spec.full_height = fh;
  spec.alpha_channel = 3;
  if (tiled) {
    spec.tile_width = 8;
    spec.tile_height = 4;
  }
  std::vector<float> px;
  for (int y = 0; y < h; ++y) {
    // The value names its own position: the pixel at (5, 3) holds 305. With x below 100 no two
    // pixels share a value, so a shift by a single pixel or row is seen.
    for (int x = 0; x < w; ++x) px.insert(px.end(), {float((dx + x) + 100 * (dy + y)), 0, 0, 1});
  }
  auto out = OIIO::ImageOutput::create(path.string());
  if (!out) return false;
  const bool ok =
      out->open(path.string(), spec) && out->write_image(OIIO::TypeDesc::FLOAT, px.data());
  // Closed first, so the file is finished and released even when writing it failed.
  return out->close() && ok;
}

TEST_F(ImageReadFiles, TheDataWindowIsPlacedInTheDisplayWindowAndCropsExactly) {
  for (const bool tiled : {false, true}) {
    SCOPED_TRACE(tiled ? "tiled" : "scanlines");
    // Stored pixels from (5, 3), 27 x 13 of them, some past the 30 x 12 frame.
    ASSERT_TRUE(WriteWindowedExr(dir_ / "w.exr", 30, 12, 5, 3, 27, 13, tiled));
    ImageHeader header;
    std::string error;
    ASSERT_TRUE(ReadImageHeader(Path("w.exr"), &header, &error)) << error;
    EXPECT_EQ(header.full_width, 30);
    EXPECT_EQ(header.full_height, 12);
    EXPECT_EQ(header.data.left, 5);
    EXPECT_EQ(header.data.top, 3);
    // The edge is left + width, 5 + 27, and is itself outside; the bottom is 3 + 13 in the same
    // way.
    EXPECT_EQ(header.data.right, 32);
    EXPECT_EQ(header.data.bottom, 16);
    EXPECT_EQ(header.tiled, tiled);
    // A crop is cut to the data window and not to the frame. The third rectangle leaves 2 x 1
    // pixels starting at (5, 3), and the last leaves the single pixel (31, 15), which the 30 x 12
    // frame does not show. In the tiled file the second one crosses the tile edges at x 13 and y
    // 7.
    const struct {
      PixelRect keep;
      PixelRect got;
    } crops[] = {
        {{0, 0, 30, 12}, {5, 3, 30, 12}},      // the frame
        {{11, 5, 20, 9}, {11, 5, 20, 9}},      // inside, across tile edges
        {{-4, -2, 7, 4}, {5, 3, 7, 4}},        // over the top-left corner
        {{31, 15, 40, 20}, {31, 15, 32, 16}},  // past the frame, still stored
    };
    for (const auto& c : crops) {
      Image image;
      // One header serves every crop; only the rectangle changes from call to call.
      ASSERT_TRUE(ReadImagePixels(Path("w.exr"), header, &c.keep, &image, &error)) << error;
      ASSERT_EQ(image.left, c.got.left);
      ASSERT_EQ(image.top, c.got.top);
      ASSERT_EQ(image.width, c.got.right - c.got.left);
      ASSERT_EQ(image.height, c.got.bottom - c.got.top);
      for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
          const float* p = &image.f32[(static_cast<size_t>(y) * image.width + x) * 4];
          // Image rows start at its own left and top, so these are added back to get the frame
          // coordinates the value was made from.
          ASSERT_EQ(p[0], float((image.left + x) + 100 * (image.top + y))) << x << "," << y;
          ASSERT_EQ(p[3], 1.0f);
        }
      }
    }
  }
}

// ---- DPX and Cineon ------------------------------------------------------------------------

TEST_F(ImageReadFiles, TenBitDpxAndCineonAreScaledToSixteenBitsRoundedToNearest) {
  // Every 10-bit value once, in red; green and blue others.
  std::vector<uint16_t> ten;
  for (int v = 0; v < 1024; ++v) {
    // All three stay within 10 bits, since flipping bits of 0x155 cannot reach past 1023. They
    // differ from one another at every v, so swapped channels cannot pass.
    for (int c : {v, 1023 - v, v ^ 0x155}) ten.push_back(static_cast<uint16_t>(c));
  }
  {
    std::vector<uint16_t> px;
    for (uint16_t v : ten)
      px.push_back(static_cast<uint16_t>(v << 6));  // the writer keeps the top bits
    OIIO::ImageSpec spec(1024, 1, 3, OIIO::TypeDesc::UINT16);
    spec.attribute("oiio:BitsPerSample", 10);
    auto out = OIIO::ImageOutput::create(Path("ramp.dpx"));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->open(Path("ramp.dpx"), spec) &&
                out->write_image(OIIO::TypeDesc::UINT16, px.data()));
    out->close();
  }
  // The Cineon file is put together by hand from the plain 10-bit values, without the shift the
  // DPX writer needs.
  vcli_test::WriteBytes(dir_ / "ramp.cin", vcli_test::CineonFile(1024, 1, ten));
  for (const char* name : {"ramp.dpx", "ramp.cin"}) {
    ImageHeader header;
    std::string error;
    ASSERT_TRUE(ReadImageHeader(Path(name), &header, &error)) << error;
    // The header reports the depth stored in the file, although the samples are handed over as 16
    // bits.
    EXPECT_EQ(header.bits, 10) << name;
    Image image;
    ASSERT_TRUE(ReadImage(Path(name), &image, &error)) << error;
    ASSERT_EQ(image.type, SampleType::kU16);
    ASSERT_EQ(image.u16.size(), 1024u * 4);
    for (int x = 0; x < 1024; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int v = ten[x * 3 + c];
        // Scaled so that 1023 becomes 65535. A plain shift by 6 bits would end at 65472 and leave
        // white too dark; the middle value 512 becomes 32800 instead of 32768.
        ASSERT_EQ(image.u16[x * 4 + c], std::lround(v * 65535.0 / 1023.0)) << name << " " << v;
      }
      // Neither file has an alpha channel, so the layer is filled in as opaque.
      ASSERT_EQ(image.u16[x * 4 + 3], 65535);
    }
  }
}

}  // namespace
}  // namespace vcli
