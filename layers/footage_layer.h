// Footage as the layer behind the effect: source frames from image files or
// a movie, shown at each requested instant through a FootageBlender.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"
#include "layers/blend.h"
#include "layers/sequence_layer.h"

namespace vcli {

// When each source frame of footage shows, as its file's timestamps say:
// frame n from starts[n] units of time_base seconds after frame 0, the last
// one until `end`.
struct FootageTimes {
  Rational time_base;  // seconds per unit: num / den
  std::vector<int64_t> starts;
  int64_t end = 0;
};

// The source frame on screen at host time t (units of 1/time_scale s from
// frame 0's start) and how far it is to the next one's start. A timestamp is
// a rounded time, so a frame counts from half a unit (at most a
// millisecond) before its own; index is -1 before the first and
// starts.size() from the end on.
FootagePosition TimedPositionAt(int64_t t, uint32_t time_scale, const FootageTimes& times);

// Placed as a sequence is: centred in the composition on whole pixels, its
// first frame at the placement's start frame.
class FootageLayer : public vhost::LayerSource {
 public:
  // Without `times` the blender maps time to frames by its rate; with them,
  // by the frames' own times, and the blender must run at 1 frame a second.
  FootageLayer(std::unique_ptr<FootageBlender> blender, int width, int height,
               const SequencePlacement& placement, std::shared_ptr<const FootageTimes> times = {});

  PF_LRect Bounds(const vhost::SampleRequest& request) override;
  bool Render(const vhost::SampleRequest& request, vhost::World& into) override;

  // Whether the layer shows a source frame at composition time `time`
  // (units of 1/time_scale s), as a request's what_time.
  bool Shows(int64_t time, uint32_t time_scale) const;
  // No request asks past composition time `time`: the blender estimates no
  // motion beyond. Before the render.
  void AskedUntil(int64_t time, uint32_t time_scale);

  // The first frame that could not be read while rendering.
  bool failed() const;
  std::string error() const;
  FootageBlender& blender() { return *blender_; }

 private:
  std::unique_ptr<FootageBlender> blender_;
  int width_, height_;
  SequencePlacement placement_;
  std::shared_ptr<const FootageTimes> times_;
  int64_t left_, top_;  // where the frame lies in the composition
  mutable std::mutex mutex_;
  std::string error_;
};

}  // namespace vcli
