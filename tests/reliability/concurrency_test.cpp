// Several threads render different frames of one effect at once, each frame
// spreading its passes over the host's iterate threads; the bytes must equal
// those of the same frames rendered one after another. Run under
// ThreadSanitizer (the tsan preset) this also proves that the frames share no
// state.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/world.h"
#include "params/params.h"
#include "pattern_layer.h"
#include "shell/main_entry.h"
#include "tests/support/effect_host.h"

namespace reliability {
namespace {

using vhost::Depth;

constexpr int FRAME_COUNT = 12;
constexpr int RENDER_THREADS = 4;
constexpr int ROUNDS = 3;

vhost::FrameSpec FrameAt(int index) {
  static constexpr Depth DEPTHS[] = {Depth::k8, Depth::k16, Depth::k32};
  vhost::FrameSpec spec;
  spec.depth = DEPTHS[index % 3];
  spec.current_time = index * 417 - 2000;
  spec.request_rect = PF_LRect{-8, -8, 40, 36};
  spec.row_padding = 8 * (index % 2);
  return spec;
}

TEST(ConcurrencyTest, ConcurrentFramesMatchSequentialOnes) {
  vhost::Host host(&MainEntry, veffect::testing_support::StrictHostOptions());
  ASSERT_EQ(host.GlobalSetup(), PF_Err_NONE);
  ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
  host.SetThreads(3);
  host.SetRecording(false);
  host.SetParamValue(veffect::PARAM_SAMPLES, 7);
  host.SetParamValue(veffect::PARAM_NATIVE_BLUR, veffect::NATIVE_BLUR_ON);
  PatternLayer layer(24, 20);

  std::vector<std::vector<uint8_t>> sequential(FRAME_COUNT);
  for (int i = 0; i < FRAME_COUNT; ++i) {
    vhost::World out;
    ASSERT_EQ(host.RenderFrame(FrameAt(i), layer, &out), PF_Err_NONE) << i;
    sequential[i] = out.PackedBytes();
    ASSERT_FALSE(sequential[i].empty());
  }

  std::vector<std::vector<std::vector<uint8_t>>> concurrent(
      RENDER_THREADS, std::vector<std::vector<uint8_t>>(FRAME_COUNT));
  std::vector<std::vector<PF_Err>> results(RENDER_THREADS,
                                           std::vector<PF_Err>(FRAME_COUNT * ROUNDS, -1));
  std::vector<std::thread> threads;
  for (int t = 0; t < RENDER_THREADS; ++t) {
    threads.emplace_back([&, t] {
      // Every thread renders every frame, each starting at a different one,
      // so that different frames overlap in time.
      for (int n = 0; n < FRAME_COUNT * ROUNDS; ++n) {
        const int i = (n + t * 5) % FRAME_COUNT;
        vhost::World out;
        results[t][n] = host.RenderFrame(FrameAt(i), layer, &out);
        if (n / FRAME_COUNT == ROUNDS - 1) concurrent[t][i] = out.PackedBytes();
      }
    });
  }
  for (std::thread& th : threads) th.join();

  for (int t = 0; t < RENDER_THREADS; ++t) {
    for (int n = 0; n < FRAME_COUNT * ROUNDS; ++n) EXPECT_EQ(results[t][n], PF_Err_NONE);
    for (int i = 0; i < FRAME_COUNT; ++i) {
      EXPECT_EQ(concurrent[t][i], sequential[i]) << "thread " << t << ", frame " << i;
    }
  }
  const vhost::Counters c = host.counters();
  EXPECT_EQ(c.suites_outstanding, 0);
  EXPECT_TRUE(host.SuiteBalance().empty());
  EXPECT_EQ(c.handles_alive, 0);
  EXPECT_EQ(c.layer_checkouts_outstanding, 0);
  EXPECT_EQ(c.violations, 0) << veffect::testing_support::ViolationText(host);
}

}  // namespace
}  // namespace reliability
