#include "layers/flow.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "host/thread_pool.h"
#include "media/parallel.h"

namespace vcli {
namespace {

// The blend's helpers go whole into each form of its rows (see BlendRows),
// whatever instructions that form may use.
#define FLOW_INLINE __attribute__((always_inline)) inline

// The side the frames are shrunk to for the global shift and their repeats,
// and the correlation peak below which there is no one shift to speak of.
constexpr int GLOBAL_SIDE = 256;
constexpr double GLOBAL_RESPONSE = 0.05;
// A shift under this fraction of the frame's longer side is the flow's own.
constexpr float GLOBAL_FRACTION = 64.0f;
// A shift is read the other way round only within this fraction of the
// frame, and only when the frames agree clearly better so.
constexpr double UNWRAP_REACH = 0.6;
constexpr double UNWRAP_MARGIN = 0.8;
// The longest side of the flow's finest search (see FinestScale).
constexpr int FLOW_SIDE = 640;
// A picture that repeats along its motion: the correlation of the shrunk
// frame (see Shrunk) with itself a lag along the motion must fall under first
// (else the picture is merely smooth) and then rise to, to be taken for a
// period of it, and the one at which it surely is. A fence over a still
// ground keeps about 0.75; noise whose rows recur keeps under 0.65.
constexpr double REPEAT_DIP = 0.3;
constexpr double REPEAT_LIKELY = 0.65, REPEAT_SURE = 0.72;
// The periods a picture must repeat over within half the frame, each as alike.
constexpr int REPEATS = 3;
// The motion along a period, in periods from the nearest whole number of
// them, under which it is the picture's own (a period longer or shorter would
// be many times as fast), and from which the period's other side is as
// likely: a fence of 24 px bars moving 20 px a frame reads as 4 px back.
constexpr double ALIAS_UNLIKELY = 0.1, ALIAS_LIKELY = 0.15;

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

// A sample as a fraction of full scale; float clamped to 0-1, anything not
// finite 0.
template <typename T>
FLOW_INLINE float Channel(T v);
template <>
FLOW_INLINE float Channel(uint8_t v) {
  return static_cast<float>(v) / 255.0f;
}
template <>
FLOW_INLINE float Channel(uint16_t v) {
  return static_cast<float>(v) / 65535.0f;
}
template <>
FLOW_INLINE float Channel(float v) {
  return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
}

template <typename T>
void Luma8Rows(const T* in, int width, int y0, int y1, cv::Mat& out) {
  for (int y = y0; y < y1; ++y) {
    const T* s = in + static_cast<size_t>(y) * width * 4;
    uint8_t* d = out.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x, s += 4) {
      const float l = 0.2126f * Channel(s[0]) + 0.7152f * Channel(s[1]) + 0.0722f * Channel(s[2]);
      d[x] = static_cast<uint8_t>(std::lround(std::clamp(l * Channel(s[3]), 0.0f, 1.0f) * 255));
    }
  }
}

// Flow is estimated on luminance premultiplied by alpha, so that an edge of
// the layer's alpha moves like any other edge, at 8 bits, which is all that
// the estimators take or need.
cv::Mat Luma8(const Image& image, int threads) {
  cv::Mat out(image.height, image.width, CV_8UC1);
  ForEachRowBand(image.height,
                 ThreadsFor(static_cast<int64_t>(image.width) * image.height, threads),
                 [&](int y0, int y1) {
                   switch (image.type) {
                     case SampleType::kU8:
                       return Luma8Rows(image.u8.data(), image.width, y0, y1, out);
                     case SampleType::kU16:
                       return Luma8Rows(image.u16.data(), image.width, y0, y1, out);
                     case SampleType::kF32:
                       return Luma8Rows(image.f32.data(), image.width, y0, y1, out);
                   }
                 });
  return out;
}

// The two frames of a pair shrunk to at most GLOBAL_SIDE pixels a side, as
// float, and the factor: the frame's global shift and repeats are read there.
struct Shrunk {
  cv::Mat from, to;
  double shrink = 1.0;
  Shrunk(const cv::Mat& a, const cv::Mat& b) {
    const int side = std::max(a.cols, a.rows);
    shrink = side > GLOBAL_SIDE ? static_cast<double>(GLOBAL_SIDE) / side : 1.0;
    cv::resize(a, from, cv::Size(), shrink, shrink, cv::INTER_AREA);
    cv::resize(b, to, cv::Size(), shrink, shrink, cv::INTER_AREA);
    from.convertTo(from, CV_32F);
    to.convertTo(to, CV_32F);
  }
  bool usable() const { return from.cols >= 8 && from.rows >= 8; }
};

// Where a picture repeats: the autocorrelation of the shrunk frame, read
// along a direction for its first period. Over a repeating picture the frames
// fit motions a period apart alike (a fence of 24 px bars moving 20 px a frame
// reads as 4 px back).
class Repeats {
 public:
  explicit Repeats(const Shrunk& frames) : shrink_(frames.shrink) {
    if (!frames.usable()) return;
    w_ = frames.from.cols, h_ = frames.from.rows;
    const cv::Mat small = frames.from - cv::mean(frames.from)[0];
    // Padded to twice the size, the circular correlation is the linear one.
    cv::Mat padded =
        cv::Mat::zeros(cv::getOptimalDFTSize(2 * h_), cv::getOptimalDFTSize(2 * w_), CV_32F);
    small.copyTo(padded(cv::Rect(0, 0, w_, h_)));
    cv::Mat spectrum, power;
    cv::dft(padded, spectrum, cv::DFT_COMPLEX_OUTPUT);
    cv::mulSpectrums(spectrum, spectrum, power, 0, true);
    cv::dft(power, correlation_, cv::DFT_INVERSE | cv::DFT_REAL_OUTPUT | cv::DFT_SCALE);
    energy_ = correlation_.at<float>(0, 0) / (static_cast<double>(w_) * h_);
  }

