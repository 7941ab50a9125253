// The moving layer: the host's own blur, its instants and when it blurs.
#include "layers/animated_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layers/keyframes.h"
#include "media/pixels.h"

namespace vcli {
namespace {

// Checks which instants the host's blur samples and what that does to rendered pixels.
// LayerInstants is tested alone, with instants worked out by hand. The other tests render an
// AnimatedLayer into a World and compare packed bytes with blur on and off, so equality means
// identical pixels.
TEST(LayerInstants, SpanTheShutterOfTheRequestedStep) {
  HostBlur blur;
  EXPECT_EQ(LayerInstants(500, 1000, blur), std::vector<double>{500});  // off
  blur.on = true;
  blur.samples = 4;
  EXPECT_EQ(LayerInstants(500, 0, blur), std::vector<double>{500});  // no step, no blur
  // A step of 1000 with a 180-degree shutter at phase -90: 250 units either side.
  EXPECT_EQ(LayerInstants(1000, 1000, blur), (std::vector<double>{812.5, 937.5, 1062.5, 1187.5}));
  blur.shutter_fraction = 1.0;
  blur.phase_fraction = 0;
  blur.samples = 2;
  // The shutter opens at 0 and stays open for 100 units; two samples of 50 units each are taken at
  // their middles, 25 and 75.
  EXPECT_EQ(LayerInstants(0, 100, blur), (std::vector<double>{25, 75}));
}

TEST(AnimatedLayer, HostBlursOnlyWhenACheckoutAsksForATimeStep) {
  vhost::SampleRequest at_rest;
  at_rest.what_time = 5000;
  at_rest.time_scale = 24000;
  at_rest.depth = vhost::Depth::k8;
  vhost::SampleRequest stepped = at_rest;
  stepped.time_step = 1000;
  auto render = [](vhost::LayerSource& layer, const vhost::SampleRequest& r) {
    vhost::World w(96, 54, r.depth);
    EXPECT_TRUE(layer.Render(r, w));
    return w.PackedBytes();
  };
  HostBlur blur;
  AnimatedLayer plain(96, 54, blur, 1);
  // With blur off, a time step alone must change nothing.
  EXPECT_EQ(render(plain, at_rest), render(plain, stepped));
  blur.on = true;
  blur.samples = 4;
  AnimatedLayer blurred(96, 54, blur, 1);
  // Blur is on here, but at_rest sets no time step, so the layer renders its single instant.
  EXPECT_EQ(render(blurred, at_rest), render(plain, at_rest));
  EXPECT_NE(render(blurred, stepped), render(plain, stepped));
}

TEST(AnimatedLayer, HostBlurLeavesAnImageThatDoesNotMoveUnchanged) {
  Image image;
  image.Allocate(4, 2, SampleType::kU8);
  for (size_t i = 0; i < image.u8.size(); ++i) {
    // Alpha runs from 131 to 159, so every pixel is partly transparent, and colour wraps past 255:
    // i = 9 gives 261, stored as 5.
    image.u8[i] = static_cast<uint8_t>(i % 4 == 3 ? 128 + i : i * 29);
  }
  vhost::SampleRequest stepped;
  stepped.what_time = 12000;
  // The step must not be zero, or the blur would never run and the comparisons below would hold
  // trivially.
  stepped.time_step = 1000;
  stepped.time_scale = 24000;
  stepped.depth = vhost::Depth::k8;
  auto render = [&](const HostBlur& blur, const char* position, const char* rotation) {
    ImageTransform transform;
    std::string error;
    // A null string leaves that track of the transform as constructed, without keyframes.
    if (position) {
      EXPECT_TRUE(Track::Parse(position, 2, &transform.position, &error)) << error;
    }
    if (rotation) {
      EXPECT_TRUE(Track::Parse(rotation, 1, &transform.rotation, &error)) << error;
    }
    // Each render gets a new layer, so nothing carries over from the blurred render to the plain
    // one.
    AnimatedLayer layer(8, 6, LayerImage{4, 2, image, "", image.type}, transform, blur, 1);
    vhost::World w(8, 6, stepped.depth);
    EXPECT_TRUE(layer.Render(stepped, w));
    return w.PackedBytes();
  };
  HostBlur off;
  HostBlur on;
  on.on = true;
  on.samples = 3;
  const struct {
    const char* label;
    const char* position;
    const char* rotation;
  } cases[] = {
      {"no keyframes", nullptr, nullptr},
      {"keyframes that hold it in place", "0:4,3 1:4,3", nullptr},
      {"turned, and held there", nullptr, "0:30 2:30"},
  };
  for (const auto& c : cases) {
    // Both sides use the same transform, so the turned case compares two resampled images, not the
    // source.
    EXPECT_EQ(render(on, c.position, c.rotation), render(off, c.position, c.rotation)) << c.label;
  }
  // Moving, the same image is blurred.
  EXPECT_NE(render(on, "0:0,3 1:8,3", nullptr), render(off, "0:0,3 1:8,3", nullptr));
}

}  // namespace
}  // namespace vcli
