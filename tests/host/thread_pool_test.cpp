// The process's thread pool on its own: every block once, progress on the
// caller's thread only, callers that never wait on each other's jobs, tasks
// run in the background, and a pool that the system lets start fewer threads
// than asked still doing all of its work.
#include "host/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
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

// At most `helpers` workers join the caller, whatever the pool has.
TEST(ThreadPoolTest, AJobRunsOnNoMoreThreadsThanItAsksFor) {
  ThreadPool pool(4);
  for (const int helpers : {0, 1, 2}) {
    std::mutex lock;
    std::set<std::thread::id> seen;
    std::atomic<int> running{0}, most{0};
    pool.ParallelFor(
        64,
        [&](int64_t) {
          const int now = ++running;
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          --running;
          const std::lock_guard<std::mutex> hold(lock);
          seen.insert(std::this_thread::get_id());
        },
        nullptr, helpers);
    EXPECT_LE(most.load(), helpers + 1) << helpers;
    EXPECT_LE(seen.size(), static_cast<size_t>(helpers + 1)) << helpers;
    if (helpers == 0) {
      EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

// Tasks run on the workers, all of them, even those still queued when the
// pool goes; without workers each runs at once on the one who posts it.
TEST(ThreadPoolTest, PostedTasksAllRunOnWorkersOrAtOnceWithoutThem) {
  for (const int workers : {0, 1, 3}) {
    SCOPED_TRACE(workers);
    std::atomic<int> ran{0}, on_caller{0};
    const std::thread::id caller = std::this_thread::get_id();
    {
      ThreadPool pool(workers);
      for (int i = 0; i < 100; ++i) {
        pool.Post([&] {
          if (std::this_thread::get_id() == caller) ++on_caller;
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          ++ran;
        });
        if (workers == 0) {
          EXPECT_EQ(ran.load(), i + 1);
        }
      }
    }
    EXPECT_EQ(ran.load(), 100);
    EXPECT_EQ(on_caller.load(), workers == 0 ? 100 : 0);
  }
}

// With tasks holding every worker, a job still ends on its caller alone.
TEST(ThreadPoolTest, AJobEndsWhileTasksHoldEveryWorker) {
  ThreadPool pool(2);
  std::atomic<bool> release{false};
  std::atomic<int> holding{0};
  for (int i = 0; i < 2; ++i) {
    pool.Post([&] {
      ++holding;
      while (!release) std::this_thread::yield();
    });
  }
  auto job = std::async(std::launch::async, [&] {
    std::atomic<int> runs{0};
    pool.ParallelFor(
        16, [&](int64_t) { runs.fetch_add(1); }, nullptr);
    return runs.load();
  });
  const bool ended = job.wait_for(STUCK) == std::future_status::ready;
  release = true;
  EXPECT_TRUE(ended);
  EXPECT_EQ(job.get(), 16);
}

// A system that refuses threads (a process limit): the pool starts what it
// may and its jobs and tasks still all run.
TEST(ThreadPoolTest, RefusedThreadsLeaveAPoolOfThoseStarted) {
  for (const int allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    LimitThreadStarts(allowed);
    ThreadPool pool(4);
    LimitThreadStarts(-1);
    EXPECT_EQ(pool.workers(), allowed);
    std::atomic<int64_t> sum{0};
    pool.ParallelFor(
        50, [&](int64_t b) { sum.fetch_add(b); }, nullptr);
    EXPECT_EQ(sum.load(), 49 * 50 / 2);
    std::atomic<int> ran{0};
    pool.Post([&] { ++ran; });
    pool.Post([&] { ++ran; });
    const auto until = std::chrono::steady_clock::now() + STUCK;
    while (ran.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(ran.load(), 2);
  }
}

}  // namespace
}  // namespace vhost
