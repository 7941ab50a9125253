// Iterate: every pixel once with its own source pixel, in contiguous or
// shuffled row blocks on any number of threads; errors, aborts, passes that
// fail part-way, and worlds of another depth than the routine's.
#include "host/iterate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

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

// A pass the host fails part-way keeps the fault's code when an abort comes
// in while its blocks run, on whichever thread sees it first.
TEST_F(IterateTest, APassFailingPartWayKeepsItsCodeThroughAnAbort) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    Host host(&ScriptedEntry, Shuffling(seed));
    host.SetThreads(4);
    host.InjectFault(Fault{"iterate", 1, PF_Err_BAD_CALLBACK_PARAM, /*part_way=*/true});
    host.SetProgress([&](int32_t, int32_t) { host.RequestAbort(); });
    World world(8, 64, Depth::k8);
    EXPECT_EQ(InCommand(host,
                        [&](PF_InData* in) {
                          return in->utils->iterate(in, 0, 64, nullptr, nullptr, nullptr,
                                                    &MarkPixel, world.get());
                        }),
              PF_Err_BAD_CALLBACK_PARAM)
        << "seed " << seed;
    host.ClearAbort();
    host.SetProgress(nullptr);
  }
}

// A pass of the routine of P over src and dst whose pixel calls `calls`
// counts; the float routine through its suite, as the effect reaches it.
template <typename P>
PF_Err CountCall(void* refcon, int32_t, int32_t, P*, P*) {
  static_cast<std::atomic<int>*>(refcon)->fetch_add(1);
  return PF_Err_NONE;
}

template <typename P>
PF_Err CountingPass(PF_InData* in, PF_EffectWorld* src, PF_EffectWorld* dst,
                    std::atomic<int>* calls) {
  using Routine = PF_PixelIterate<P>;
  if constexpr (std::is_same_v<typename Routine::Holder, PF_UtilCallbacks>) {
    return (in->utils->*Routine::ROUTINE)(in, 0, 1, src, nullptr, calls, &CountCall<P>, dst);
  } else {
    const void* suite = nullptr;
    if (in->pica_basicP->AcquireSuite(kPFIterateFloatSuite, kPFIterateFloatSuiteVersion1, &suite) ||
        !suite) {
      return -1;
    }
    const PF_Err err = (static_cast<const PF_iterateFloatSuite1*>(suite)->*Routine::ROUTINE)(
        in, 0, 1, src, nullptr, calls, &CountCall<P>, dst);
    in->pica_basicP->ReleaseSuite(kPFIterateFloatSuite, kPFIterateFloatSuiteVersion1);
    return err;
  }
}

PF_Err CountingPass(Depth routine, PF_InData* in, PF_EffectWorld* src, PF_EffectWorld* dst,
                    std::atomic<int>* calls) {
  switch (routine) {
    case Depth::k8:
      return CountingPass<PF_Pixel>(in, src, dst, calls);
    case Depth::k16:
      return CountingPass<PF_Pixel16>(in, src, dst, calls);
    case Depth::k32:
      return CountingPass<PF_PixelFloat>(in, src, dst, calls);
  }
  return -1;
}

const char* RoutineName(Depth routine) {
  return routine == Depth::k8 ? "iterate" : routine == Depth::k16 ? "iterate16" : "iterateFloat";
}