  // The picture's first period along `direction`, in pixels of the frame, and
  // how alike it is over REPEATS periods (1 for a picture that repeats
  // exactly) into `alike`; 0 where it does not repeat along it.
  double Period(cv::Point2f direction, double* alike) const {
    const double length = std::hypot(direction.x, direction.y);
    // Under a quarter pixel a motion has no direction to repeat along; a flat
    // picture repeats along every one, and along none that matters.
    if (!(length >= 0.25) || !(energy_ > 1e-3)) return 0.0;
    const double dx = direction.x / length, dy = direction.y / length;
    // Lags up to half the frame, so that the overlap is at least a quarter.
    const double reach = std::min(dx != 0.0 ? 0.5 * (w_ - 2) / std::fabs(dx) : 1e9,
                                  dy != 0.0 ? 0.5 * (h_ - 2) / std::fabs(dy) : 1e9);
    const auto along = [&](double s) { return At(s * dx, s * dy); };
    constexpr double STEP = 0.25;
    bool dipped = false;
    for (double s = STEP; s + STEP <= reach; s += STEP) {
      const double c = along(s);
      if (c < REPEAT_DIP) dipped = true;
      if (!dipped || c < REPEAT_LIKELY) continue;
      // Climb to the peak: the period.
      double peak = c;
      while (s + 2 * STEP <= reach && along(s + STEP) > peak) peak = along(s += STEP);
      // A picture that repeats does so again and again; a lag a few unrelated
      // frequencies happen to line up at does not.
      if (REPEATS * s + 1.0 > reach) return 0.0;
      // The last of them places the period REPEATS times as finely.
      double last = REPEATS * s;
      for (int k = 2; k <= REPEATS; ++k) {
        double best = -1.0;
        for (double d = -1.0; d <= 1.0; d += STEP) {
          const double there = along(k * s + d);
          if (there > best) best = there, last = k * s + d;
        }
        peak = std::min(peak, best);
      }
      if (peak < REPEAT_LIKELY) return 0.0;
      *alike = peak;
      return last / REPEATS / shrink_;
    }
    return 0.0;
  }

 private:
  // The correlation at lag (lx, ly) of the shrunk picture, per pixel of the
  // overlap and of the picture's own: bilinear between whole lags.
  double At(double lx, double ly) const {
    const int x0 = static_cast<int>(std::floor(lx)), y0 = static_cast<int>(std::floor(ly));
    const double fx = lx - x0, fy = ly - y0;
    return (1 - fy) * ((1 - fx) * Whole(x0, y0) + fx * Whole(x0 + 1, y0)) +
           fy * ((1 - fx) * Whole(x0, y0 + 1) + fx * Whole(x0 + 1, y0 + 1));
  }
  double Whole(int lx, int ly) const {
    const double overlap = static_cast<double>(w_ - std::abs(lx)) * (h_ - std::abs(ly));
    const float v = correlation_.at<float>((ly + correlation_.rows) % correlation_.rows,
                                           (lx + correlation_.cols) % correlation_.cols);
    return v / overlap / energy_;
  }

