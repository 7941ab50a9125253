// Rows split over the process's pool: every row once, no more threads than
// asked for, none started per call, and what a row throws reaches the caller
// instead of ending the process from a thread.
#include "media/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "host/thread_pool.h"

namespace vcli {
namespace {

TEST(ForEachRowBand, RunsEveryRowOnce) {
  for (const int threads : {1, 3, 16}) {
    std::vector<std::atomic<int>> seen(97);
    ForEachRowBand(97, threads, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) ++seen[static_cast<size_t>(y)];
    });
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1) << threads;
  }
}

// Threads of this process now.
size_t ThreadsNow() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Calls reuse the pool's threads (and so what each keeps in thread_local
// storage): many calls meet no more threads than one pool has.
TEST(ForEachRowBand, CallsShareThePoolsThreadsAndStartNone) {
  ForEachRowBand(8, 4, [](int, int) {});  // the pool made, if it was not yet
  const size_t before = ThreadsNow();
  std::mutex lock;
  std::set<std::thread::id> seen;
  for (int call = 0; call < 200; ++call) {
    std::set<std::thread::id> in_call;
    ForEachRowBand(16, 3, [&](int, int) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      const std::lock_guard<std::mutex> hold(lock);
      seen.insert(std::this_thread::get_id());
      in_call.insert(std::this_thread::get_id());
    });
    ASSERT_LE(in_call.size(), 3u);
  }
  EXPECT_EQ(ThreadsNow(), before);
  EXPECT_LE(seen.size(), static_cast<size_t>(vhost::SharedPool().workers() + 1));
}

TEST(ForEachRowBand, AThrowingRowReachesTheCaller) {
  for (const int threads : {1, 4}) {
    EXPECT_THROW(ForEachRowBand(64, threads,
                                [](int y0, int y1) {
                                  if (y0 <= 40 && 40 < y1) throw std::bad_alloc();
                                }),
                 std::bad_alloc)
        << threads;
  }
}

}  // namespace
}  // namespace vcli
