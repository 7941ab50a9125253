#include "layers/footage_layer.h"

#include <algorithm>

namespace vcli {

FootageLayer::FootageLayer(std::unique_ptr<FootageBlender> blender, int width, int height,
                           const SequencePlacement& placement)
    : blender_(std::move(blender)),
      width_(width),
      height_(height),
      placement_(placement),
      left_(CentredOffset(placement.width, width)),
      top_(CentredOffset(placement.height, height)) {
  blender_->KeepFramesReached(placement.files_reached);
}

PF_LRect FootageLayer::Bounds(const vhost::SampleRequest& request) {
  // The frame where it lies, and no more of it than the request: every
  // sample world must lie inside the effect's output, which covers only the
  // requested rectangle.
  int64_t left = left_, top = top_, right = left_ + width_, bottom = top_ + height_;
  const PF_LRect& want = request.request.rect;
  if (want.left < want.right && want.top < want.bottom) {
    left = std::max<int64_t>(left, want.left);
    top = std::max<int64_t>(top, want.top);
    right = std::min<int64_t>(right, want.right);
    bottom = std::min<int64_t>(bottom, want.bottom);
  }
  if (left >= right || top >= bottom) return PF_LRect{0, 0, 0, 0};
  return PF_LRect{static_cast<int32_t>(left), static_cast<int32_t>(top),
                  static_cast<int32_t>(right), static_cast<int32_t>(bottom)};
}

bool FootageLayer::Render(const vhost::SampleRequest& request, vhost::World& into) {
  const int64_t time =
      request.what_time - placement_.start_frame * static_cast<int64_t>(placement_.frame_duration);
  const int x = static_cast<int>(into.get()->origin_x - left_);
  const int y = static_cast<int>(into.get()->origin_y - top_);
  std::string error;
  if (blender_->Render(time, request.time_scale, into, x, y, &error)) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (error_.empty()) error_ = error;
  return false;
}

bool FootageLayer::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !error_.empty();
}

std::string FootageLayer::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

}  // namespace vcli
