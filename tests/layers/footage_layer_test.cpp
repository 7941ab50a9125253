// Footage shown at its frames' own times: which frame is on screen at an
// instant, and how far it is to the next, through the layer the host sees.
#include "layers/footage_layer.h"

#include <gtest/gtest.h>

namespace vcli {
namespace {

TEST(TimedPositionTest, TheFrameOnScreenAndTheWayToTheNext) {
  // 24 fps in a container that rounds times to the millisecond, and frames
  // 1/10 s, then 1/5 s, then 1/10 s apart (units of 1/100 s).
  const FootageTimes rounded{Rational{1, 1000}, {0, 42, 83, 125}, 167};
  const FootageTimes uneven{Rational{1, 100}, {0, 10, 30}, 40};
  // 24 fps counted in whole frames, with frame 2 dropped.
  const FootageTimes dropped{Rational{1, 24}, {0, 1, 3}, 4};
  const struct {
    const FootageTimes* times;
    int64_t t;
    uint32_t scale;
    int64_t index, num, den;
  } cases[] = {
      // Composition frame k of 24 fps shows frame k, though 42 ms is after
      // 1/24 s: a timestamp counts from half a unit before itself.
      {&rounded, 0, 24000, 0, 0, 1},
      {&rounded, 1000, 24000, 1, 0, 1},
      {&rounded, 3000, 24000, 3, 0, 1},
      {&rounded, 4000, 24000, 4, 0, 1},  // past the end: none
      {&rounded, -1, 24000, 0, 0, 1},    // within half a unit of the start
      {&rounded, -24, 24000, -1, 0, 1},  // before it
      {&uneven, 5, 100, 0, 1, 2},
      {&uneven, 20, 100, 1, 1, 2},
      {&uneven, 25, 100, 1, 3, 4},
      {&uneven, 39, 100, 2, 9, 10},
      {&uneven, 40, 100, 3, 0, 1},
      {&dropped, 2500, 24000, 1, 3, 4},  // a frame as long as a unit is not early
      {&dropped, 2970, 24000, 1, 197, 200},
      {&dropped, 2999, 24000, 2, 0, 1},  // within a millisecond
  };
  for (const auto& c : cases) {
    const FootagePosition p = TimedPositionAt(c.t, c.scale, *c.times);
    EXPECT_EQ(p.index, c.index) << "t " << c.t;
    if (p.index >= 0 && p.index < static_cast<int64_t>(c.times->starts.size())) {
      EXPECT_EQ(p.num * c.den, c.num * p.den) << "t " << c.t << ": " << p.num << "/" << p.den;
    }
  }
}

TEST(TimedPositionTest, TheLayerShowsAndBlendsTheFramesOfItsTimes) {
  // Frame n is a flat grey of 40 n; shown at 0, 0.1 and 0.3 s until 0.4 s.
  auto times =
      std::make_shared<const FootageTimes>(FootageTimes{Rational{1, 100}, {0, 10, 30}, 40});
  auto read = [](int64_t index, Image* image, std::string*) {
    image->Allocate(2, 2, SampleType::kU8);
    for (size_t i = 0; i < image->u8.size(); ++i) {
      image->u8[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(40 * index);
    }
    return true;
  };
  SequencePlacement place;
  place.width = 2;
  place.height = 2;
  place.frame_duration = 10;
  for (LayerBlend mode : {LayerBlend::kNone, LayerBlend::kMix}) {
    FootageLayer layer(std::make_unique<FootageBlender>(mode, 3, 2, 2, Rational{1, 1}, read, 1), 2,
                       2, place, times);
    // Mixed by how far each instant is from one frame to the next; the last
    // frame as it is; nothing from 0.4 s on.
    for (const auto& [t, none, mix] :
         {std::tuple{5, 0, 20}, std::tuple{15, 40, 50}, std::tuple{20, 40, 60},
          std::tuple{35, 80, 80}, std::tuple{45, -1, -1}}) {
      vhost::SampleRequest request;
      request.what_time = t;
      request.time_scale = 100;
      request.request.rect = PF_LRect{0, 0, 2, 2};
      vhost::World into(2, 2, vhost::Depth::k8);
      ASSERT_TRUE(layer.Render(request, into)) << layer.error();
      const PF_Pixel& px = into.row<PF_Pixel>(0)[0];
      const int want = mode == LayerBlend::kNone ? none : mix;
      if (want < 0) {
        EXPECT_EQ(px.alpha, 0) << "t " << t;
      } else {
        EXPECT_EQ(px.alpha, 255) << "t " << t;
        EXPECT_EQ(px.red, want) << LayerBlendName(mode) << " at t " << t;
      }
    }
  }
}

}  // namespace
}  // namespace vcli
