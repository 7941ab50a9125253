#include "layers/flow.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "host/thread_pool.h"
#include "media/parallel.h"

namespace vcli {
namespace {

// OpenCV's loops run on the process's pool instead of a pool of OpenCV's
// own, so that the thread budget bounds them too. OpenCV cuts each loop into
// its stripes as with any backend: the results do not depend on who runs them.
class PoolBackend : public cv::parallel::ParallelForAPI {
 public:
  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
    ForEachRowBand(tasks, getNumThreads(), [&](int t0, int t1) { body(t0, t1, data); });
  }
  int getThreadNum() const override { return vhost::ThreadPool::ParticipantIndex(); }
  int getNumThreads() const override { return vhost::ThreadBudget(); }
  int setNumThreads(int) override { return getNumThreads(); }
  const char* getName() const override { return "velltrace"; }
};

// Before the first loop OpenCV runs (it takes its backend at its first use).
void UsePoolForOpenCv() {
  static std::once_flag once;
  std::call_once(
      once, [] { cv::parallel::setParallelForBackend(std::make_shared<PoolBackend>(), false); });
}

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

// The four pixels around (x, y), edges repeated, and their bilinear weights.
struct Taps {
  size_t at[4];
  float weight[4];
};

Taps TapsAt(int width, int height, float x, float y) {
  x = Clampf(x, 0.0f, static_cast<float>(width - 1));
  y = Clampf(y, 0.0f, static_cast<float>(height - 1));
  const int x0 = std::min(static_cast<int>(x), width - 1);
  const int y0 = std::min(static_cast<int>(y), height - 1);
  const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  const size_t row0 = static_cast<size_t>(y0) * width, row1 = static_cast<size_t>(y1) * width;
  return Taps{{row0 + x0, row0 + x1, row1 + x0, row1 + x1},
              {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy}};
}

// `CHANNELS` floats per pixel of `data` through the taps.
template <int CHANNELS>
void Bilinear(const float* data, const Taps& taps, float* out) {
  for (int c = 0; c < CHANNELS; ++c) {
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) sum += data[taps.at[k] * CHANNELS + c] * taps.weight[k];
    out[c] = sum;
  }
}

// A point hidden in the other frame keeps this much of that frame's weight.
constexpr float FLOOR = 0.02f;

// A frame's premultiplied RGBA into out[0..3] and its seen map into out[4],
// at (x, y) with the same weights.
void Sample(const float* rgba, const float* seen, int width, int height, float x, float y,
            float* out) {
  const Taps taps = TapsAt(width, height, x, y);
  Bilinear<4>(rgba, taps, out);
  Bilinear<1>(seen, taps, out + 4);
}

// Where a point's flow and the other way's flow at its destination cancel,
// it is seen in both frames; the test of Sundaram, Brox and Keutzer (2010),
// softened over a few pixels so that the weights do not step.
std::vector<float> Seen(const std::vector<float>& flow, const std::vector<float>& back, int width,
                        int height, int threads) {
  cv::Mat seen(height, width, CV_32FC1);
  ForEachRowBand(
      height, ThreadsFor(static_cast<int64_t>(width) * height, threads), [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
          float* row = seen.ptr<float>(y);
          for (int x = 0; x < width; ++x) {
            const float* f = &flow[(static_cast<size_t>(y) * width + x) * 2];
            float b[2];
            Bilinear<2>(
                back.data(),
                TapsAt(width, height, static_cast<float>(x) + f[0], static_cast<float>(y) + f[1]),
                b);
            const float ex = f[0] + b[0], ey = f[1] + b[1];
            const float limit =
                0.01f * (f[0] * f[0] + f[1] * f[1] + b[0] * b[0] + b[1] * b[1]) + 0.5f;
            row[x] = ex * ex + ey * ey <= limit ? 1.0f : 0.0f;
          }
        }
      });
  cv::blur(seen, seen, cv::Size(5, 5), cv::Point(-1, -1), cv::BORDER_REPLICATE);
  return std::vector<float>(seen.begin<float>(), seen.end<float>());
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

PairMotion EstimateMotion(const Image& a, const Image& b, int threads, FlowMethod method) {
  UsePoolForOpenCv();
  PairMotion m;
  m.width = a.width;
  m.height = a.height;
  const cv::Mat la = Luma8(a), lb = Luma8(b);
  m.forward = ToVector(Flow(la, lb, method));
  m.backward = ToVector(Flow(lb, la, method));
  m.forward_seen = Seen(m.forward, m.backward, m.width, m.height, threads);
  m.backward_seen = Seen(m.backward, m.forward, m.width, m.height, threads);
  return m;
}

void MotionBlend(const std::vector<float>& a, const std::vector<float>& b, const PairMotion& motion,
                 double t, vhost::World& out, int dx, int dy, int threads) {
  const int w = motion.width, h = motion.height;
  const float tf = static_cast<float>(t), sf = static_cast<float>(1.0 - t);
  const int x0 = std::max(0, -dx), x1 = std::min(out.width(), w - dx);
  const int64_t pixels = static_cast<int64_t>(out.width()) * out.height();
  ForEachRowBand(out.height(), ThreadsFor(pixels, threads), [&](int r0, int r1) {
    for (int y = r0; y < r1; ++y) {
      const int fy = y + dy;
      if (fy < 0 || fy >= h) continue;
      const float py = static_cast<float>(fy);
      for (int x = x0; x < x1; ++x) {
        const int fx = x + dx;
        const float px = static_cast<float>(fx);
        const size_t i = (static_cast<size_t>(fy) * w + fx) * 2;
        // The motion through this pixel at the instant, from the two flows
        // through it (Jiang et al., 2018): a is reached t of it back, b 1 - t
        // of it on, for locally smooth motion.
        const float mx = sf * motion.forward[i] - tf * motion.backward[i];
        const float my = sf * motion.forward[i + 1] - tf * motion.backward[i + 1];
        float pa[5], pb[5];
        Sample(a.data(), motion.forward_seen.data(), w, h, px - tf * mx, py - tf * my, pa);
        Sample(b.data(), motion.backward_seen.data(), w, h, px + sf * mx, py + sf * my, pb);
        // What a shows there but b hides: a alone; what b shows but a hid: b
        // alone. A trace of each weight stays, so that where both checks
        // fail the blend falls back to a fade.
        const float wa = sf * std::max(pb[4], FLOOR);
        const float wb = tf * std::max(pa[4], FLOOR);
        const float k = 1.0f / (wa + wb);
        float rgba[4];
        for (int c = 0; c < 4; ++c) rgba[c] = (pa[c] * wa + pb[c] * wb) * k;
        if (!(rgba[3] > 0.0f)) continue;  // the world is transparent black already
        const float alpha = std::min(rgba[3], 1.0f);
        const float straight[4] = {rgba[0] / rgba[3], rgba[1] / rgba[3], rgba[2] / rgba[3], alpha};
        StoreFloatPixel(straight, out, x, y);
      }
    }
  });
}

}  // namespace vcli
