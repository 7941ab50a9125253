// Encoding and writing files off the render thread: a few writers (tasks on
// the process's pool, vhost::SharedPool()) take jobs from a short queue, so that the next frame
// renders while the last ones are compressed. The queue is bounded: Submit waits while it is full,
// so at most writers + capacity jobs (each holding its frame's pixels) are alive at once. Each job
// writes its files whole or not at all; the first job that fails stops the queue, and its error is
// the one reported.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace vcli {

class WriteQueue {
 public:
  // A job returns false with a message when its files could not be written.
  using Job = std::function<bool(std::string* error)>;

  // At most `writers` jobs run at once (no more than the pool has workers).
  // No writers: every job runs inside Submit, on the caller's thread.
  WriteQueue(int writers, int capacity);
  // Waits for the jobs still queued or running.
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Queues `job`, waiting while the queue is full. False, with the first
  // failed job's message, once a job has failed: nothing more is queued.
  bool Submit(Job job, std::string* error);
  // Waits until every queued job has ended. False with the first failure.
  bool Wait(std::string* error);
  // Jobs that ended well so far.
  int64_t done() const;

 private:
  // A writer's task: runs queued jobs until there are none.
  void Writer();
  bool FailedLocked(std::string* error) const;

  const int writers_;
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable room_, idle_;
  std::deque<Job> queue_;
  int writing_ = 0;  // writers posted and not yet ended
  int64_t done_ = 0;
  bool failed_ = false;
  std::string first_error_;
};

// Writer threads for a render of `threads` threads whose files hold
// `file_bytes` of pixels each: none for one thread, so that --threads 1 stays
// a single thread throughout, and no more than keep the pixels the writers
// hold at once (about four copies each: the frame, the file's samples, what
// the encoder makes of them) within WRITER_MEMORY.
int WritersFor(int threads, uint64_t file_bytes);

constexpr uint64_t WRITER_MEMORY = uint64_t{1} << 30;

}  // namespace vcli
