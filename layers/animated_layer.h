// A layer of the composition's size that moves by keyframes: the built-in
// test card, or a still image, either optionally with the host's own motion
// blur.
#pragma once

#include <cstdint>
#include <vector>

#include "host/host.h"
#include "layers/layer_image.h"
#include "layers/placement.h"
#include "media/colour.h"

namespace vcli {

// The host's own motion blur of a moving layer.
struct HostBlur {
  bool on = false;
  int samples = 8;
  double shutter_fraction = 0.5;  // the composition's shutter angle / 360
  double phase_fraction = -0.25;  // the composition's shutter phase / 360
};

// The instants, in host time units, at which the host draws a moving layer
// for a request at `what_time` with `time_step`. Without blur, or for a zero
// step, that is what_time alone; with blur, `samples` instants at the middles
// of equal parts of the shutter that a frame of length time_step would have:
// from what_time + time_step x phase over time_step x shutter.
std::vector<double> LayerInstants(int32_t what_time, int32_t time_step, const HostBlur& blur);

// A layer of the composition's size that moves: the test card, or an image.
class AnimatedLayer : public vhost::LayerSource {
 public:
  // Test card.
  AnimatedLayer(int width, int height, const HostBlur& blur, int threads);
  // A still image placed by `transform`.
  AnimatedLayer(int width, int height, LayerImage image, ImageTransform transform,
                const HostBlur& blur, int threads);

  // Into the working space: the image once, here; the test card, which is
  // drawn anew at every instant, as each sample draws it.
  void SetColour(std::shared_ptr<const ColourConversion> colour);

  PF_LRect Bounds(const vhost::SampleRequest& request) override;
  bool Render(const vhost::SampleRequest& request, vhost::World& into) override;

 private:
  // Adds `weight` times layer rows y0 to y1 at `seconds`, premultiplied, into
  // `band` (rows of the layer's full width).
  void DrawRows(double seconds, float weight, int y0, int y1, float* band) const;
  bool PlainCopyAt(double seconds, int64_t* dx, int64_t* dy) const;
  // Whether the image's transform is the same at every instant (host time
  // units, `scale` of them a second).
  bool StillAcross(const std::vector<double>& instants, double scale) const;

  int width_, height_;
  HostBlur blur_;
  int threads_;
  bool has_image_ = false;
  LayerImage image_;  // as read: copied exactly at rest, filtered when it moves
  ImageTransform transform_;
  std::shared_ptr<const ColourConversion> card_colour_;  // the test card's
};

}  // namespace vcli