  double shrink_ = 1.0;
  int w_ = 0, h_ = 0;
  cv::Mat correlation_;
  double energy_ = 0.0;
};

// How far apart `from` and `to` moved by `shift` are where they overlap, on
// average; infinite without an overlap.
double OverlapError(const cv::Mat& from, const cv::Mat& to, cv::Point shift) {
  const cv::Rect frame(0, 0, from.cols, from.rows);
  const cv::Rect in_from = frame & (frame - shift);  // pixels x with x + shift inside
  if (in_from.area() == 0) return std::numeric_limits<double>::infinity();
  cv::Mat d;
  cv::absdiff(from(in_from), to(in_from + shift), d);
  return cv::mean(d)[0];
}

// Phase correlation knows a shift only up to whole periods of the frame: a
// shift of half the frame one way reads as half of it the other. Of the
// shifts it may be, the one under which the frames agree where they overlap.
cv::Point2d Unwrapped(const cv::Mat& from, const cv::Mat& to, cv::Point2d shift) {
  auto error = [&](cv::Point2d s) {
    return OverlapError(
        from, to,
        cv::Point(static_cast<int>(std::lround(s.x)), static_cast<int>(std::lround(s.y))));
  };
  cv::Point2d best = shift;
  double best_error = error(shift);
  for (int i = -1; i <= 1; ++i) {
    for (int j = -1; j <= 1; ++j) {
      const cv::Point2d other(shift.x + i * from.cols, shift.y + j * from.rows);
      // Only near half the frame is the other reading as likely.
      if ((i == 0 && j == 0) || std::fabs(other.x) > UNWRAP_REACH * from.cols ||
          std::fabs(other.y) > UNWRAP_REACH * from.rows) {
        continue;
      }
      const double e = error(other);
      if (e < UNWRAP_MARGIN * best_error) best = other, best_error = e;
    }
  }
  return best;
}

// The one shift that best lines the frames up, by phase correlation of the
// shrunk frames: over a picture that repeats along it the correlation peaks
// a period on as high, and of those shifts it is the one nearest none, as the
// flow's pyramid takes it, so that every pair of the footage reads the same.
// `clear` where the correlation has a clear peak.
struct Shift {
  cv::Point2f by;
  bool clear = false;
};

Shift GlobalShift(const Shrunk& frames, const Repeats& repeats) {
  if (!frames.usable()) return {};
  cv::Mat window;
  cv::createHanningWindow(window, frames.from.size(), CV_32F);
  double response = 0.0;
  // phaseCorrelate may window its inputs in place: it gets copies.
  const cv::Point2d shift =
      Unwrapped(frames.from, frames.to,
                cv::phaseCorrelate(frames.from.clone(), frames.to.clone(), window, &response));
  Shift found{cv::Point2f(static_cast<float>(shift.x / frames.shrink),
                          static_cast<float>(shift.y / frames.shrink)),
              response >= GLOBAL_RESPONSE};
  // An unclear shift is never used: nothing to reduce.
  if (!found.clear) return found;
  double alike = 0.0;
  const double period = repeats.Period(found.by, &alike);
  if (period > 0.0) {
    const double length = std::hypot(found.by.x, found.by.y);
    found.by *= static_cast<float>((length - period * std::round(length / period)) / length);
  }
  return found;
}

// Where the flow's search starts, the shift of the whole frame: a fast pan is
// found whole, where the flow's pyramid alone finds motion of a few percent
// of the frame only. Motion the pyramid finds is left to it, unseeded.
cv::Point2f Seed(const Shift& shift, const cv::Mat& frame) {
  const int side = std::max(frame.cols, frame.rows);
  if (!shift.clear ||
      std::hypot(shift.by.x, shift.by.y) * GLOBAL_FRACTION < static_cast<float>(side)) {
    return {};
  }
  return shift.by;
}

// How far `from` is from `to` seen through `flow`, per pixel, on average over
// a small window (one pixel alone matches by chance).
cv::Mat WarpError(const cv::Mat& from, const cv::Mat& to, const cv::Mat& flow) {
  cv::Mat map(flow.size(), CV_32FC2);
  for (int y = 0; y < flow.rows; ++y) {
    const cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
    cv::Vec2f* m = map.ptr<cv::Vec2f>(y);
    for (int x = 0; x < flow.cols; ++x) {
      m[x] = cv::Vec2f(static_cast<float>(x) + f[x][0], static_cast<float>(y) + f[x][1]);
    }
  }
  cv::Mat warped, error;
  cv::remap(to, warped, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::absdiff(from, warped, error);
  error.convertTo(error, CV_32F);
  cv::blur(error, error, cv::Size(7, 7), cv::Point(-1, -1), cv::BORDER_REPLICATE);
  return error;
}

// Where the one shift of the whole frame explains `from` better than the
// dense flow does, the shift: the flow's refinement wanders on a pan by a
// pixel or so from pair to pair, which shows as a frame sharp and the next not.
void PreferShift(const cv::Mat& from, const cv::Mat& to, cv::Point2f shift, cv::Mat& flow) {
  if (shift == cv::Point2f()) return;
  const cv::Mat whole(flow.size(), CV_32FC2, cv::Scalar(shift.x, shift.y));
  const cv::Mat by_flow = WarpError(from, to, flow), by_shift = WarpError(from, to, whole);
  whole.copyTo(flow, by_shift <= by_flow);
}

// DIS's finest level: halved at least once, as its medium preset is, and
// until the longer side is at most FLOW_SIDE. A frame larger than the
// 960x540 where its quality was measured is then searched at the same
// resolution relative to the picture, at a quarter of the cost per halving.
int FinestScale(int width, int height) {
  int scale = 1;
  for (int side = std::max(width, height) >> 1; side > FLOW_SIDE; side >>= 1) ++scale;
  return scale;
}

cv::Mat Flow(const cv::Mat& from, const cv::Mat& to, FlowMethod method, cv::Point2f seed) {
  cv::Mat flow;
  if (method == FlowMethod::kDis) {
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    dis->setFinestScale(FinestScale(from.cols, from.rows));
    // A flow of the frame's size passed in is where the search starts.
    if (seed != cv::Point2f()) flow = cv::Mat(from.size(), CV_32FC2, cv::Scalar(seed.x, seed.y));
    dis->calc(from, to, flow);
  } else {
    // Five levels halve down to 1/32 of the size: motion of a tenth of the
    // frame per source frame is still found.
    int flags = 0;
    if (seed != cv::Point2f()) {
      flow = cv::Mat(from.size(), CV_32FC2, cv::Scalar(seed.x, seed.y));
      flags = cv::OPTFLOW_USE_INITIAL_FLOW;
    }
    cv::calcOpticalFlowFarneback(from, to, flow, 0.5, 5, 21, 4, 7, 1.5, flags);
  }
  PreferShift(from, to, seed, flow);
  return flow;
}

FLOW_INLINE float Clampf(float v, float lo, float hi) {
  return std::min(std::max(v, lo), hi);
}

// Whether (x, y) lies within the frame, or beyond its edge by at most half a
// pixel (the last pixel's own extent).
FLOW_INLINE bool InFrame(int width, int height, float x, float y) {
  return x >= -0.5f && y >= -0.5f && x <= static_cast<float>(width) - 0.5f &&
         y <= static_cast<float>(height) - 0.5f;
}

// The four pixels around (x, y), edges repeated, and their bilinear weights.
struct Taps {
  size_t at[4];
  float weight[4];
};

FLOW_INLINE Taps TapsAt(int width, int height, float x, float y) {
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
// The pixels the check of where a point is seen is spread over.
constexpr int SEEN_WINDOW = 11;
// What a flow that fails its check still counts for in the motion through a
// pixel, against the other way's.
constexpr float SURE_FLOOR = 1e-3f;
// Differences of premultiplied pixels (summed over RGBA) that make them half
// alike: to call a pixel still, within the noise of 8-bit footage; to doubt
// the flow whose two ends differ, far more, as a turn, a sub-pixel shift or
// an occlusion the checks miss makes the ends of right motion differ too.
constexpr float STILL_SCALE = 0.02f;
constexpr float TRUST_SCALE = 1.5f;
// Grain: the spread of the frame's differences from its neighbours (in
// robust standard deviations) under which a frame has none, a quantising
// 8-bit frame's being about 0.3 levels; the differences kept whole as grain,
// and those from which on they are the flow's failures, in those spreads.
constexpr float GRAIN_FLOOR = 1.5f / 255.0f;
constexpr float GRAIN_WHOLE = 2.5f, GRAIN_NONE = 4.0f;
// Grain read in linear light is deeper where the picture is brighter, as
// footage lays its grain down in encoded values: its spread is read apart
// in GRAIN_LEVELS levels of the picture across 0 to 1, each from at least
// GRAIN_LEVEL_COUNT differences (fewer: the nearest level's that has them).
constexpr int GRAIN_LEVELS = 8;
constexpr uint64_t GRAIN_LEVEL_COUNT = 2048;
// The histogram the spread is read from: bins of |difference|.
constexpr int GRAIN_BINS = 1024;
constexpr float GRAIN_BIN = 1.0f / 8192.0f;
// A pair whose luminance differs along its flow by less than this spread
// shows no grain in either frame worth parting, and spares the frames' own
// check: grain of GRAIN_FLOOR's spread makes about 2 levels here, clean
// footage about 1 (quantising, resampling).
constexpr float PAIR_GRAIN_FLOOR = 1.5f / 255.0f;

// The spread of differences as a standard deviation, 1.4826 times their
// median size, robust to the few large ones where the flow fails: counted in
// bands into histograms of their own and merged.
class Spread {
 public:
  using Counts = std::vector<uint64_t>;
  static Counts Empty() { return Counts(GRAIN_BINS, 0); }
  static void Count(float d, Counts& counts) {
    const float bin = std::fabs(d) / GRAIN_BIN;
    ++counts[bin < GRAIN_BINS - 1 ? static_cast<size_t>(bin) : GRAIN_BINS - 1];
  }
  void Merge(const Counts& counts) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < GRAIN_BINS; ++i) histogram_[i] += counts[i];
  }
  // Of the differences from bin `first` on.
  uint64_t total(int first = 0) const {
    return std::accumulate(histogram_.begin() + first, histogram_.end(), uint64_t{0});
  }
  float Value(int first = 0) const {
    const uint64_t all = total(first);
    uint64_t below = 0;
    int median = first;
    while (median < GRAIN_BINS - 1 && (below += histogram_[median]) * 2 < all) ++median;
    return 1.4826f * (static_cast<float>(median) + 0.5f) * GRAIN_BIN;
  }

 private:
  std::mutex mutex_;
  Counts histogram_ = Empty();
};

// One pixel's four channels as one value, so that each step of the blend
// works on them together (GCC's and Clang's vector extension); lane by lane
// the arithmetic is the same as channel by channel.
using Rgba = float __attribute__((vector_size(16)));
using RgbaBits = uint32_t __attribute__((vector_size(16)));

FLOW_INLINE Rgba LoadRgba(const float* p) {
  Rgba v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

FLOW_INLINE Rgba Abs(Rgba v) {
  RgbaBits bits;
  std::memcpy(&bits, &v, sizeof v);
  bits &= 0x7fffffffu;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// A frame's premultiplied RGBA and its seen map through one set of taps.
struct End {
  Rgba rgba;
  float seen;
};

// The frame's end at (x, y); false where (x, y) is beyond the frame.
FLOW_INLINE bool Sample(const float* rgba, const float* seen, int width, int height, float x,
                        float y, End* out) {
  const Taps taps = TapsAt(width, height, x, y);
  Rgba sum = {0.0f, 0.0f, 0.0f, 0.0f};
  float s = 0.0f;
  for (int k = 0; k < 4; ++k) {
    sum += LoadRgba(rgba + taps.at[k] * 4) * taps.weight[k];
    s += seen[taps.at[k]] * taps.weight[k];
  }
  out->rgba = sum;
  out->seen = s;
  return InFrame(width, height, x, y);
}

// Where a point's flow and the other way's flow at its destination cancel,
// it is seen in both frames; the test of Sundaram, Brox and Keutzer (2010),
// softened over SEEN_WINDOW pixels so that the weights do not step: across an
// occlusion's edge each frame fades in over a band, as the truth's overlap
// does, where a hard step leaves a seam.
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
            // A point that leaves the frame is not seen in the other one,
            // however the flow at the edge it is clamped to reads.
            const bool inside =
                InFrame(width, height, static_cast<float>(x) + f[0], static_cast<float>(y) + f[1]);
            row[x] = inside && ex * ex + ey * ey <= limit ? 1.0f : 0.0f;
          }
        }
      });
  cv::blur(seen, seen, cv::Size(SEEN_WINDOW, SEEN_WINDOW), cv::Point(-1, -1), cv::BORDER_REPLICATE);
  return std::vector<float>(seen.begin<float>(), seen.end<float>());
}

