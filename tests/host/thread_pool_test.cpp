// The host's thread pool on its own: every block once, progress on the
// caller's thread only, and callers that never wait on each other's jobs.
#include "host/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vhost {
namespace {

using std::chrono::seconds;

// Long enough for any machine to get there; only a pool that deadlocks waits it out.
constexpr auto STUCK = seconds(30);

// Waits for `flag`; false when it did not come within STUCK.
bool Await(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + STUCK;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Shape {
  int workers;
  int64_t blocks;
};

class ThreadPoolShapeTest : public testing::TestWithParam<Shape> {};

TEST_P(ThreadPoolShapeTest, RunsEveryBlockOnceAndReportsOnlyTheCallersOwn) {
  const Shape shape = GetParam();
  ThreadPool pool(shape.workers);
  EXPECT_EQ(pool.workers(), std::max(shape.workers, 0));
  const std::thread::id caller = std::this_thread::get_id();
  // Several jobs in a row over the same pool, as the passes of a frame are.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::atomic<int>> runs(static_cast<size_t>(std::max<int64_t>(shape.blocks, 0)));
    std::atomic<int64_t> on_caller{0};
    int64_t reports = 0;
    bool reported_elsewhere = false;
    pool.ParallelFor(
        shape.blocks,
        [&](int64_t b) {
          ASSERT_GE(b, 0);
          ASSERT_LT(b, shape.blocks);
          runs[static_cast<size_t>(b)].fetch_add(1);
          if (std::this_thread::get_id() == caller) on_caller.fetch_add(1);
        },
        [&] {
          ++reports;
          reported_elsewhere |= std::this_thread::get_id() != caller;
        });
    for (size_t b = 0; b < runs.size(); ++b) EXPECT_EQ(runs[b].load(), 1) << "block " << b;
    EXPECT_EQ(reports, on_caller.load()) << "one report after each block the caller ran";
    EXPECT_FALSE(reported_elsewhere);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ThreadPoolShapeTest,
                         testing::Values(Shape{0, 1}, Shape{0, 100}, Shape{1, 0}, Shape{3, -5},
                                         Shape{3, 1}, Shape{3, 2}, Shape{3, 4}, Shape{8, 3},
                                         Shape{4, 1000}, Shape{-2, 10}),
                         [](const testing::TestParamInfo<Shape>& info) {
                           const auto number = [](int64_t v) {
                             return v < 0 ? "Minus" + std::to_string(-v) : std::to_string(v);
                           };
                           return "Workers" + number(info.param.workers) + "Blocks" +
                                  number(info.param.blocks);
                         });

TEST(ThreadPoolTest, NoProgressFunctionIsFine) {
  ThreadPool pool(2);
  std::atomic<int64_t> sum{0};
  pool.ParallelFor(
      100, [&](int64_t b) { sum.fetch_add(b); }, nullptr);
  EXPECT_EQ(sum.load(), 99 * 100 / 2);
}

// Callers on many threads share one small pool, as render threads share the
// host's: each gets all of its own blocks done.
TEST(ThreadPoolTest, JobsFromManyThreadsAtOnceAllComplete) {
  ThreadPool pool(2);
  constexpr int CALLERS = 6, JOBS = 200, BLOCKS = 37;
  std::vector<std::thread> callers;
  std::vector<int64_t> totals(CALLERS, 0);
  for (int t = 0; t < CALLERS; ++t) {
    callers.emplace_back([&, t] {
      for (int j = 0; j < JOBS; ++j) {
        std::atomic<int64_t> sum{0};
        pool.ParallelFor(
            BLOCKS, [&](int64_t b) { sum.fetch_add(b + 1); }, [] {});
        totals[t] += sum.load();
      }
    });
  }
  for (auto& c : callers) c.join();
  for (int t = 0; t < CALLERS; ++t) EXPECT_EQ(totals[t], int64_t{JOBS} * BLOCKS * (BLOCKS + 1) / 2);
}

// With the only worker held inside another caller's job, a job still ends:
// its caller runs every block itself.
TEST(ThreadPoolTest, ACallerFinishesItsJobWhileEveryWorkerIsHeldElsewhere) {
  ThreadPool pool(1);
  std::atomic<bool> worker_held{false}, release{false}, first_waited{true};
  std::thread first([&] {
    const std::thread::id me = std::this_thread::get_id();
    pool.ParallelFor(
        2,
        [&](int64_t) {
          if (std::this_thread::get_id() == me) {
            // The caller's own block waits until the worker holds the other.
            first_waited = Await(worker_held);
          } else {
            worker_held = true;
            // Until the test lets go, however long the second job takes.
            while (!release) std::this_thread::yield();
          }
        },
        [] {});
  });
  if (!Await(worker_held)) {
    release = true;
    first.join();
    FAIL() << "the worker never took the first job's second block";
  }

  auto second = std::async(std::launch::async, [&] {
    std::atomic<int> runs{0};
    pool.ParallelFor(
        8, [&](int64_t) { runs.fetch_add(1); }, [] {});
    return runs.load();
  });
  const bool ended = second.wait_for(STUCK) == std::future_status::ready;
  release = true;
  first.join();
  EXPECT_TRUE(ended) << "the second job waited for the first one's worker";
  EXPECT_EQ(second.get(), 8);
  EXPECT_TRUE(first_waited);
}

}  // namespace
}  // namespace vhost
