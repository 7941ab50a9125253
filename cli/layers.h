// The layers our host renders when the effect checks out its input: the
// built-in test card or a still image moved by keyframes (both optionally with
// the host's own motion blur), or an image sequence played as footage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/fps.h"
#include "cli/keyframes.h"
#include "cli/pattern.h"
#include "cli/pixels.h"
#include "host/host.h"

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

// Keyframed transform of a still image: where its centre is (composition
// pixels), its turn (degrees, clockwise) and its size (percent).
struct ImageTransform {
  Track position;
  Track rotation{0.0};
  Track scale{100.0};
};

// A layer of the composition's size that moves: the test card, or an image.
class AnimatedLayer : public vhost::LayerSource {
 public:
  // Test card.
  AnimatedLayer(int width, int height, const HostBlur& blur, int threads);
  // A still image placed by `transform`.
  AnimatedLayer(int width, int height, Image image, ImageTransform transform, const HostBlur& blur,
                int threads);

  PF_LRect Bounds(const vhost::SampleRequest& request) override;
  bool Render(const vhost::SampleRequest& request, vhost::World& into) override;

 private:
  // Adds `weight` times layer rows y0 to y1 at `seconds`, premultiplied, into
  // `band` (rows of the layer's full width).
  void DrawRows(double seconds, float weight, int y0, int y1, float* band) const;
  bool PlainCopyAt(double seconds, int* dx, int* dy) const;
  // Whether the image's transform is the same at every instant (host time
  // units, `scale` of them a second).
  bool StillAcross(const std::vector<double>& instants, double scale) const;

  int width_, height_;
  HostBlur blur_;
  int threads_;
  bool has_image_ = false;
  Image image_;                       // as read, for exact copies
  std::vector<float> premultiplied_;  // for filtered drawing
  ImageTransform transform_;
};

// A numbered sequence of image files, all of one size, without gaps.
struct Sequence {
  FramePattern pattern;
  int64_t first_number = 0;
  std::vector<std::string> paths;  // first_number, first_number + 1, ...
  int width = 0;
  int height = 0;
};

// Finds the files of `pattern`, checks that the numbers have no gaps and that
// every file is an image of the first one's size. False with a message.
bool ScanSequence(const FramePattern& pattern, Sequence* sequence, std::string* error);
// Reads the pixels of every file that a request from host time t0 to t1
// shows at `rate`, one file at a time, so that a file broken past its header
// is found before anything is written. False with a message.
bool CheckSequenceFiles(const Sequence& sequence, const Rational& rate, uint32_t time_scale,
                        int64_t t0, int64_t t1, std::string* error);

// Footage without frame blending: at time t the layer shows source frame
// floor(t x rate / time_scale), counted from the first file, and is
// transparent before and after the sequence.
class SequenceLayer : public vhost::LayerSource {
 public:
  SequenceLayer(Sequence sequence, Rational rate);

  PF_LRect Bounds(const vhost::SampleRequest& request) override;
  bool Render(const vhost::SampleRequest& request, vhost::World& into) override;

  // A file that could not be read while rendering (it changed meanwhile).
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  Sequence sequence_;
  Rational rate_;
  int64_t cached_index_ = -1;
  Image cached_;
  std::string error_;
};

}  // namespace vcli