// A routine reading a world of another depth would step through it in
// pixels of the wrong size and run past a narrower one; the host refuses the
// pass before any pixel, without blaming the effect, since the host may have
// handed the world over itself.
TEST_F(IterateTest, AWorldOfAnotherDepthThanTheRoutinesIsRefusedBeforeAnyPixel) {
  constexpr PF_Err REFUSED = PF_Err_BAD_CALLBACK_PARAM;
  constexpr PF_Err FAULT = 77;
  enum Due { NO_FAULT, PART_WAY, OUTRIGHT };  // a fault due at the pass
  struct Case {
    Depth routine;
    std::optional<Depth> src;  // none: a pass without a source
    Depth dst;
    bool copied;  // the effect iterates copies of the records it was handed
    Due fault;
    PF_Err expected;
    const char* logged;
  };
  const Case cases[] = {
      {Depth::k8, Depth::k8, Depth::k8, false, NO_FAULT, PF_Err_NONE, ""},
      {Depth::k8, Depth::k16, Depth::k8, false, NO_FAULT, REFUSED, "refused: 16-bit source"},
      {Depth::k8, Depth::k32, Depth::k8, false, NO_FAULT, REFUSED, "refused: 32-bit source"},
      {Depth::k8, Depth::k8, Depth::k16, false, NO_FAULT, REFUSED, "refused: 16-bit destination"},
      {Depth::k8, Depth::k8, Depth::k32, false, NO_FAULT, REFUSED, "refused: 32-bit destination"},
      {Depth::k16, Depth::k16, Depth::k16, false, NO_FAULT, PF_Err_NONE, ""},
      {Depth::k16, Depth::k8, Depth::k16, false, NO_FAULT, REFUSED, "refused: 8-bit source"},
      {Depth::k16, Depth::k32, Depth::k16, false, NO_FAULT, REFUSED, "refused: 32-bit source"},
      {Depth::k16, Depth::k16, Depth::k8, false, NO_FAULT, REFUSED, "refused: 8-bit destination"},
      {Depth::k16, Depth::k16, Depth::k32, false, NO_FAULT, REFUSED, "refused: 32-bit destination"},
      {Depth::k32, Depth::k32, Depth::k32, false, NO_FAULT, PF_Err_NONE, ""},
      {Depth::k32, Depth::k8, Depth::k32, false, NO_FAULT, REFUSED, "refused: 8-bit source"},
      {Depth::k32, Depth::k16, Depth::k32, false, NO_FAULT, REFUSED, "refused: 16-bit source"},
      {Depth::k32, Depth::k32, Depth::k8, false, NO_FAULT, REFUSED, "refused: 8-bit destination"},
      {Depth::k32, Depth::k32, Depth::k16, false, NO_FAULT, REFUSED, "refused: 16-bit destination"},
      // Copies of the records, as the effect passes them, and both worlds of
      // another depth at once.
      {Depth::k32, Depth::k8, Depth::k8, true, NO_FAULT, REFUSED,
       "refused: 8-bit source, 8-bit destination"},
      {Depth::k16, Depth::k16, Depth::k16, true, NO_FAULT, PF_Err_NONE, ""},
      {Depth::k8, std::nullopt, Depth::k32, false, NO_FAULT, REFUSED,
       "refused: 32-bit destination"},
      {Depth::k16, std::nullopt, Depth::k16, false, NO_FAULT, PF_Err_NONE, ""},
      // A pass due to fail part-way runs none of its rows over a refused
      // world; one that fails outright fails first, as any call does.
      {Depth::k8, Depth::k16, Depth::k8, false, PART_WAY, REFUSED, "refused: 16-bit source"},
      {Depth::k8, Depth::k16, Depth::k8, false, OUTRIGHT, FAULT, "refused: 16-bit source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(RoutineName(c.routine)) + " over " +
                 (c.src ? std::to_string(static_cast<int>(*c.src)) : "no") + "-bit source, " +
                 std::to_string(static_cast<int>(c.dst)) + "-bit destination" +
                 (c.copied ? ", copied records" : "") +
                 (c.fault == PART_WAY   ? ", part-way fault"
                  : c.fault == OUTRIGHT ? ", fault"
                                        : ""));
    Host host(&ScriptedEntry);
    host.SetThreads(2);
    if (c.fault != NO_FAULT) {
      host.InjectFault(Fault{RoutineName(c.routine), 1, FAULT, c.fault == PART_WAY});
    }
    World src_world(4, 3, c.src.value_or(c.dst));
    World dst_world(4, 3, c.dst);
    PF_EffectWorld src_copy = *src_world.get();
    PF_EffectWorld dst_copy = *dst_world.get();
    PF_EffectWorld* src = !c.src ? nullptr : c.copied ? &src_copy : src_world.get();
    PF_EffectWorld* dst = c.copied ? &dst_copy : dst_world.get();
    std::atomic<int> calls{0};
    EXPECT_EQ(
        InCommand(host,
                  [&](PF_InData* in) { return CountingPass(c.routine, in, src, dst, &calls); }),
        c.expected);
    EXPECT_EQ(calls.load(), c.expected == PF_Err_NONE ? 12 : 0);
    const std::vector<vhost::CallRecord> logged = host.CallsNamed(RoutineName(c.routine));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].text, c.logged);
    EXPECT_TRUE(Whats(host).empty());
  }
}

}  // namespace
