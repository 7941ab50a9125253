#include "cli/parallel.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace vcli {

void ParallelRows(int rows, int threads, const std::function<void(int, int)>& fn) {
  if (rows <= 0) return;
  const int n = std::max(1, std::min(threads, rows / 8 + 1));
  if (n == 1) {
    fn(0, rows);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(n - 1));
  for (int i = 1; i < n; ++i) {
    pool.emplace_back([&fn, rows, n, i] {
      fn(static_cast<int>(static_cast<long long>(rows) * i / n),
         static_cast<int>(static_cast<long long>(rows) * (i + 1) / n));
    });
  }
  fn(0, static_cast<int>(static_cast<long long>(rows) / n));
  for (auto& t : pool) t.join();
}

}  // namespace vcli
