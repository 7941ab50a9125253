// Pixel conversions between files and host worlds: the 16-bit mapping and round trips.
#include "media/pixels.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vcli {
namespace {

// Host white is 32768 and file white is 65535. Only host to file and back can be lossless, since
// 65536 file values share 32769 host values.
TEST(Mapping16, RoundTripsEveryHostValueAndHitsBothEnds) {
  for (uint32_t v = 0; v <= 32768; ++v) {
    ASSERT_EQ(FileToHost16(HostToFile16(static_cast<uint16_t>(v))), v) << v;
    const double exact = v * 65535.0 / 32768.0;
    // Half a step at most means rounding to the nearest value: host 1 is exactly 1.99997 in the
    // file, so it must become 2.
    ASSERT_LE(std::fabs(HostToFile16(static_cast<uint16_t>(v)) - exact), 0.5) << v;
  }
  // The counter is 32 bits wide because a uint16_t could never exceed 65535 and the loop would not
  // end.
  for (uint32_t f = 0; f <= 65535; ++f) {
    const double exact = f * 32768.0 / 65535.0;
    ASSERT_LE(std::fabs(FileToHost16(static_cast<uint16_t>(f)) - exact), 0.5) << f;
  }
  EXPECT_EQ(HostToFile16(32768), 65535);
  EXPECT_EQ(FileToHost16(65535), 32768);
  EXPECT_EQ(HostToFile16(0), 0);
}

TEST(Pixels, EightAndSixteenBitWorldsSurviveTheirFileTypes) {
  vhost::World w8(3, 2, vhost::Depth::k8);
  vhost::World w16(3, 2, vhost::Depth::k16);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const int i = y * 3 + x;
      // Alpha is the first member here but the last sample in the file. Pixel 1 has red 255 - 1 =
      // 254, expected below at sample 4.
      w8.at<PF_Pixel>(x, y) = PF_Pixel{static_cast<uint8_t>(i * 40), static_cast<uint8_t>(255 - i),
                                       static_cast<uint8_t>(i), 7};
      w16.at<PF_Pixel16>(x, y) =
          PF_Pixel16{static_cast<uint16_t>(i * 6000), 32768, static_cast<uint16_t>(i), 1};
    }
  }
  const Image i8 = WorldToImage(w8, SampleType::kU8);
  EXPECT_EQ(i8.u8[0 * 4 + 3], 0);  // alpha comes last in a file
  EXPECT_EQ(i8.u8[1 * 4 + 0], 254);
  vhost::World back8(3, 2, vhost::Depth::k8);
  ImageToWorld(i8, back8);
  EXPECT_EQ(back8.PackedBytes(), w8.PackedBytes());
  vhost::World back16(3, 2, vhost::Depth::k16);
  ImageToWorld(WorldToImage(w16, SampleType::kU16), back16);
  EXPECT_EQ(back16.PackedBytes(), w16.PackedBytes());
}

}  // namespace
}  // namespace vcli
