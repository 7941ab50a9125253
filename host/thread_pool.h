// A small pool on the standard library's threads. Jobs are split into blocks
// that the pool's workers and the calling thread claim in turn; the caller
// always works on its own job, so jobs from several threads never wait on
// each other.
#pragma once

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
  void WorkerLoop();
  static void Drain(Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vhost
