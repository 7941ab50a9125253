/*
 * Reads a still image for a composition in two steps: the header gives the frame size, the size
 * check and the colour facts, and then the pixels are read, cut down where the transform allows
 * it. VisiblePart finds that cut by mapping the composition's corners back into the image frame.
 * The result is built locally and handed over only when each step has succeeded.
 */
#include "layers/layer_image.h"

#include <algorithm>
#include <cmath>

#include "media/image_read.h"

namespace vcli {
namespace {

bool Constant(const Track& track) {
  return !track.animated();
}

// this size: the composition's corners taken back into the image, with a
// margin for the filter. Null when the image moves, which may show any part.
bool VisiblePart(int width, int height, const ImageTransform& t, int frame_width, int frame_height,
                 PixelRect* part) {
  // False tells LoadLayerImage to keep the whole picture.
  if (!Constant(t.position) || !Constant(t.rotation) || !Constant(t.scale)) return false;
  // A track without keys reads as 0, so a missing scale has to be turned into 100 percent here.
  const double s = (t.scale.keys().empty() ? 100.0 : t.scale.At(0)) / 100;
  if (!(std::fabs(s) > 1e-9)) {
    *part = PixelRect{};  // drawn nowhere
    return true;
  }
  const Track position = t.position.keys().empty()
                             ? CentredPosition(width, height, frame_width, frame_height)
                             : t.position;
  const double cx = position.At(0, 0), cy = position.At(0, 1);
  const double angle = (t.rotation.keys().empty() ? 0.0 : t.rotation.At(0)) * PI / 180;
  // Dividing by the scale inverts it: at 50 percent, a composition 1920 wide spans 3840 image
  // pixels.
  const double c = std::cos(angle) / s, sn = std::sin(angle) / s;
  double u_lo = 1e300, u_hi = -1e300, v_lo = 1e300, v_hi = -1e300;
  for (const double x : {0.0, static_cast<double>(width)}) {
    for (const double y : {0.0, static_cast<double>(height)}) {
      const double dx = x - cx, dy = y - cy;
      const double u = dx * c + dy * sn + frame_width / 2.0;
      const double v = -dx * sn + dy * c + frame_height / 2.0;
      u_lo = std::min(u_lo, u), u_hi = std::max(u_hi, u);
      v_lo = std::min(v_lo, v), v_hi = std::max(v_hi, v);
    }
  }
  // Clamped to the frame first, so that no far-off position overflows.
  auto clamp = [](double v, int hi) { return std::min<double>(std::max<double>(v, -2), hi + 2); };
  part->left = static_cast<int64_t>(std::floor(clamp(u_lo, frame_width))) - 2;
  part->top = static_cast<int64_t>(std::floor(clamp(v_lo, frame_height))) - 2;
  part->right = static_cast<int64_t>(std::ceil(clamp(u_hi, frame_width))) + 2;
  part->bottom = static_cast<int64_t>(std::ceil(clamp(v_hi, frame_height))) + 2;
  return true;
}

}  // namespace

bool LoadLayerImage(const std::string& path, int width, int height, const ImageTransform& transform,
                    int64_t max_pixels, LayerImage* image, std::string* error) {
  ImageHeader header;
  // The declared size is checked before ReadImagePixels is asked for any pixels.
  if (!ReadImageHeader(path, &header, error) || !CheckImageSize(path, header, max_pixels, error)) {
    return false;
  }
  LayerImage out;
  out.frame_width = header.full_width;
  out.frame_height = header.full_height;
  // Colour space and sample type are taken from the header, whatever part of the pixels is kept.
  out.colour_space = header.colour_space;
  out.stored = header.type;
  PixelRect part;
  const bool cropped =
      VisiblePart(width, height, transform, header.full_width, header.full_height, &part);
  if (!ReadImagePixels(path, header, cropped ? &part : nullptr, &out.pixels, error)) return false;
  *image = std::move(out);
  return true;
}

}  // namespace vcli
