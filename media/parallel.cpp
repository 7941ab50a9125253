#include "media/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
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
  // so fixed shares would leave threads idle. What a row throws (memory
  // running out) stops the others and reaches the caller, instead of ending
  // the process from a thread.
  std::atomic<int> next{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (int i = next++; i < rows; i = next++) fn(i, i + 1);
    } catch (...) {
      next = rows;
      const std::lock_guard<std::mutex> lock(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(n - 1));
  for (int i = 1; i < n; ++i) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running share the rows
    }
  }
  work();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vcli
