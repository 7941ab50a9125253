#include "media/parallel.h"

#include <OpenImageIO/imageio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>

#include "host/thread_pool.h"

namespace vcli {

void ForEachRowBand(int rows, int threads, const std::function<void(int, int)>& fn) {
  if (rows <= 0) return;
  const int n = std::max(1, std::min(threads, rows));
  if (n == 1) {
    fn(0, rows);
    return;
  }
  // One row at a time: the layer's content is uneven, so fixed shares would
  // leave threads idle. What a row throws (memory running out) stops the
  // others and reaches the caller, instead of ending the process from a
  // thread.
  std::atomic<bool> failed{false};
  std::mutex failure_lock;
  std::exception_ptr failure;
  const std::function<void(int64_t)> row = [&](int64_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      fn(static_cast<int>(i), static_cast<int>(i) + 1);
    } catch (...) {
      failed = true;
      const std::lock_guard<std::mutex> lock(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  vhost::SharedPool().ParallelFor(rows, row, nullptr, n - 1);
  if (failure) std::rethrow_exception(failure);
}

void UseThreads(int threads) {
  vhost::SetThreadBudget(threads);
  const int budget = vhost::ThreadBudget();
  // OpenImageIO's pool serves its own loops; at one thread it starts none.
  // Made at its first use with as many threads as this variable says (else
  // one per core), and only then cut down to the attribute's.
  setenv("OPENIMAGEIO_THREADS", std::to_string(budget).c_str(), 1);
  OIIO::attribute("threads", budget);
  // OpenEXR's pool compresses and decompresses a file's chunks; -1 does it
  // on the calling thread (0 would be one per core).
  OIIO::attribute("exr_threads", budget > 1 ? budget : -1);
}

int CodecThreads() {
  return vhost::ThreadBudget();
}

}  // namespace vcli
