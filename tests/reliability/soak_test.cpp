// Ten thousand small frames with random controls, composition shutters and
// depths through one host: the host's handles and worlds, and the process's
// resident memory, must stay flat.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <random>

#include "host/host.h"
#include "host/world.h"
#include "params/params.h"
#include "pattern_layer.h"
#include "shell/main_entry.h"
#include "tests/support/effect_host.h"

namespace reliability {
namespace {

constexpr int FRAMES = 10000;
// Long enough for every allocator pool and the host's maps to reach their
// working size; the memory figure is taken from here on.
constexpr int WARM_UP_FRAMES = 500;
// Bytes the process may still grow by after the warm-up without counting as
// a leak: allocator noise, well under what one leaked buffer a frame gives.
constexpr int64_t RESIDENT_SLACK = int64_t{4} << 20;

// The sanitizers' allocators hold freed memory back on purpose (ASan's
// quarantine, TSan's shadow), so resident memory says nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool RESIDENT_MEMORY_MEANINGFUL = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool RESIDENT_MEMORY_MEANINGFUL = false;
#else
constexpr bool RESIDENT_MEMORY_MEANINGFUL = true;
#endif
#else
constexpr bool RESIDENT_MEMORY_MEANINGFUL = true;
#endif

int64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long size = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return n == 2 ? static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE) : -1;
}

TEST(SoakTest, TenThousandFramesStayFlat) {
  vhost::Host host(&MainEntry, veffect::testing_support::StrictHostOptions());
  ASSERT_EQ(host.GlobalSetup(), PF_Err_NONE);
  ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
  host.SetThreads(2);
  host.SetRecording(false);  // the call log would grow by itself
  PatternLayer layer(16, 16);
  const int64_t worlds_before = vhost::World::Alive();

  std::mt19937 random(20240917);
  auto pick = [&](int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random);
  };
  static constexpr vhost::Depth DEPTHS[] = {vhost::Depth::k8, vhost::Depth::k16, vhost::Depth::k32};
  int64_t resident_after_warm_up = 0;
  int64_t samples_checked_out = 0;
  for (int frame = 0; frame < FRAMES; ++frame) {
    // Mostly a few samples, now and then the most the slider types.
    host.SetParamValue(veffect::PARAM_SAMPLES, pick(0, 99) == 0 ? 255 : pick(-2, 12));
    host.SetParamValue(veffect::PARAM_OVERRIDE_SHUTTER, pick(0, 1));
    host.SetParamValue(veffect::PARAM_SHUTTER_ANGLE, pick(0, 3600 << 16));
    host.SetParamValue(veffect::PARAM_NATIVE_BLUR, pick(1, 2));

    vhost::FrameSpec spec;
    spec.depth = DEPTHS[pick(0, 2)];
    spec.current_time = pick(-100000, 100000);
    spec.time_step = pick(1, 2000);
    spec.shutter_angle = pick(0, 0x20000);
    spec.shutter_phase = pick(-0x10000, 0x10000);
    spec.request_rect = PF_LRect{0, 0, 16, 16};
    spec.row_padding = 4 * pick(0, 3);

    vhost::FrameReport report;
    vhost::World out;
    ASSERT_EQ(host.RenderFrame(spec, layer, &out, &report), PF_Err_NONE) << "frame " << frame;
    samples_checked_out += static_cast<int64_t>(report.checkouts.size());

    const vhost::Counters c = host.counters();
    ASSERT_EQ(c.handles_alive, 0) << "frame " << frame;
    ASSERT_EQ(c.suites_outstanding, 0) << "frame " << frame;
    ASSERT_EQ(c.layer_checkouts_outstanding, 0) << "frame " << frame;
    ASSERT_TRUE(report.left_checked_out.empty()) << "frame " << frame;
    ASSERT_TRUE(report.guards_intact) << "frame " << frame;
    ASSERT_EQ(vhost::World::Alive(), worlds_before + 1) << "frame " << frame;  // `out`
    if (frame + 1 == WARM_UP_FRAMES) resident_after_warm_up = ResidentBytes();
  }
  const int64_t resident_at_end = ResidentBytes();
  ASSERT_GT(resident_after_warm_up, 0);
  if (RESIDENT_MEMORY_MEANINGFUL) {
    EXPECT_LT(resident_at_end - resident_after_warm_up, RESIDENT_SLACK)
        << "resident memory grew from " << resident_after_warm_up << " to " << resident_at_end;
  }
  EXPECT_TRUE(host.SuiteBalance().empty());
  EXPECT_EQ(host.counters().violations, 0) << veffect::testing_support::ViolationText(host);
  std::cout << "[ soak     ] " << host.counters().handles_moved << " handle moves\n";
  std::cout << "[ soak     ] " << FRAMES << " frames, " << samples_checked_out
            << " sample checkouts, " << host.counters().handles_allocated
            << " handles made and freed; resident " << resident_after_warm_up / 1024
            << " KiB after " << WARM_UP_FRAMES << " frames, " << resident_at_end / 1024
            << " KiB at the end\n";
}

}  // namespace
}  // namespace reliability
