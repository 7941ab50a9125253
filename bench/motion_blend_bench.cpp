// One sample of footage blended between two 1920x1080 source frames, at the
// per-sample cost a render pays once a pair's motion is kept: `mix`'s exact
// cross-fade against `motion`'s flow blend, into a 16-bit world, on every
// thread of the budget; and what a pair's estimate costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/photo_frame.h"
#include "host/thread_pool.h"
#include "layers/blend.h"
#include "layers/flow.h"

namespace {

using vcli::Image;

constexpr int WIDTH = 1920, HEIGHT = 1080, FRAMES = 3;
// The picture moves this much from frame to frame, as a steady pan.
constexpr int STEP_X = 9, STEP_Y = 4;

// The photo frame moved by (dx, dy) pixels, its edge repeated.
Image Shifted(const Image& from, int dx, int dy) {
  Image out = from;
  for (int y = 0; y < from.height; ++y) {
    const int sy = std::min(std::max(y - dy, 0), from.height - 1);
    for (int x = 0; x < from.width; ++x) {
      const int sx = std::min(std::max(x - dx, 0), from.width - 1);
      for (int c = 0; c < 4; ++c) {
        out.u8[(static_cast<size_t>(y) * from.width + x) * 4 + c] =
            from.u8[(static_cast<size_t>(sy) * from.width + sx) * 4 + c];
      }
    }
  }
  return out;
}

const std::vector<Image>& Footage() {
  static const std::vector<Image> frames = [] {
    const Image first = vbench::PhotoFrame(WIDTH, HEIGHT, vcli::SampleType::kU8);
    std::vector<Image> f;
    for (int k = 0; k < FRAMES; ++k) f.push_back(Shifted(first, k * STEP_X, k * STEP_Y));
    return f;
  }();
  return frames;
}

void BlendSample(benchmark::State& state, vcli::LayerBlend mode) {
  const std::vector<Image>& frames = Footage();
  vcli::FootageBlender blender(
      mode, FRAMES, WIDTH, HEIGHT, vcli::Rational{24, 1},
      [&](int64_t i, Image* image, std::string*) {
        *image = frames[static_cast<size_t>(i)];
        return true;
      },
      vhost::ThreadBudget());
  vhost::World into(WIDTH, HEIGHT, vhost::Depth::k16);
  std::string error;
  // Host time in 64ths of a source frame.
  constexpr uint32_t TIME_SCALE = 24 * 64;
  // The pair's motion and frames, estimated and converted before the timing.
  if (!blender.Render(1, TIME_SCALE, into, 0, 0, &error)) std::abort();
  int64_t sample = 0;
  for (auto _ : state) {
    // Instants across the first pair, as a shutter's samples fall.
    if (!blender.Render(1 + sample++ % 62, TIME_SCALE, into, 0, 0, &error)) std::abort();
    benchmark::DoNotOptimize(into.row<PF_Pixel16>(0));
  }
}

void BM_MixSample(benchmark::State& state) {
  BlendSample(state, vcli::LayerBlend::kMix);
}
BENCHMARK(BM_MixSample)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MotionSample(benchmark::State& state) {
  BlendSample(state, vcli::LayerBlend::kMotion);
}
BENCHMARK(BM_MotionSample)->Unit(benchmark::kMillisecond)->UseRealTime();

// What each new frame of footage costs motion once: one pair's estimate.
void BM_EstimatePair(benchmark::State& state) {
  const std::vector<Image>& frames = Footage();
  for (auto _ : state) {
    vcli::PairMotion m = vcli::EstimateMotion(frames[0], frames[1], vhost::ThreadBudget());
    benchmark::DoNotOptimize(m.forward.data());
  }
}
BENCHMARK(BM_EstimatePair)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
