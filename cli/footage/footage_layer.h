// Footage as the layer behind the effect: source frames from image files or
// a movie, shown at each requested instant through a FootageBlender.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "cli/footage/blend.h"
#include "host/host.h"

namespace vcli {

class FootageLayer : public vhost::LayerSource {
 public:
  FootageLayer(std::unique_ptr<FootageBlender> blender, int width, int height);

  PF_LRect Bounds(const vhost::SampleRequest& request) override;
  bool Render(const vhost::SampleRequest& request, vhost::World& into) override;

  // The first frame that could not be read while rendering.
  bool failed() const;
  std::string error() const;
  FootageBlender& blender() { return *blender_; }

 private:
  std::unique_ptr<FootageBlender> blender_;
  int width_, height_;
  mutable std::mutex mutex_;
  std::string error_;
};

}  // namespace vcli