// Per pixel, how alike the frames are around it (near 1 where the picture
// holds still over a few pixels, near 0 where it changes): one pixel alike by
// chance, as happens all over a fast pan, is not enough to call it still.
std::vector<float> Stillness(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  d.convertTo(d, CV_32F, 1.0 / (255.0 * STILL_SCALE));
  cv::blur(d, d, cv::Size(5, 5), cv::Point(-1, -1), cv::BORDER_REPLICATE);
  std::vector<float> still(d.total());
  const float* p = d.ptr<float>();
  for (size_t i = 0; i < still.size(); ++i) still[i] = 1.0f / (1.0f + p[i] * p[i]);
  return still;
}

// The spread of the luminance differences of a pair along its forward flow,
// where the point is seen in both frames: on every other row, which is
// enough to tell.
float LumaSpread(const cv::Mat& a, const cv::Mat& b, const PairMotion& m, int threads) {
  const int w = m.width, h = m.height;
  Spread spread;
  ForEachRowBand(h, ThreadsFor(static_cast<int64_t>(w) * h / 2, threads), [&](int y0, int y1) {
    Spread::Counts counts = Spread::Empty();
    for (int y = y0 + (y0 & 1); y < y1; y += 2) {
      const uint8_t* row = a.ptr<uint8_t>(y);
      for (int x = 0; x < w; ++x) {
        const size_t p = static_cast<size_t>(y) * w + x;
        if (!(m.forward_seen[p] >= 0.9f)) continue;
        const Taps taps = TapsAt(w, h, static_cast<float>(x) + m.forward[p * 2],
                                 static_cast<float>(y) + m.forward[p * 2 + 1]);
        float there = 0.0f;
        for (int k = 0; k < 4; ++k)
          there += static_cast<float>(b.ptr<uint8_t>()[taps.at[k]]) * taps.weight[k];
        Spread::Count((static_cast<float>(row[x]) - there) / 255.0f, counts);
      }
    }
    spread.Merge(counts);
  });
  return spread.total() > 0 ? spread.Value() : 0.0f;
}

