// Encoding and writing files off the render thread: a few writer threads take
// jobs from a short queue, so that the next frame renders while the last ones
// are compressed. The queue is bounded: Submit waits while it is full, so at
// most writers + capacity jobs (each holding its frame's pixels) are alive at
// once. Each job writes its files whole or not at all; the first job that
// fails stops the queue, and its error is the one reported.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vcli {

class WriteQueue {
 public:
  // A job returns false with a message when its files could not be written.
  using Job = std::function<bool(std::string* error)>;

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
  void Writer();
  bool FailedLocked(std::string* error) const;

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable work_, room_, idle_;
  std::deque<Job> queue_;
  int running_ = 0;
  int64_t done_ = 0;
  bool failed_ = false;
  bool stopping_ = false;
  std::string first_error_;
  std::vector<std::thread> writers_;
};

// Writer threads for a render of `threads` threads whose files hold
// `file_bytes` of pixels each: none for one thread, so that --threads 1 stays
// a single thread throughout, and no more than keep the pixels the writers
// hold at once (about four copies each: the frame, the file's samples, what
// the encoder makes of them) within WRITER_MEMORY.
int WritersFor(int threads, uint64_t file_bytes);

constexpr uint64_t WRITER_MEMORY = uint64_t{1} << 30;

}  // namespace vcli
