// Footage as the layer behind the effect: source frames from image files or
// a movie, shown at each requested instant through a FootageBlender.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "host/host.h"
#include "layers/blend.h"
#include "layers/sequence_layer.h"

namespace vcli {

// Placed as a sequence is: centred in the composition on whole pixels, its
// first frame at the placement's start frame.
class FootageLayer : public vhost::LayerSource {
 public:
  FootageLayer(std::unique_ptr<FootageBlender> blender, int width, int height,
               const SequencePlacement& placement);

  PF_LRect Bounds(const vhost::SampleRequest& request) override;
  bool Render(const vhost::SampleRequest& request, vhost::World& into) override;

  // The first frame that could not be read while rendering.
  bool failed() const;
  std::string error() const;
  FootageBlender& blender() { return *blender_; }

 private:
  std::unique_ptr<FootageBlender> blender_;
  int width_, height_;
  SequencePlacement placement_;
  int64_t left_, top_;  // where the frame lies in the composition
  mutable std::mutex mutex_;
  std::string error_;
};

}  // namespace vcli
