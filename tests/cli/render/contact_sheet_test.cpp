// The contact sheet's cells: frames halved to fit, averaged by area in
// premultiplied colour so that a transparent pixel's colour never bleeds in,
// and laid over a checkerboard that starts dark at each cell's corner.
#include "cli/render/contact_sheet.h"

#include <OpenImageIO/imagebuf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "host/world.h"
#include "media/parallel.h"

namespace vcli {
namespace {

// A 960 x 540 composition gives cells of 480 x 270; the first cell of the
// top row starts at (20, 40), the one beside it 500 pixels to the right.
constexpr int CELL_LEFT = 20, CELL_TOP = 40, CELL_STEP = 500;
constexpr float DARK = 0.24f, LIGHT = 0.32f;

int Byte(double v) {
  return static_cast<int>(std::lround(v * 255));
}

TEST(ContactSheet, CellsAverageByAreaInPremultipliedColourOverTheChecker) {
  // As a render sets up: OpenImageIO's loops on our threads, not a pool of
  // one thread a core of its own.
  UseThreads(2);
  // Opaque white up to column 480, then transparent but red: the thumbnail's
  // column 240 averages one pixel of each.
  vhost::World frame(960, 540, vhost::Depth::k8);
  for (int y = 0; y < 540; ++y) {
    for (int x = 0; x < 960; ++x) {
      frame.at<PF_Pixel>(x, y) = x <= 480 ? PF_Pixel{255, 255, 255, 255} : PF_Pixel{0, 255, 0, 0};
    }
  }
  ContactSheet sheet(960, 540, {0, 1}, "test");
  sheet.Add(0, frame, frame);  // frame 1 never comes: its cells stay empty
  const std::string path = ::testing::TempDir() + "contact_sheet_test.png";
  std::string error;
  ASSERT_EQ(sheet.Write(path, Placing{}, nullptr, &error), Placed::kPlaced) << error;
  OIIO::ImageBuf read(path);
  ASSERT_TRUE(read.read(0, 0, true, OIIO::TypeDesc::FLOAT)) << read.geterror();
  auto at = [&](int x, int y) {
    float p[4];
    read.getpixel(x, y, p, 4);
    return std::vector<int>{Byte(p[0]), Byte(p[1]), Byte(p[2]), Byte(p[3])};
  };
  using V = std::vector<int>;
  const int y = CELL_TOP + 5;  // a dark row of the checker for x below 12
  const struct {
    const char* what;
    int x;
    V expected;
  } cases[] = {
      {"opaque, at the left edge", CELL_LEFT, V{255, 255, 255, 255}},
      {"opaque, next to the edge", CELL_LEFT + 239, V{255, 255, 255, 255}},
      // Half white over a dark square (column 240 is in square 20), no red.
      {"half covered", CELL_LEFT + 240,
       V{Byte(0.5 + DARK * 0.5), Byte(0.5 + DARK * 0.5), Byte(0.5 + DARK * 0.5), 255}},
      // Nothing of the edge reaches past the pixel that holds it.
      {"transparent, next to the edge", CELL_LEFT + 241,
       V{Byte(DARK), Byte(DARK), Byte(DARK), 255}},
      {"transparent, dark square", CELL_LEFT + 264, V{Byte(DARK), Byte(DARK), Byte(DARK), 255}},
      {"transparent, light square", CELL_LEFT + 479, V{Byte(LIGHT), Byte(LIGHT), Byte(LIGHT), 255}},
      {"empty cell, its first square dark", CELL_LEFT + CELL_STEP,
       V{Byte(DARK), Byte(DARK), Byte(DARK), 255}},
      {"empty cell, its second square light", CELL_LEFT + CELL_STEP + 12,
       V{Byte(LIGHT), Byte(LIGHT), Byte(LIGHT), 255}},
  };
  for (const auto& c : cases) EXPECT_EQ(at(c.x, y), c.expected) << c.what;
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vcli
