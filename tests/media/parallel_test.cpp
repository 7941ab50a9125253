// Rows split over threads: every row once, and what a row throws reaches the
// caller instead of ending the process from a thread.
#include "media/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <vector>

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
