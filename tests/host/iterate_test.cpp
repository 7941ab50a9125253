// Iterate: every pixel once with its own source pixel, in contiguous or
// shuffled row blocks on any number of threads; errors, aborts and passes
// that fail part-way.
#include "host/iterate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "tests/host/scripted_effect.h"

namespace {

using host_testing::ScriptedEntry;
using vhost::Depth;
using vhost::Fault;
using vhost::Host;
using vhost::HostOptions;
using vhost::World;

class IterateTest : public host_testing::ScriptedHostTest {};

struct VisitCounter {
  VisitCounter(int32_t w, int32_t h, PF_EffectWorld* source)
      : hits(static_cast<size_t>(w) * h), width(w), src(source) {}
  std::vector<std::atomic<int>> hits;
  int32_t width;
  PF_EffectWorld* src;
  std::atomic<int> bad_in{0};
  std::mutex order_mutex;
  std::vector<int32_t> order;  // y * width + x in visiting order
  bool keep_order = false;
};

PF_Err CountVisit(void* refcon, int32_t x, int32_t y, PF_Pixel* in, PF_Pixel* out) {
  auto* v = static_cast<VisitCounter*>(refcon);
  v->hits[static_cast<size_t>(y) * v->width + x].fetch_add(1);
  const PF_Pixel* expected = reinterpret_cast<const PF_Pixel*>(
                                 static_cast<const uint8_t*>(v->src->data) + y * v->src->rowbytes) +
                             x;
  if (in != expected) v->bad_in.fetch_add(1);
  if (v->keep_order) {
    std::lock_guard<std::mutex> lock(v->order_mutex);
    v->order.push_back(y * v->width + x);
  }
  out->alpha = 7;
  return PF_Err_NONE;
}

HostOptions Shuffling(uint64_t seed) {
  HostOptions o;
  o.seed = seed;
  o.shuffle_iterate = true;
  return o;
}

TEST_F(IterateTest, VisitsEveryPixelOnceWithItsSourceInAnyOrderOnAnyThreadCount) {
  for (bool shuffle : {false, true}) {
    for (int threads : {1, 3, 16}) {
      SCOPED_TRACE(std::to_string(threads) + (shuffle ? " threads, shuffled" : " threads"));
      HostOptions options;
      if (shuffle) options = Shuffling(static_cast<uint64_t>(threads));
      Host host(&ScriptedEntry, options);
      host.SetThreads(threads);
      std::vector<std::pair<int32_t, int32_t>> progress;
      host.SetProgress([&](int32_t current, int32_t total) {
        progress.push_back({current, total});
      });
      World world(37, 53, Depth::k8, 0, 0, /*row_padding=*/12);
      VisitCounter v(37, 53, world.get());
      const PF_Err err = InCommand(host, [&](PF_InData* in) {
        return in->utils->iterate(in, 100, 500, world.get(), nullptr, &v, &CountVisit, world.get());
      });
      ASSERT_EQ(err, PF_Err_NONE);
      for (auto& h : v.hits) ASSERT_EQ(h.load(), 1);
      EXPECT_EQ(v.bad_in.load(), 0);
      EXPECT_TRUE(world.GuardsIntact());
      ASSERT_FALSE(progress.empty());
      for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_LE(progress[i - 1].first, progress[i].first);
      }
      EXPECT_EQ(progress.back(), (std::pair<int32_t, int32_t>{100 + 53, 500}));
    }
  }
}

// The order of one thread's visits, for a seed.
std::vector<int32_t> VisitOrder(uint64_t seed, bool after_options = false) {
  Host host(&ScriptedEntry, Shuffling(after_options ? seed + 1 : seed));
  if (after_options) {
    World other(5, 5, Depth::k8);
    VisitCounter skipped(5, 5, other.get());
    host_testing::InCommand(host, [&](PF_InData* in) {
      return in->utils->iterate(in, 0, 5, other.get(), nullptr, &skipped, &CountVisit, other.get());
    });
    host.SetOptions(Shuffling(seed));
  }
  host.SetThreads(1);
  World world(9, 30, Depth::k8);
  VisitCounter v(9, 30, world.get());
  v.keep_order = true;
  host_testing::InCommand(host, [&](PF_InData* in) {
    return in->utils->iterate(in, 0, 30, world.get(), nullptr, &v, &CountVisit, world.get());
  });
  return v.order;
}

TEST_F(IterateTest, ShuffledOrderRepeatsForASeedAndVariesAcrossSeeds) {
  const std::vector<int32_t> first = VisitOrder(7);
  EXPECT_EQ(VisitOrder(7), first);
  EXPECT_NE(VisitOrder(8), first);
  // New options start the draws again from their seed.
  EXPECT_EQ(VisitOrder(7, /*after_options=*/true), first);
  std::vector<int32_t> ascending(first.size());
  for (size_t i = 0; i < ascending.size(); ++i) ascending[i] = static_cast<int32_t>(i);
  EXPECT_NE(first, ascending);
}

PF_Err FailAtRow(void*, int32_t, int32_t y, PF_Pixel*, PF_Pixel*) {
  return y == 20 ? 77 : 0;
}
PF_Err MarkPixel(void*, int32_t, int32_t, PF_Pixel*, PF_Pixel* out) {
  out->alpha = 1;
  return PF_Err_NONE;
}

TEST_F(IterateTest, PassesOnAPixelErrorAndStopsOnAbort) {
  Host host(&ScriptedEntry);
  host.SetThreads(4);
  World world(8, 40, Depth::k8);
  EXPECT_EQ(InCommand(host,
                      [&](PF_InData* in) {
                        return in->utils->iterate(in, 0, 40, nullptr, nullptr, nullptr, &FailAtRow,
                                                  world.get());
                      }),
            77);
  host.RequestAbort();
  EXPECT_EQ(InCommand(host,
                      [&](PF_InData* in) {
                        return in->utils->iterate(in, 0, 40, nullptr, nullptr, nullptr, &MarkPixel,
                                                  world.get());
                      }),
            PF_Interrupt_CANCEL);
  host.ClearAbort();
}

// A pass failing part-way has written some rows and not others; the code is
// the fault's.
TEST_F(IterateTest, APassFailingPartWayWritesSomeRowsOnly) {
  for (bool shuffle : {false, true}) {
    for (uint64_t seed = 1; seed <= 5; ++seed) {
      HostOptions options = Shuffling(seed);
      options.shuffle_iterate = shuffle;
      Host host(&ScriptedEntry, options);
      host.SetThreads(3);
      host.InjectFault(Fault{"iterate", 2, PF_Interrupt_CANCEL, /*part_way=*/true});
      World world(8, 40, Depth::k8);
      std::vector<PF_Err> results;
      InCommand(host, [&](PF_InData* in) {
        for (int pass = 0; pass < 2; ++pass) {
          results.push_back(
              in->utils->iterate(in, 0, 40, nullptr, nullptr, nullptr, &MarkPixel, world.get()));
          if (pass == 0) world.FillBytes(0);
        }
        return PF_Err_NONE;
      });
      EXPECT_EQ(results, (std::vector<PF_Err>{PF_Err_NONE, PF_Interrupt_CANCEL}));
      int marked = 0;
      for (int32_t y = 0; y < 40; ++y) marked += world.at<PF_Pixel>(0, y).alpha;
      EXPECT_GT(marked, 0) << "seed " << seed;
      EXPECT_LT(marked, 40) << "seed " << seed;
    }
  }
}

}  // namespace