// 0 at or under `lo`, 1 at or over `hi`, linear between.
double Ramp(double v, double lo, double hi) {
  return std::clamp((v - lo) / (hi - lo), 0.0, 1.0);
}

// The frame's one motion: the median of the forward flow where the point is
// seen in both frames, over every fourth row and column; zero where too
// little is seen.
cv::Point2f MedianMotion(const PairMotion& m) {
  std::vector<float> xs, ys;
  for (int y = 0; y < m.height; y += 4) {
    for (int x = 0; x < m.width; x += 4) {
      const size_t p = static_cast<size_t>(y) * m.width + x;
      if (!(m.forward_seen[p] >= 0.9f)) continue;
      xs.push_back(m.forward[p * 2]);
      ys.push_back(m.forward[p * 2 + 1]);
    }
  }
  if (xs.size() < 16) return {};
  const auto median = [](std::vector<float>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  return {median(xs), median(ys)};
}

// How likely the pair's motion is a period off (see PairMotion::aliased):
// where the frame's motion, its global shift where that is clear, else the
// flow's median, falls between whole periods of the frame along it, as sure
// as the frame repeats. Judged for the frame as a whole, so that it holds
// from pair to pair as the motion does; the shift, and not the flow, as the
// flow over a repeating picture settles between periods as often as not.
float Aliased(const Repeats& repeats, const Shift& shift, const PairMotion& m) {
  const cv::Point2f motion = shift.clear ? shift.by : MedianMotion(m);
  double alike = 0.0;
  const double period = repeats.Period(motion, &alike);
  if (period == 0.0) return 0.0f;
  const double periods = std::hypot(motion.x, motion.y) / period;
  const double off = std::fabs(periods - std::round(periods));
  return static_cast<float>(Ramp(off, ALIAS_UNLIKELY, ALIAS_LIKELY) *
                            Ramp(alike, REPEAT_LIKELY, REPEAT_SURE));
}

std::vector<float> ToVector(const cv::Mat& flow) {
  const cv::Mat flat = flow.isContinuous() ? flow : flow.clone();
  const float* p = flat.ptr<float>();
  return std::vector<float>(p, p + flat.total() * 2);
}

// How far apart two premultiplied pixels are, colour compressed so that
// bright float values weigh like the rest, and how alike that makes them:
// 1 when equal, a half at a difference of `scale`.
FLOW_INLINE float Likeness(Rgba u, Rgba v, float scale) {
  const Rgba apart = Abs(u / (1.0f + Abs(u)) - v / (1.0f + Abs(v)));
  float d = std::fabs(u[3] - v[3]);
  for (int c = 0; c < 3; ++c) d += apart[c];
  const float r = d / scale;
  return 1.0f / (1.0f + r * r);
}

// What the blend of one pair at one instant reads, the same for every pixel.
struct BlendPass {
  const float* a;
  const float* b;
  const PairMotion& motion;
  const float* settled;  // PairSettled's
  const float* bend;     // null for straight paths
  float tf, sf;          // the instant's fraction, and what is left of it
  const float* grain_a;  // null without grain
  const float* grain_b;
  float ga, gb;  // each frame's grain's weight
  float held;    // how far the motion holds, 1 less PairMotion::aliased
};

// The two ends of the motion through frame pixel p = (x, y) at fraction t:
// frame a's pixel and seen map into ea, b's into eb.
FLOW_INLINE void SampleEnds(const BlendPass& pass, int x, int y, size_t p, End* ea, End* eb) {
  const PairMotion& motion = pass.motion;
  const int w = motion.width, h = motion.height;
  const float tf = pass.tf, sf = pass.sf;
  // The motion through this pixel at the instant, from the two flows
  // through it (Jiang et al., 2018): a is reached t of it back, b 1 - t
  // of it on, for locally smooth motion. Each flow counts by how sure its
  // own check is, so that where one frame's content has just left the frame
  // (its flow made up) the other's decides.
  const float fa = sf * (motion.forward_seen[p] + SURE_FLOOR);
  const float fb = tf * (motion.backward_seen[p] + SURE_FLOOR);
  const float mx = (fa * motion.forward[p * 2] - fb * motion.backward[p * 2]) / (fa + fb);
  const float my = (fa * motion.forward[p * 2 + 1] - fb * motion.backward[p * 2 + 1]) / (fa + fb);
  float px = static_cast<float>(x), py = static_cast<float>(y);
  if (pass.bend) {
    // The point on its straight line is where its curved path would put it
    // less the bend there: the Hermite weights of the tangents' differences,
    // read here (the bend changes slowly across the frame; reading it where
    // the point starts would cost a lookup more per pixel).
    const float* c = pass.bend + p * 4;
    const float h10 = tf * sf * sf, h11 = -tf * tf * sf;
    px -= h10 * c[0] + h11 * c[2];
    py -= h10 * c[1] + h11 * c[3];
  }
  const bool in_a =
      Sample(pass.a, motion.forward_seen.data(), w, h, px - tf * mx, py - tf * my, ea);
  const bool in_b =
      Sample(pass.b, motion.backward_seen.data(), w, h, px + sf * mx, py + sf * my, eb);
  // A point beyond a frame's edge is not in it: the other frame shows it
  // alone, as it shows what the first one hides.
  if (in_a != in_b) {
    ea->seen = in_a ? 0.0f : 1.0f;
    eb->seen = in_b ? 0.0f : 1.0f;
  } else if (!in_a) {
    ea->seen = eb->seen = 0.0f;
  }
}

// Premultiplied RGBA of frame pixel (x, y) at fraction t from a to b, into
// `rgba`; false where it is transparent.
FLOW_INLINE bool BlendPixel(const BlendPass& pass, int x, int y, Rgba* rgba) {
  const float tf = pass.tf, sf = pass.sf;
  const size_t p = static_cast<size_t>(y) * pass.motion.width + x;
  const float still = pass.settled[p];
  if (still < 0.0f) return false;
  const Rgba a0 = LoadRgba(pass.a + p * 4);
  const Rgba b0 = LoadRgba(pass.b + p * 4);
  End ea, eb;
  SampleEnds(pass, x, y, p, &ea, &eb);
  // What a shows there but b hides: a alone; what b shows but a hid: b
  // alone. A trace of each weight stays, so that where both checks
  // fail the blend falls back to a fade.
  const float wa = sf * std::max(eb.seen, FLOOR);
  const float wb = tf * std::max(ea.seen, FLOOR);
  const float k = 1.0f / (wa + wb);
  // Where one end is hidden in the other frame the ends need not be alike;
  // elsewhere the flow counts as far as they are, and where they are far
  // apart the blend falls back to the cross-fade. So does what is still.
  const float one = std::max(ea.seen, eb.seen) - ea.seen * eb.seen;
  const float trust = one + (1.0f - one) * Likeness(ea.rgba, eb.rgba, TRUST_SCALE);
  const float moved = trust * (1.0f - still) * pass.held;
  const Rgba mix = sf * a0 + tf * b0;
  *rgba = mix + moved * ((ea.rgba * wa + eb.rgba * wb) * k - mix);
  if (pass.ga > 0.0f) *rgba += pass.ga * LoadRgba(pass.grain_a + p * 4);
  if (pass.gb > 0.0f) *rgba += pass.gb * LoadRgba(pass.grain_b + p * 4);
  return (*rgba)[3] > 0.0f;
}

}  // namespace

