// Where layers lie: centring on whole pixels, which rounds towards the top
// left whatever the signs, and the part of a layer a request asks for.
#include "layers/placement.h"

#include <gtest/gtest.h>

namespace vcli {
namespace {

TEST(Placement, CentringRoundsDownOnWholePixels) {
  const struct {
    int64_t composition, picture, offset;
  } cases[] = {
      {10, 4, 3},  {10, 5, 2},   // an odd margin leaves the extra pixel on the right
      {4, 10, -3}, {4, 11, -4},  // a larger picture: floor, not towards zero
      {7, 7, 0},   {0, 1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CentredOffset(c.composition, c.picture), c.offset)
        << c.composition << " " << c.picture;
  }
  // The centre of a picture centred in a 10 x 4 composition.
  const Track centre = CentredPosition(10, 4, 5, 7);
  EXPECT_EQ(centre.At(0, 0), 2 + 2.5);
  EXPECT_EQ(centre.At(0, 1), -2 + 3.5);
}

TEST(Placement, RequestedPartClipsTheExtentToTheRequest) {
  auto part = [](PixelRect extent, PF_LRect want) {
    vhost::SampleRequest request;
    request.request.rect = want;
    const PF_LRect r = RequestedPart(extent, request);
    return std::vector<int32_t>{r.left, r.top, r.right, r.bottom};
  };
  using V = std::vector<int32_t>;
  EXPECT_EQ(part({-5, -5, 20, 10}, {0, 0, 8, 8}), (V{0, 0, 8, 8}));
  EXPECT_EQ(part({2, 3, 6, 7}, {0, 0, 8, 8}), (V{2, 3, 6, 7}));
  // An empty request asks for the whole extent.
  EXPECT_EQ(part({-5, -5, 20, 10}, {0, 0, 0, 0}), (V{-5, -5, 20, 10}));
  // Nothing in common: an empty rectangle at the origin.
  EXPECT_EQ(part({10, 10, 20, 20}, {0, 0, 8, 8}), (V{0, 0, 0, 0}));
}

}  // namespace
}  // namespace vcli
