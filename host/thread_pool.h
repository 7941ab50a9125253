// A small pool on the standard library's threads. Jobs are split into blocks
// that the pool's workers and the calling thread claim in turn; the caller
// always works on its own job, so jobs from several threads never wait on
// each other.
//
// Each participant (the caller, then each worker) owns a contiguous run of a
// job's blocks and runs it first, before it takes what is left of the others'.
// Successive jobs over the same rows thus give a thread the same rows, whose
// data is still in its own cache, while a slow thread's share is taken over.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vhost {

class ThreadPool {
 public:
  explicit ThreadPool(int workers);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int workers() const { return static_cast<int>(threads_.size()); }

  // Runs block(i) for every i in [0, blocks). after_own_block runs on the
  // calling thread after each block it ran itself (progress reporting).
  void ParallelFor(int64_t blocks, const std::function<void(int64_t)>& block,
                   const std::function<void()>& after_own_block);

 private:
  struct Job;
  void WorkerLoop(int participant);
  // Waits for a queued job: a short spin first, so that back-to-back jobs do
  // not pay for waking a sleeping thread each time, then on the condition.
  std::shared_ptr<Job> NextJob();
  // Claims the next block for `participant`: its own first, then the others'.
  static int64_t Claim(Job& job, int participant);
  static void Drain(Job& job, int participant);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::atomic<int64_t> queued_{0};  // queue_.size(), readable without the lock
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

}  // namespace vhost