size_t PairMotionBytes(int width, int height) {
  // Two flows of two floats and three maps of one float per pixel.
  return static_cast<size_t>(width) * static_cast<size_t>(height) * 7 * sizeof(float);
}

size_t PairMotion::bytes() const {
  return PairMotionBytes(width, height);
}

bool MayShowGrain(const PairMotion& motion) {
  return motion.grain >= PAIR_GRAIN_FLOOR;
}

bool MayShowGrain(const PairMotion* into, const PairMotion* from) {
  return (into && MayShowGrain(*into)) || (from && MayShowGrain(*from));
}

PairMotion EstimateMotion(const Image& a, const Image& b, int threads, FlowMethod method) {
  UsePoolForOpenCv();
  PairMotion m;
  m.width = a.width;
  m.height = a.height;
  const cv::Mat la = Luma8(a, threads), lb = Luma8(b, threads);
  const Shrunk shrunk(la, lb);
  const Repeats repeats(shrunk);
  const Shift global = GlobalShift(shrunk, repeats);
  const cv::Point2f shift = Seed(global, la);
  // The two flows side by side: DIS runs mostly on one thread, and a pair's
  // estimate is what each new frame of footage waits for.
  ForEachRowBand(2, std::min(2, threads), [&](int f0, int f1) {
    for (int f = f0; f < f1; ++f) {
      std::vector<float>& flow = f == 0 ? m.forward : m.backward;
      flow = ToVector(f == 0 ? Flow(la, lb, method, shift) : Flow(lb, la, method, -shift));
    }
  });
  m.still = Stillness(la, lb);
  m.forward_seen = Seen(m.forward, m.backward, m.width, m.height, threads);
  m.backward_seen = Seen(m.backward, m.forward, m.width, m.height, threads);
  m.grain = LumaSpread(la, lb, m, threads);
  m.aliased = Aliased(repeats, global, m);
  return m;
}

std::vector<float> PathBend(const PairMotion* before, const PairMotion& motion,
                            const PairMotion* after, int threads) {
  const int w = motion.width, h = motion.height;
  std::vector<float> bend(static_cast<size_t>(w) * h * 4, 0.0f);
  ForEachRowBand(h, ThreadsFor(static_cast<int64_t>(w) * h, threads), [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < w; ++x) {
        const size_t p = static_cast<size_t>(y) * w + x;
        const float dx = motion.forward[p * 2], dy = motion.forward[p * 2 + 1];
        float* c = &bend[p * 4];
        // Each tangent counts as far as the flows that make it pass their
        // checks: where one fails the path is the straight line there.
        if (before) {
          // Frame a is the second of the pair before: its flow back from a
          // is the motion into a, reversed.
          const float sure = motion.forward_seen[p] * before->backward_seen[p];
          c[0] = 0.5f * sure * (-before->backward[p * 2] - dx);
          c[1] = 0.5f * sure * (-before->backward[p * 2 + 1] - dy);
        }
        const float bx = static_cast<float>(x) + dx, by = static_cast<float>(y) + dy;
        if (after && InFrame(w, h, bx, by)) {
          const Taps at = TapsAt(w, h, bx, by);
          float next[3];
          Bilinear<2>(after->forward.data(), at, next);
          Bilinear<1>(after->forward_seen.data(), at, next + 2);
          const float sure = motion.forward_seen[p] * next[2];
          c[2] = 0.5f * sure * (next[0] - dx);
          c[3] = 0.5f * sure * (next[1] - dy);
        }
      }
    }
  });
  return bend;
}

