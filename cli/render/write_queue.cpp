#include "cli/render/write_queue.h"

#include <algorithm>
#include <exception>
#include <new>

#include "host/thread_pool.h"

namespace vcli {
namespace {

// Each writer compresses one frame at a time, and compression is the
// slowest step of a frame: as many writers as the render has threads keeps
// pace with it, and no more than this bounds the pixels held in memory.
constexpr int MAX_WRITERS = 16;

bool RunJob(const WriteQueue::Job& job, std::string* error) {
  try {
    return job(error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory while writing a frame";
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return false;
}

}  // namespace

int WritersFor(int threads, uint64_t file_bytes) {
  if (threads <= 1) return 0;
  const uint64_t fit = WRITER_MEMORY / std::max<uint64_t>(1, 4 * file_bytes);
  return static_cast<int>(std::clamp<uint64_t>(fit, 1, std::min(threads, MAX_WRITERS)));
}

WriteQueue::WriteQueue(int writers, int capacity)
    : writers_(std::max(0, std::min(writers, vhost::SharedPool().workers()))),
      capacity_(static_cast<size_t>(std::max(1, capacity))) {}

WriteQueue::~WriteQueue() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && writing_ == 0; });
}

bool WriteQueue::FailedLocked(std::string* error) const {
  if (failed_ && error) *error = first_error_;
  return failed_;
}

bool WriteQueue::Submit(Job job, std::string* error) {
  if (writers_ == 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (FailedLocked(error)) return false;
    }
    std::string message;
    const bool ok = RunJob(job, &message);
    std::lock_guard<std::mutex> lock(mutex_);
    if (ok) {
      ++done_;
      return true;
    }
    failed_ = true;
    first_error_ = message;
    return !FailedLocked(error);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [this] { return failed_ || queue_.size() < capacity_; });
  if (FailedLocked(error)) return false;
  queue_.push_back(std::move(job));
  // A writer more only when the job before this one is still waiting for
  // one: as many writers as keep pace with the render, no more, each holding
  // a frame's buffers. Posting queues only (the pool has workers whenever
  // writers_ > 0).
  if (writing_ == 0 || (writing_ < writers_ && queue_.size() > 1)) {
    ++writing_;
    vhost::SharedPool().Post([this] { Writer(); });
  }
  return true;
}

bool WriteQueue::Wait(std::string* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && writing_ == 0; });
  return !FailedLocked(error);
}

int64_t WriteQueue::done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

void WriteQueue::Writer() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!queue_.empty()) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    lock.unlock();
    std::string message;
    const bool ok = RunJob(job, &message);
    job = nullptr;  // its pixels go before the next job's arrive
    lock.lock();
    if (ok) {
      ++done_;
    } else if (!failed_) {
      failed_ = true;
      first_error_ = message;
      // What is still queued is not written: the render stops here.
      queue_.clear();
      room_.notify_all();
    }
  }
  // Told under the lock: once it is let go, the destructor may have run.
  if (--writing_ == 0) idle_.notify_all();
}

}  // namespace vcli
