/*
 * Supplies footage pixels to the host. Bounds clips the full frame to the rectangle asked for, and
 * Render hands the drawing to the blender. When a render fails, its message is stored under the
 * mutex, where failed and error read it afterwards.
 */
#include "cli/footage/footage_layer.h"

#include <algorithm>

namespace vcli {

FootageLayer::FootageLayer(std::unique_ptr<FootageBlender> blender, int width, int height)
    : blender_(std::move(blender)), width_(width), height_(height) {}

PF_LRect FootageLayer::Bounds(const vhost::SampleRequest& request) {
  // No more than the request: every sample world must lie inside the
  // effect's output, which covers only the requested rectangle.
  PF_LRect r{0, 0, width_, height_};
  const PF_LRect& want = request.request.rect;
  // An empty or inverted request does not clip anything, so the whole frame is returned.
  if (want.left < want.right && want.top < want.bottom) {
    r.left = std::max(r.left, want.left);
    r.top = std::max(r.top, want.top);
    r.right = std::min(r.right, want.right);
    r.bottom = std::min(r.bottom, want.bottom);
  }
  // A request beside the frame, such as left 200 on a width of 100, leaves left 200 and right 100;
  // that becomes a plain empty rectangle.
  if (r.left >= r.right || r.top >= r.bottom) return PF_LRect{0, 0, 0, 0};
  return r;
}

bool FootageLayer::Render(const vhost::SampleRequest& request, vhost::World& into) {
  std::string error;
  if (blender_->Render(request, into, &error)) return true;
  // Taken after the blender returns, so the lock covers only the message and not the drawing.
  std::lock_guard<std::mutex> lock(mutex_);
  // A later failure does not replace the first message.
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