std::vector<float> PairSettled(const std::vector<float>& a, const std::vector<float>& b,
                               const PairMotion& motion, int threads) {
  const size_t n = static_cast<size_t>(motion.width) * motion.height;
  std::vector<float> settled(n);
  ForEachRowBand(motion.height, ThreadsFor(static_cast<int64_t>(n), threads), [&](int y0, int y1) {
    for (size_t p = static_cast<size_t>(y0) * motion.width;
         p < static_cast<size_t>(y1) * motion.width; ++p) {
      const Rgba a0 = LoadRgba(&a[p * 4]), b0 = LoadRgba(&b[p * 4]);
      // Empty in both frames stays empty: flow spilling over from content
      // elsewhere (past a plate's edge, say) must not carry anything here.
      // Alike in both frames here and around is still.
      settled[p] = !(a0[3] > 0.0f) && !(b0[3] > 0.0f)
                       ? -1.0f
                       : std::min(Likeness(a0, b0, STILL_SCALE), motion.still[p]);
    }
  });
  return settled;
}

namespace {

// The level of picture value v, 0 to GRAIN_LEVELS - 1; not finite, the
// lowest.
int GrainLevel(float v) {
  const float at = v * GRAIN_LEVELS;
  return at > 0.0f ? (at < GRAIN_LEVELS - 1 ? static_cast<int>(at) : GRAIN_LEVELS - 1) : 0;
}

// Each level's spread, where it has differences enough; elsewhere the
// nearest level's that has (the lower of two as near), or without any,
// the frame's `whole`. Differences of next to nothing (the first bin) are
// left out: where the picture clips no grain is left, and counted they
// would make the grain beside it seem the flow's failures.
std::array<float, GRAIN_LEVELS> LevelSpreads(const Spread (&levels)[GRAIN_LEVELS], float whole) {
  std::array<float, GRAIN_LEVELS> own;
  for (int l = 0; l < GRAIN_LEVELS; ++l) {
    own[l] = levels[l].total(1) >= GRAIN_LEVEL_COUNT ? levels[l].Value(1) : -1.0f;
  }
  std::array<float, GRAIN_LEVELS> spreads;
  for (int l = 0; l < GRAIN_LEVELS; ++l) {
    spreads[l] = whole;
    for (int off = 0; off < GRAIN_LEVELS; ++off) {
      if (l - off >= 0 && own[l - off] >= 0.0f) {
        spreads[l] = own[l - off];
        break;
      }
      if (l + off < GRAIN_LEVELS && own[l + off] >= 0.0f) {
        spreads[l] = own[l + off];
        break;
      }
    }
  }
  return spreads;
}

// The spread at picture value v, linear between the levels' middles, so
// that the grain parted does not step from one level to the next.
float SpreadAt(const std::array<float, GRAIN_LEVELS>& spreads, float v) {
  float at = v * GRAIN_LEVELS - 0.5f;
  if (!(at > 0.0f)) at = 0.0f;
  if (at > GRAIN_LEVELS - 1) at = GRAIN_LEVELS - 1;
  const int l = std::min(static_cast<int>(at), GRAIN_LEVELS - 2);
  const float f = at - static_cast<float>(l);
  return spreads[l] + f * (spreads[l + 1] - spreads[l]);
}

}  // namespace

FrameGrain PartGrain(const std::vector<float>& frame, const std::vector<float>* before,
                     const PairMotion* into, const std::vector<float>* after,
                     const PairMotion* from, int threads) {
  if (!into && !from) return {};
  const PairMotion& any = into ? *into : *from;
  const int w = any.width, h = any.height;
  const size_t n = static_cast<size_t>(w) * h;
  const float sides = static_cast<float>((into != nullptr) + (from != nullptr));
  FrameGrain parted;
  std::vector<float>& grain = parted.grain;
  grain.resize(n * 4);
  std::vector<float> carry(n);
  Spread spread, levels[GRAIN_LEVELS];
  ForEachRowBand(h, ThreadsFor(static_cast<int64_t>(n), threads), [&](int y0, int y1) {
    std::vector<Spread::Counts> level_counts(GRAIN_LEVELS, Spread::Empty());
    // A neighbour moved onto pixel (x, y) along `flow`, as far as the flow
    // holds there.
    const auto add = [&](const std::vector<float>& other, const std::vector<float>& flow,
                         const std::vector<float>& seen, int x, int y, size_t p, Rgba* sum,
                         float* weight, float* squares) {
      const float fx = static_cast<float>(x) + flow[p * 2];
      const float fy = static_cast<float>(y) + flow[p * 2 + 1];
      if (!InFrame(w, h, fx, fy) || !(seen[p] > 0.0f)) return;
      const Taps taps = TapsAt(w, h, fx, fy);
      Rgba v = {0.0f, 0.0f, 0.0f, 0.0f};
      float share = 0.0f;  // of the neighbour's grain's variance, read between its pixels
      for (int k = 0; k < 4; ++k) {
        v += LoadRgba(&other[taps.at[k] * 4]) * taps.weight[k];
        share += taps.weight[k] * taps.weight[k];
      }
      *sum += seen[p] * v;
      *weight += seen[p];
      *squares += seen[p] * seen[p] * share;
    };
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < w; ++x) {
        const size_t p = static_cast<size_t>(y) * w + x;
        const Rgba here = LoadRgba(&frame[p * 4]);
        Rgba sum = here;
        float weight = 1.0f, squares = 0.0f;
        if (into) {
          add(*before, into->backward, into->backward_seen, x, y, p, &sum, &weight, &squares);
        }
        if (from) add(*after, from->forward, from->forward_seen, x, y, p, &sum, &weight, &squares);
        const Rgba d = here - sum / weight;
        std::memcpy(&grain[p * 4], &d, sizeof d);
        // The difference from the mean holds part of the frame's grain, the
        // rest of it in the mean with the neighbours': for grain alike in
        // every frame, its spread is sqrt((1 - 1/W)^2 + sum(w^2 k)/W^2) of
        // the grain's, where a neighbour read between its pixels keeps k of
        // its grain's variance (its taps' squares). So much is carried back,
        // so that the grain keeps its depth (and the picture, moved, what
        // is left of it).
        const float lost = 1.0f - 1.0f / weight;
        const float kept = lost * lost + squares / (weight * weight);
        carry[p] = weight > 1.0f ? 1.0f / std::sqrt(kept) : 0.0f;
        // The spread is read where every neighbour sees the point well.
        if (weight < 1.0f + 0.9f * sides) continue;
        for (int c = 0; c < 3; ++c) Spread::Count(d[c], level_counts[GrainLevel(here[c] - d[c])]);
      }
    }
    // The frame's spread is all levels' together.
    for (int l = 0; l < GRAIN_LEVELS; ++l) {
      levels[l].Merge(level_counts[l]);
      spread.Merge(level_counts[l]);
    }
  });
  // Too little seen well to tell grain from the flow's failures.
  if (spread.total() < n / 4) return {};
  const float deep = spread.Value();
  if (deep < GRAIN_FLOOR) return {};
  const std::array<float, GRAIN_LEVELS> deep_at = LevelSpreads(levels, deep);
  parted.picture.resize(n * 4);
  ForEachRowBand(h, ThreadsFor(static_cast<int64_t>(n), threads), [&](int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * w * 4; i < static_cast<size_t>(y1) * w * 4; ++i) {
      // Colour by the spread at its picture's level; alpha, which no
      // encoding bends, by the frame's.
      const float d = grain[i], size = std::fabs(d);
      const float at = i % 4 == 3 ? deep : SpreadAt(deep_at, frame[i] - d);
      const float whole = GRAIN_WHOLE * at, none = GRAIN_NONE * at;
      // Not finite (a neighbour's bad pixel) is not grain either.
      const float g = size < none ? d * std::min(1.0f, (none - size) / (none - whole)) : 0.0f;
      grain[i] = g * carry[i / 4];
      parted.picture[i] = frame[i] - g;
    }
  });
  return parted;
}

