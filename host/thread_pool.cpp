#include "host/thread_pool.h"

#include <atomic>

namespace vhost {

struct ThreadPool::Job {
  int64_t blocks = 0;
  const std::function<void(int64_t)>* block = nullptr;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;
};

ThreadPool::ThreadPool(int workers) {
  threads_.reserve(workers > 0 ? workers : 0);
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { WorkerLoop(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::Drain(Job& job) {
  for (;;) {
    const int64_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.blocks) return;
    (*job.block)(i);
    if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.blocks) {
      std::lock_guard<std::mutex> lock(job.mutex);
      job.finished.notify_all();
    }
  }
}

void ThreadPool::WorkerLoop() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_ && queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Drain(*job);
  }
}

void ThreadPool::ParallelFor(int64_t blocks, const std::function<void(int64_t)>& block,
                             const std::function<void()>& after_own_block) {
  if (blocks <= 0) return;
  auto job = std::make_shared<Job>();
  job->blocks = blocks;
  job->block = &block;
  const int64_t helpers = std::min<int64_t>(static_cast<int64_t>(threads_.size()), blocks - 1);
  if (helpers > 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int64_t i = 0; i < helpers; ++i) queue_.push_back(job);
    }
    if (helpers == 1) {
      wake_.notify_one();
    } else {
      wake_.notify_all();
    }
  }
  for (;;) {
    const int64_t i = job->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= blocks) break;
    block(i);
    const bool last = job->done.fetch_add(1, std::memory_order_acq_rel) + 1 == blocks;
    if (after_own_block) after_own_block();
    if (last) break;
  }
  // Blocks claimed by workers may still be running; `block` must outlive them.
  std::unique_lock<std::mutex> lock(job->mutex);
  job->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == blocks; });
}

}  // namespace vhost
