#include "cli/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace vcli {

void ParallelRows(int rows, int threads, const std::function<void(int, int)>& fn) {
  if (rows <= 0) return;
  const int n = std::max(1, std::min(threads, rows));
  if (n == 1) {
    fn(0, rows);
    return;
  }
  // One row at a time from a shared counter: the layer's content is uneven,
  // so fixed shares would leave threads idle.
  std::atomic<int> next{0};
  auto work = [&] {
    for (int i = next++; i < rows; i = next++) fn(i, i + 1);
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(n - 1));
  for (int i = 1; i < n; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

}  // namespace vcli