namespace {

// Rows [r0, r1) of the world, from frame rows r0 + dy on, columns [x0, x1).
// Both forms below share it whole, so that they compute the same pixels.
FLOW_INLINE void BlendRowsBody(const BlendPass& pass, vhost::World& out, int dx, int dy, int x0,
                               int x1, int r0, int r1) {
  // A row's straight pixels, stored at the world's depth together.
  std::vector<float> straight(static_cast<size_t>(x1 - x0) * 4);
  std::unique_ptr<bool[]> keep(new bool[x1 - x0]);
  for (int y = r0; y < r1; ++y) {
    const int fy = y + dy;
    if (fy < 0 || fy >= pass.motion.height) continue;
    for (int x = x0; x < x1; ++x) {
      Rgba rgba;
      keep[x - x0] = BlendPixel(pass, x + dx, fy, &rgba);
      if (!keep[x - x0]) continue;
      const Rgba colour = rgba / rgba[3];
      float* s = &straight[static_cast<size_t>(x - x0) * 4];
      std::memcpy(s, &colour, sizeof colour);
      s[3] = std::min(rgba[3], 1.0f);
    }
    StoreFloatPixels(straight.data(), keep.get(), x1 - x0, out, x0, y);
  }
}

void BlendRows(const BlendPass& pass, vhost::World& out, int dx, int dy, int x0, int x1, int r0,
               int r1) {
  BlendRowsBody(pass, out, dx, dy, x0, x1, r0, r1);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same arithmetic in AVX2's wider registers and three-operand forms,
// without fused multiply-add, which would round differently: the same
// pixels, at about 1.7x the speed where the blend is not waiting on memory.
__attribute__((target("avx2"))) void BlendRowsAvx2(const BlendPass& pass, vhost::World& out, int dx,
                                                   int dy, int x0, int x1, int r0, int r1) {
  BlendRowsBody(pass, out, dx, dy, x0, x1, r0, r1);
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

std::atomic<bool> g_wide_allowed{true};

}  // namespace

void AllowWideBlend(bool allow) {
  g_wide_allowed.store(allow);
}

void MotionBlend(const std::vector<float>& a, const std::vector<float>& b, const PairMotion& motion,
                 const std::vector<float>& settled, double t, vhost::World& out, int dx, int dy,
                 int threads, const std::vector<float>* bend, const std::vector<float>* grain_a,
                 const std::vector<float>* grain_b) {
  const int w = motion.width;
  const float tf = static_cast<float>(t);
  // The nearer frame's grain alone up to a quarter of the way, then a
  // smooth step to the other's.
  const float u = Clampf((tf - 0.25f) * 2.0f, 0.0f, 1.0f);
  const float toward_b = u * u * (3.0f - 2.0f * u);
  const BlendPass pass{a.data(),
                       b.data(),
                       motion,
                       settled.data(),
                       bend ? bend->data() : nullptr,
                       tf,
                       1.0f - tf,
                       grain_a ? grain_a->data() : nullptr,
                       grain_b ? grain_b->data() : nullptr,
                       grain_a ? 1.0f - toward_b : 0.0f,
                       grain_b ? toward_b : 0.0f,
                       1.0f - motion.aliased};
  const int x0 = std::max(0, -dx), x1 = std::min(out.width(), w - dx);
  const int64_t pixels = static_cast<int64_t>(out.width()) * out.height();
  if (x0 >= x1) return;
  auto rows = BlendRows;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (g_wide_allowed.load(std::memory_order_relaxed) && HasAvx2()) rows = BlendRowsAvx2;
#endif
  ForEachRowBand(out.height(), ThreadsFor(pixels, threads),
                 [&](int r0, int r1) { rows(pass, out, dx, dy, x0, x1, r0, r1); });
}

}  // namespace vcli
