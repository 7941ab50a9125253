// The process's threads: one pool on the standard library's threads, which
// the host's iterate, the layer drawing, the flow, the decoders and the
// writers all share, so that `threads` bounds them together.
//
// Two kinds of work. A job (ParallelFor) is split into blocks that the
// pool's workers and the calling thread claim in turn; the caller always
// works on its own job, so jobs from several threads never wait on each
// other. A task (Post) is one piece of background work (decoding a frame,
// writing one) that a worker runs when it has no job's blocks to help with.
//
// Each participant of a job (the caller, then each worker) owns a contiguous
// run of its blocks and runs it first, before it takes what is left of the
// others'. Successive jobs over the same rows thus give a thread the same
// rows, whose data is still in its own cache, while a slow thread's share is
// taken over.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vhost {

class ThreadPool {
 public:
  // Starts as many of `workers` threads as the system lets it (a process or
  // control-group limit may refuse some); workers() tells how many it got.
  explicit ThreadPool(int workers);
  // Lets the workers run the tasks still queued, then stops them.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int workers() const { return static_cast<int>(threads_.size()); }

  // Runs block(i) for every i in [0, blocks), on the caller and at most
  // `max_helpers` workers (all of them when negative). after_own_block runs
  // on the calling thread after each block it ran itself (progress
  // reporting). A block must not throw.
  void ParallelFor(int64_t blocks, const std::function<void(int64_t)>& block,
                   const std::function<void()>& after_own_block, int max_helpers = -1);

  // Runs `task` on a worker; with no workers, here and now. A task must not
  // throw, and whoever posts it waits for it before what it uses goes.
  void Post(std::function<void()> task);

  // 0 on the thread that calls a job, 1.. on the workers, for per-thread
  // state of a library that asks.
  static int ParticipantIndex();

 private:
  struct Job;
  struct Work {
    std::shared_ptr<Job> job;
    std::function<void()> task;
  };
  void WorkerLoop(int participant);
  // Waits for queued work: a short spin first, so that back-to-back jobs do
  // not pay for waking a sleeping thread each time, then on the condition.
  // A job's blocks come before tasks: the frame in hand is what all wait for.
  bool NextWork(Work* work);
  // Claims the next block for `participant`: its own first, then the others'.
  static int64_t Claim(Job& job, int participant);
  static void Drain(Job& job, int participant);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<int64_t> queued_{0};  // queue_.size() + tasks_.size(), read without the lock
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// Threads the process runs at once, the caller included, and the one pool
// they are drawn from (that many minus one workers). SetThreadBudget(0) is
// CpuBudget(). The pool is made at its first use; a budget set after that
// replaces it, which only a caller whose pool is idle may do (a command at
// its start). When the system refuses some of the pool's threads, the
// process says so once on stderr and runs on those it got.
void SetThreadBudget(int threads);
int ThreadBudget();
ThreadPool& SharedPool();
// Says once on stderr (the first such note only) that the system refused
// threads and how the process runs without them.
void NoteThreadsRefused(const std::string& what);

// For tests: makes thread starts fail after `starts` more have succeeded (as
// a process limit would, with std::system_error); negative lifts it. The
// VELLTRACE_THREAD_STARTS environment variable sets it for a whole process.
void LimitThreadStarts(int starts);

}  // namespace vhost
