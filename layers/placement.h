// Where a layer lies in the composition, shared by the layer kinds: centring
// on whole pixels, the keyframed transform of a still image, and the part of
// a layer that a request asks for.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "layers/keyframes.h"
#include "media/image_read.h"

namespace vcli {

// Turns are keyed in degrees.
constexpr double PI = 3.14159265358979323846;

// Keyframed transform of a still image: where its centre is (composition
// pixels), its turn (degrees, clockwise) and its size (percent). Without
// position keys the image is centred on whole pixels, as a sequence is.
struct ImageTransform {
  Track position;
  Track rotation{0.0};
  Track scale{100.0};
};

// The pixel in a composition of this size where a picture of this size
// starts when centred on whole pixels.
int64_t CentredOffset(int64_t composition, int64_t picture);

// Where the centre of a picture lies when it is centred in the composition on
// whole pixels.
Track CentredPosition(int width, int height, int frame_width, int frame_height);

// The part of `extent` that the request asks for: the host renders no more of
// the layer than that, and the effect clips what the output lacks.
PF_LRect RequestedPart(const PixelRect& extent, const vhost::SampleRequest& request);

}  // namespace vcli
