/*
 * Plain coordinate arithmetic that puts a picture on whole composition pixels and trims a layer's
 * rectangle to the requested part.
 */
#include "layers/placement.h"

#include <algorithm>

#include "media/fps.h"

namespace vcli {

// A picture larger than the composition starts at a negative offset: 100 in 60 gives -20.
int64_t CentredOffset(int64_t composition, int64_t picture) {
  return FloorDiv(composition - picture, 2);
}

Track CentredPosition(int width, int height, int frame_width, int frame_height) {
  auto centre = [](int composition, int picture) {
    // The half is kept: 5 in 10 starts at 2, centre 4.5.
    return static_cast<double>(CentredOffset(composition, picture)) + picture / 2.0;
  };
  return Track(centre(width, frame_width), centre(height, frame_height));
}

PF_LRect RequestedPart(const PixelRect& extent, const vhost::SampleRequest& request) {
  PixelRect r = extent;
  const PF_LRect& want = request.request.rect;
  // An empty request rectangle leaves the whole extent.
  if (want.left < want.right && want.top < want.bottom) {
    r.left = std::max<int64_t>(r.left, want.left);
    r.top = std::max<int64_t>(r.top, want.top);
    r.right = std::min<int64_t>(r.right, want.right);
    r.bottom = std::min<int64_t>(r.bottom, want.bottom);
  }
  if (r.empty()) return PF_LRect{0, 0, 0, 0};
  return PF_LRect{static_cast<int32_t>(r.left), static_cast<int32_t>(r.top),
                  static_cast<int32_t>(r.right), static_cast<int32_t>(r.bottom)};
}

}  // namespace vcli
