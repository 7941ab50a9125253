/*
 * Draws a moving layer into the host's world. Render turns a request into instants, drops to one
 * when the image stands still across them, and copies pixels directly when that placement falls on
 * whole pixels. Otherwise DrawRows adds weighted, premultiplied rows for the instants into a band
 * of floats kept per thread, and Render turns the sum back into straight colour and stores it.
 * SetColour belongs before Render, whose threads read the image and the card's conversion without
 * a lock.
 */
#include "layers/animated_layer.h"

#include <algorithm>
#include <cmath>

#include "layers/test_card.h"
#include "media/parallel.h"
#include "media/pixels.h"

namespace vcli {
namespace {

// Rows drawn at a time: the scratch of a sample stays a few rows per thread,
// however large the layer.
constexpr int BAND_ROWS = 16;

// The pixel of the kept part at frame coordinates x, y, premultiplied as the
// filter needs it, straight from the image's own samples; outside the kept
// part it is clear.
void Texel(const Image& kept, int64_t x, int64_t y, float p[4]) {
  // From frame to stored coordinates: with kept.left at 10, frame column 12 is stored column 2.
  x -= kept.left;
  y -= kept.top;
  if (x < 0 || y < 0 || x >= kept.width || y >= kept.height) {
    p[0] = p[1] = p[2] = p[3] = 0.0f;
    return;
  }
  const size_t i = (static_cast<size_t>(y) * kept.width + static_cast<size_t>(x)) * 4;
  switch (kept.type) {
    case SampleType::kU8:
      for (int c = 0; c < 4; ++c) p[c] = static_cast<float>(kept.u8[i + c]) / 255.0f;
      break;
    case SampleType::kU16:
      for (int c = 0; c < 4; ++c) p[c] = static_cast<float>(kept.u16[i + c]) / 65535.0f;
      break;
    case SampleType::kF32:
    default:
      for (int c = 0; c < 4; ++c) p[c] = kept.f32[i + c];
      break;
  }
  // Weighting colour by alpha here keeps the hidden colour of clear pixels from bleeding into the
  // filtered edges.
  for (int c = 0; c < 3; ++c) p[c] *= p[3];
}

// Converts `n` premultiplied pixels through `colour`, which takes straight
// colour, leaving them premultiplied.
void Straighten(float* p, int n, const ColourConversion& colour) {
  for (int x = 0; x < n; ++x) {
    float* q = p + static_cast<size_t>(x) * 4;
    // Clear pixels have no straight colour to recover, and dividing by their alpha would give NaN
    // or infinity.
    if (q[3] > 0.0f) {
      for (int c = 0; c < 3; ++c) q[c] /= q[3];
    }
  }
  colour.Apply(p, n);
  for (int x = 0; x < n; ++x) {
    float* q = p + static_cast<size_t>(x) * 4;
    if (q[3] > 0.0f) {
      for (int c = 0; c < 3; ++c) q[c] *= q[3];
    }
  }
}

}  // namespace

std::vector<double> LayerInstants(int32_t what_time, int32_t time_step, const HostBlur& blur) {
  const double span = static_cast<double>(time_step) * blur.shutter_fraction;
  if (!blur.on || time_step == 0 || span == 0.0 || blur.samples < 1) {
    return {static_cast<double>(what_time)};
  }
  // At time 0 with step 1000 and the default blur, start is -250 and span 500, so the eight
  // instants run from -218.75 to 218.75, centred on the frame.
  const double start = what_time + static_cast<double>(time_step) * blur.phase_fraction;
  std::vector<double> times;
  times.reserve(static_cast<size_t>(blur.samples));
  for (int k = 0; k < blur.samples; ++k) times.push_back(start + span * (k + 0.5) / blur.samples);
  return times;
}

AnimatedLayer::AnimatedLayer(int width, int height, const HostBlur& blur, int threads)
    : width_(width), height_(height), blur_(blur), threads_(threads) {}

AnimatedLayer::AnimatedLayer(int width, int height, LayerImage image, ImageTransform transform,
                             const HostBlur& blur, int threads)
    : width_(width),
      height_(height),
      blur_(blur),
      threads_(threads),
      has_image_(true),
      image_(std::move(image)),
      transform_(std::move(transform)) {
  // Reads image_, not the parameter, which has been moved from by now.
  if (transform_.position.keys().empty()) {
    transform_.position = CentredPosition(width, height, image_.frame_width, image_.frame_height);
  }
}

void AnimatedLayer::SetColour(std::shared_ptr<const ColourConversion> colour) {
  if (!colour) return;
  if (has_image_) {
    // Converts in place, so a second call would convert the converted pixels again.
    colour->Apply(&image_.pixels, threads_);
  } else {
    card_colour_ = std::move(colour);
  }
}

PF_LRect AnimatedLayer::Bounds(const vhost::SampleRequest& request) {
  return RequestedPart(PixelRect{0, 0, width_, height_}, request);
}

bool AnimatedLayer::PlainCopyAt(double seconds, int64_t* dx, int64_t* dy) const {
  // Whole turns count as no turn: 720 degrees leaves 0.
  const double turn = std::fmod(transform_.rotation.At(seconds), 360.0);
  if (turn != 0.0 || transform_.scale.At(seconds) != 100.0) return false;
  // Position is the image's centre. An image 5 wide centred at 100 starts at 97.5 and must be
  // filtered; centred at 100.5 it starts at 98 and can be copied.
  const double left = transform_.position.At(seconds, 0) - image_.frame_width / 2.0;
  const double top = transform_.position.At(seconds, 1) - image_.frame_height / 2.0;
  if (left != std::floor(left) || top != std::floor(top)) return false;
  // Keeps the casts below in range; infinity passes the floor test above and is stopped here.
  if (std::fabs(left) > 1e9 || std::fabs(top) > 1e9) return false;
  *dx = static_cast<int64_t>(left);
  *dy = static_cast<int64_t>(top);
  return true;
}

void AnimatedLayer::DrawRows(double seconds, float weight, int y0, int y1, float* band) const {
  if (!has_image_) {
    DrawTestCard(seconds, width_, height_, weight, y0, y1, band);
    return;
  }
  const double cx = transform_.position.At(seconds, 0);
  const double cy = transform_.position.At(seconds, 1);
  const double angle = transform_.rotation.At(seconds) * PI / 180;
  const double s = transform_.scale.At(seconds) / 100;
  // A scale near zero leaves nothing to draw and would blow up the division below; written
  // negated, the test stops NaN too.
  if (!(std::fabs(s) > 1e-9)) return;
  const double c = std::cos(angle) / s, sn = std::sin(angle) / s;
  const int iw = image_.frame_width, ih = image_.frame_height;
  // Half the scaled diagonal bounds the image at whatever angle, plus two pixels of margin:
  // 300x400 at 50% reaches 127.
  const double reach = std::hypot(iw, ih) / 2 * std::fabs(s) + 2;
  // Four samples a pixel, placed so that no two share a row or a column.
  static const float sub[4][2] = {
      {0.375f, 0.125f}, {0.875f, 0.375f}, {0.625f, 0.875f}, {0.125f, 0.625f}};
  const float k = weight / 4;
  const Image& kept = image_.pixels;
  for (int y = std::max(y0, static_cast<int>(cy - reach)); y < y1 && y < cy + reach; ++y) {
    for (int x = std::max(0, static_cast<int>(cx - reach)); x < width_ && x < cx + reach; ++x) {
      float sum[4] = {0, 0, 0, 0};
      for (const auto& o : sub) {
        const double dx = static_cast<float>(x) + o[0] - cx;
        const double dy = static_cast<float>(y) + o[1] - cy;
        // Back into the image: undo the turn and the scale, then bilinear.
        const double u = dx * c + dy * sn + iw / 2.0 - 0.5;
        // The half pixel puts whole numbers on pixel centres: unturned at 100%, an image 4 wide
        // centred at 2 maps layer x 0.5 to u = 0.
        const double v = -dx * sn + dy * c + ih / 2.0 - 0.5;
        const int u0 = static_cast<int>(std::floor(u)), v0 = static_cast<int>(std::floor(v));
        // Index -1 stays in, because its right or lower neighbour is the image's first pixel; this
        // is where the edge fades out.
        if (u0 < -1 || v0 < -1 || u0 >= iw || v0 >= ih) continue;
        const float fu = static_cast<float>(u - u0), fv = static_cast<float>(v - v0);
        float p00[4], p10[4], p01[4], p11[4];
        Texel(kept, u0, v0, p00);
        Texel(kept, u0 + 1, v0, p10);
        Texel(kept, u0, v0 + 1, p01);
        Texel(kept, u0 + 1, v0 + 1, p11);
        for (int ch = 0; ch < 4; ++ch) {
          const float top = p00[ch] * (1 - fu) + p10[ch] * fu;
          const float bottom = p01[ch] * (1 - fu) + p11[ch] * fu;
          sum[ch] += top * (1 - fv) + bottom * fv;
        }
      }
      // Band rows count from y0 but columns from the layer's left edge. Adding lets several
      // instants build up in one band.
      float* d = &band[(static_cast<size_t>(y - y0) * width_ + x) * 4];
      for (int ch = 0; ch < 4; ++ch) d[ch] += sum[ch] * k;
    }
  }
}

bool AnimatedLayer::StillAcross(const std::vector<double>& instants, double scale) const {
  const Track* tracks[] = {&transform_.position, &transform_.rotation, &transform_.scale};
  const double t0 = instants.front() / scale;
  for (double t : instants) {
    for (const Track* track : tracks) {
      for (int i = 0; i < 2; ++i) {
        // Exact comparison at the drawn instants is enough, since nothing between them is drawn.
        if (track->At(t / scale, i) != track->At(t0, i)) return false;
      }
    }
  }
  return true;
}

bool AnimatedLayer::Render(const vhost::SampleRequest& request, vhost::World& into) {
  std::vector<double> instants = LayerInstants(request.what_time, request.time_step, blur_);
  const double scale = request.time_scale ? static_cast<double>(request.time_scale) : 1.0;
  // An image that does not move over the shutter has no motion to blur.
  if (has_image_ && instants.size() > 1 && StillAcross(instants, scale)) instants.resize(1);
  int64_t dx = 0, dy = 0;
  if (has_image_ && instants.size() == 1 && PlainCopyAt(instants[0] / scale, &dx, &dy)) {
    // Exact: no filtering for an image at rest.
    const Image& kept = image_.pixels;
    // The offset goes from image frame to layer to world: dx 100, kept.left 10 and origin_x 40 put
    // the first kept column at world column 70.
    ImageToWorld(kept, into, dx + kept.left - into.get()->origin_x,
                 dy + kept.top - into.get()->origin_y);
    return true;
  }
  const float weight = 1.0f / static_cast<float>(instants.size());
  const int ox = into.get()->origin_x, oy = into.get()->origin_y;
  const int height = into.height();
  // Rounded up, so 40 rows make three bands, the last of 8 rows.
  const int bands = (height + BAND_ROWS - 1) / BAND_ROWS;
  ForEachRowBand(bands, threads_, [&](int b0, int b1) {
    thread_local std::vector<float> band;
    band.resize(static_cast<size_t>(BAND_ROWS) * width_ * 4);
    for (int b = b0; b < b1; ++b) {
      const int y0 = b * BAND_ROWS, y1 = std::min(height, y0 + BAND_ROWS);
      // DrawRows adds to what is there, and the buffer still holds this thread's previous band.
      std::fill(band.begin(), band.end(), 0.0f);
      for (double t : instants) DrawRows(t / scale, weight, y0 + oy, y1 + oy, band.data());
      for (int y = y0; y < y1; ++y) {
        // Skips to the world's first column, so the world's columns must lie within the layer's
        // width.
        float* p = &band[(static_cast<size_t>(y - y0) * width_ + ox) * 4];
        if (card_colour_) Straighten(p, into.width(), *card_colour_);
        for (int x = 0; x < into.width(); ++x, p += 4) {
          // Rounding in the sum can push alpha just past 1. Colour is still divided by the
          // uncapped alpha, the one it was weighted with.
          const float a = std::min(p[3], 1.0f);
          if (!(a > 0.0f)) continue;  // the world is transparent black already
          const float straight[4] = {p[0] / p[3], p[1] / p[3], p[2] / p[3], a};
          StoreFloatPixel(straight, into, x, y);
        }
      }
    }
  });
  return true;
}

}  // namespace vcli
