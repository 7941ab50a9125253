#include "cli/footage/flow.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "cli/parallel.h"

namespace vcli {
namespace {

// Flow is estimated on luminance premultiplied by alpha, so that an edge of
// the layer's alpha moves like any other edge, at 8 bits, which is all that
// the estimators take or need.
cv::Mat Luma8(const Image& image) {
  cv::Mat out(image.height, image.width, CV_8UC1);
  const size_t n = static_cast<size_t>(image.width) * image.height;
  auto channel = [&](size_t i) -> float {
    switch (image.type) {
      case SampleType::kU8:
        return static_cast<float>(image.u8[i]) / 255.0f;
      case SampleType::kU16:
        return static_cast<float>(image.u16[i]) / 65535.0f;
      case SampleType::kF32:
        return std::isfinite(image.f32[i]) ? std::clamp(image.f32[i], 0.0f, 1.0f) : 0.0f;
    }
    return 0.0f;
  };
  uint8_t* d = out.ptr<uint8_t>();
  for (size_t p = 0; p < n; ++p) {
    const float y =
        0.2126f * channel(p * 4) + 0.7152f * channel(p * 4 + 1) + 0.0722f * channel(p * 4 + 2);
    d[p] = static_cast<uint8_t>(std::lround(std::clamp(y * channel(p * 4 + 3), 0.0f, 1.0f) * 255));
  }
  return out;
}

cv::Mat Flow(const cv::Mat& from, const cv::Mat& to, FlowMethod method) {
  cv::Mat flow;
  if (method == FlowMethod::kDis) {
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    dis->calc(from, to, flow);
  } else {
    // Five levels halve down to 1/32 of the size: motion of a tenth of the
    // frame per source frame is still found.
    cv::calcOpticalFlowFarneback(from, to, flow, 0.5, 5, 21, 4, 7, 1.5, 0);
  }
  return flow;
}

float Clampf(float v, float lo, float hi) {
  return std::min(std::max(v, lo), hi);
}

// Bilinear sample of `channels` floats per pixel at (x, y), edges repeated.
template <int CHANNELS>
void Bilinear(const float* data, int width, int height, float x, float y, float* out) {
  x = Clampf(x, 0.0f, static_cast<float>(width - 1));
  y = Clampf(y, 0.0f, static_cast<float>(height - 1));
  const int x0 = std::min(static_cast<int>(x), width - 1);
  const int y0 = std::min(static_cast<int>(y), height - 1);
  const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  const float* p00 = data + (static_cast<size_t>(y0) * width + x0) * CHANNELS;
  const float* p10 = data + (static_cast<size_t>(y0) * width + x1) * CHANNELS;
  const float* p01 = data + (static_cast<size_t>(y1) * width + x0) * CHANNELS;
  const float* p11 = data + (static_cast<size_t>(y1) * width + x1) * CHANNELS;
  for (int c = 0; c < CHANNELS; ++c) {
    const float top = p00[c] + (p10[c] - p00[c]) * fx;
    const float bottom = p01[c] + (p11[c] - p01[c]) * fx;
    out[c] = top + (bottom - top) * fy;
  }
}

// Where a point's flow and the other way's flow at its destination cancel,
// it is seen in both frames; the test of Sundaram, Brox and Keutzer (2010),
// softened over a few pixels so that the weights do not step.
std::vector<float> Seen(const std::vector<float>& flow, const std::vector<float>& back, int width,
                        int height) {
  cv::Mat seen(height, width, CV_32FC1);
  for (int y = 0; y < height; ++y) {
    float* row = seen.ptr<float>(y);
    for (int x = 0; x < width; ++x) {
      const float* f = &flow[(static_cast<size_t>(y) * width + x) * 2];
      float b[2];
      Bilinear<2>(back.data(), width, height, static_cast<float>(x) + f[0],
                  static_cast<float>(y) + f[1], b);
      const float ex = f[0] + b[0], ey = f[1] + b[1];
      const float limit = 0.01f * (f[0] * f[0] + f[1] * f[1] + b[0] * b[0] + b[1] * b[1]) + 0.5f;
      row[x] = ex * ex + ey * ey <= limit ? 1.0f : 0.0f;
    }
  }
  cv::blur(seen, seen, cv::Size(5, 5), cv::Point(-1, -1), cv::BORDER_REPLICATE);
  return std::vector<float>(seen.begin<float>(), seen.end<float>());
}

// Per source row, the least and most vertical motion, so that a band of the
// output visits only the rows that can land in it.
std::vector<float> RowReach(const std::vector<float>& flow, int width, int height) {
  std::vector<float> reach(static_cast<size_t>(height) * 2);
  for (int y = 0; y < height; ++y) {
    float lo = 0.0f, hi = 0.0f;
    for (int x = 0; x < width; ++x) {
      const float v = flow[(static_cast<size_t>(y) * width + x) * 2 + 1];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    reach[static_cast<size_t>(y) * 2] = lo;
    reach[static_cast<size_t>(y) * 2 + 1] = hi;
  }
  return reach;
}

// Weight, weighted motion (x, y) and plain coverage per splatted pixel.
constexpr int SPLAT_CHANNELS = 4;
constexpr int BAND_ROWS = 16;
constexpr float FLOOR = 0.02f;
// A point hidden in the other frame still moves a little of its weight
// along, so that a region only such points reach still has a motion.
constexpr float HIDDEN_WEIGHT = 0.05f;

// Carries every pixel of one frame by `fraction` of its flow and adds it,
// bilinearly, into the out rows y0..y1 of `into`: its motion (the flow times
// `sign`, so that both frames give motion from a to b) weighted by whether
// it is seen in the other frame, and its plain coverage.
void Splat(const std::vector<float>& flow, const std::vector<float>& seen,
           const std::vector<float>& reach, int w, int h, float fraction, float sign, int dx,
           int dy, int ow, int y0, int y1, std::vector<float>& into) {
  into.assign(static_cast<size_t>(y1 - y0) * ow * SPLAT_CHANNELS, 0.0f);
  const float top = static_cast<float>(y0 + dy) - 1.0f, bottom = static_cast<float>(y1 + dy);
  for (int sy = 0; sy < h; ++sy) {
    const float row = static_cast<float>(sy);
    if (row + fraction * reach[static_cast<size_t>(sy) * 2 + 1] < top ||
        row + fraction * reach[static_cast<size_t>(sy) * 2] >= bottom) {
      continue;
    }
    for (int sx = 0; sx < w; ++sx) {
      const size_t i = static_cast<size_t>(sy) * w + sx;
      const float fx = flow[i * 2], fy = flow[i * 2 + 1];
      const float tx = static_cast<float>(sx) + fraction * fx - static_cast<float>(dx);
      const float ty = row + fraction * fy - static_cast<float>(dy);
      if (!(tx > -1.0f && tx < static_cast<float>(ow) && ty > static_cast<float>(y0) - 1.0f &&
            ty < static_cast<float>(y1))) {
        continue;
      }
      const float x0f = std::floor(tx), y0f = std::floor(ty);
      const int ix = static_cast<int>(x0f), iy = static_cast<int>(y0f);
      const float ax = tx - x0f, ay = ty - y0f;
      const float weight = seen[i] + HIDDEN_WEIGHT;
      const float mx = sign * fx, my = sign * fy;
      const float corner[4] = {(1 - ax) * (1 - ay), ax * (1 - ay), (1 - ax) * ay, ax * ay};
      for (int k = 0; k < 4; ++k) {
        const int cx = ix + (k & 1), cy = iy + (k >> 1);
        if (cx < 0 || cx >= ow || cy < y0 || cy >= y1 || corner[k] <= 0.0f) continue;
        float* d = &into[(static_cast<size_t>(cy - y0) * ow + cx) * SPLAT_CHANNELS];
        const float c = corner[k] * weight;
        d[0] += c;
        d[1] += c * mx;
        d[2] += c * my;
        d[3] += corner[k];
      }
    }
  }
}

std::vector<float> ToVector(const cv::Mat& flow) {
  const cv::Mat flat = flow.isContinuous() ? flow : flow.clone();
  const float* p = flat.ptr<float>();
  return std::vector<float>(p, p + flat.total() * 2);
}

}  // namespace

size_t PairMotionBytes(int width, int height) {
  // Two flows of two floats and two maps of one float per pixel.
  return static_cast<size_t>(width) * static_cast<size_t>(height) * 6 * sizeof(float);
}

size_t PairMotion::bytes() const {
  return PairMotionBytes(width, height);
}

PairMotion EstimateMotion(const Image& a, const Image& b, FlowMethod method) {
  PairMotion m;
  m.width = a.width;
  m.height = a.height;
  const cv::Mat la = Luma8(a), lb = Luma8(b);
  m.forward = ToVector(Flow(la, lb, method));
  m.backward = ToVector(Flow(lb, la, method));
  m.forward_seen = Seen(m.forward, m.backward, m.width, m.height);
  m.backward_seen = Seen(m.backward, m.forward, m.width, m.height);
  m.forward_rows = RowReach(m.forward, m.width, m.height);
  m.backward_rows = RowReach(m.backward, m.width, m.height);
  return m;
}

void MotionBlend(const std::vector<float>& a, const std::vector<float>& b, const PairMotion& motion,
                 double t, vhost::World& out, int dx, int dy, int threads) {
  const int w = motion.width, h = motion.height;
  const int ow = out.width(), oh = out.height();
  const float tf = static_cast<float>(t), sf = static_cast<float>(1.0 - t);
  const int bands = (oh + BAND_ROWS - 1) / BAND_ROWS;
  ParallelRows(bands, threads, [&](int b0, int b1) {
    std::vector<float> from_a, from_b;
    for (int band = b0; band < b1; ++band) {
      const int y0 = band * BAND_ROWS, y1 = std::min(oh, y0 + BAND_ROWS);
      // Each frame's pixels carried along their flow to the instant: what
      // lands on a pixel of the band says how it moves there (weighted to
      // favour points seen in both frames), and how much lands says whether
      // that frame shows it at all.
      Splat(motion.forward, motion.forward_seen, motion.forward_rows, w, h, tf, 1.0f, dx, dy, ow,
            y0, y1, from_a);
      Splat(motion.backward, motion.backward_seen, motion.backward_rows, w, h, sf, -1.0f, dx, dy,
            ow, y0, y1, from_b);
      for (int y = y0; y < y1; ++y) {
        const int fy = y + dy;
        if (fy < 0 || fy >= h) continue;
        for (int x = 0; x < ow; ++x) {
          const int fx = x + dx;
          if (fx < 0 || fx >= w) continue;
          const float* sa = &from_a[(static_cast<size_t>(y - y0) * ow + x) * SPLAT_CHANNELS];
          const float* sb = &from_b[(static_cast<size_t>(y - y0) * ow + x) * SPLAT_CHANNELS];
          const float cover_a = std::min(sa[3], 1.0f), cover_b = std::min(sb[3], 1.0f);
          float move_a[2], move_b[2];
          if (sa[0] > 0.0f && sb[0] > 0.0f) {
            for (int k = 0; k < 2; ++k) {
              move_a[k] = sa[1 + k] / sa[0];
              move_b[k] = sb[1 + k] / sb[0];
            }
          } else if (sa[0] > 0.0f || sb[0] > 0.0f) {
            // Seen from one frame only: both move as that frame says.
            const float* only = sa[0] > 0.0f ? sa : sb;
            for (int k = 0; k < 2; ++k) move_a[k] = move_b[k] = only[1 + k] / only[0];
          } else {
            // Nothing lands here: the two flows through this pixel, for
            // locally smooth motion (Jiang et al., 2018).
            const size_t i = (static_cast<size_t>(fy) * w + fx) * 2;
            for (int k = 0; k < 2; ++k) {
              const float f = motion.forward[i + k], g = motion.backward[i + k];
              move_a[k] = (sf * f - tf * g);
              move_b[k] = move_a[k];
            }
          }
          const float px = static_cast<float>(fx), py = static_cast<float>(fy);
          float pa[4], pb[4];
          Bilinear<4>(a.data(), w, h, px - tf * move_a[0], py - tf * move_a[1], pa);
          Bilinear<4>(b.data(), w, h, px + sf * move_b[0], py + sf * move_b[1], pb);
          // A frame that shows nothing here keeps a trace of its weight, so
          // that where neither does the blend falls back to a fade.
          const float wa = sf * std::max(cover_a, FLOOR);
          const float wb = tf * std::max(cover_b, FLOOR);
          const float k = 1.0f / (wa + wb);
          float rgba[4];
          for (int c = 0; c < 4; ++c) rgba[c] = (pa[c] * wa + pb[c] * wb) * k;
          if (!(rgba[3] > 0.0f)) continue;  // the world is transparent black already
          const float alpha = std::min(rgba[3], 1.0f);
          const float straight[4] = {rgba[0] / rgba[3], rgba[1] / rgba[3], rgba[2] / rgba[3],
                                     alpha};
          StoreFloatPixel(straight, out, x, y);
        }
      }
    }
  });
}

}  // namespace vcli
