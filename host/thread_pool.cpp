#include "host/thread_pool.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "host/cpu_budget.h"

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vhost {
namespace {

// Long enough to bridge the gap between two passes of a frame, short enough
// that an idle pool gives its cores back at once.
constexpr std::chrono::microseconds SPIN_TIME{50};

thread_local int t_participant = 0;

// Thread starts still allowed by the test limit; negative for no limit.
std::atomic<int>& StartsLeft() {
  static std::atomic<int> left{[] {
    const char* text = std::getenv("VELLTRACE_THREAD_STARTS");
    return text && *text ? std::atoi(text) : -1;
  }()};
  return left;
}

std::thread StartThread(std::function<void()> body) {
  std::atomic<int>& left = StartsLeft();
  for (int n = left.load(); n >= 0;) {
    if (n == 0) throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
    if (left.compare_exchange_weak(n, n - 1)) break;
  }
  return std::thread(std::move(body));
}

void CpuRelax() {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

struct ThreadPool::Job {
  // The blocks [first, end) that one participant owns; `next` is claimed
  // from by the owner and by anyone who has run out of blocks of their own.
  struct alignas(64) Share {
    std::atomic<int64_t> next{0};
    int64_t end = 0;
  };
  int64_t blocks = 0;
  int shares = 0;
  std::unique_ptr<Share[]> share;
  const std::function<void(int64_t)>* block = nullptr;
  std::atomic<int64_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;
};

ThreadPool::ThreadPool(int workers) {
  threads_.reserve(workers > 0 ? workers : 0);
  for (int i = 0; i < workers; ++i) {
    try {
      threads_.push_back(StartThread([this, i] { WorkerLoop(i + 1); }));
    } catch (const std::system_error&) {
      break;  // the system has no more for us: the ones started share the work
    }
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

int ThreadPool::ParticipantIndex() {
  return t_participant;
}

int64_t ThreadPool::Claim(Job& job, int participant) {
  for (int k = 0; k < job.shares; ++k) {
    Job::Share& s = job.share[(participant + k) % job.shares];
    if (s.next.load(std::memory_order_relaxed) >= s.end) continue;
    const int64_t i = s.next.fetch_add(1, std::memory_order_relaxed);
    if (i < s.end) return i;
  }
  return -1;
}

void ThreadPool::Drain(Job& job, int participant) {
  for (;;) {
    const int64_t i = Claim(job, participant);
    if (i < 0) return;
    (*job.block)(i);
    if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.blocks) {
      std::lock_guard<std::mutex> lock(job.mutex);
      job.finished.notify_all();
    }
  }
}

bool ThreadPool::NextWork(Work* work) {
  const auto spin_until = std::chrono::steady_clock::now() + SPIN_TIME;
  for (int i = 0; queued_.load(std::memory_order_acquire) == 0 && !stopping_.load(); ++i) {
    CpuRelax();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= spin_until) break;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [this] { return stopping_.load() || queued_.load() > 0; });
  if (!queue_.empty()) {
    work->job = std::move(queue_.front());
    queue_.pop_front();
  } else if (!tasks_.empty()) {  // stopping or not: their owners wait for them
    work->task = std::move(tasks_.front());
    tasks_.pop_front();
  } else {
    return false;  // stopping
  }
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void ThreadPool::WorkerLoop(int participant) {
  t_participant = participant;
  for (Work work; NextWork(&work); work = Work{}) {
    if (work.job) {
      Drain(*work.job, participant);
    } else {
      work.task();
    }
  }
}

void ThreadPool::Post(std::function<void()> task) {
  if (threads_.empty()) {
    task();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_one();
}

void ThreadPool::ParallelFor(int64_t blocks, const std::function<void(int64_t)>& block,
                             const std::function<void()>& after_own_block, int max_helpers) {
  if (blocks <= 0) return;
  auto job = std::make_shared<Job>();
  job->blocks = blocks;
  job->block = &block;
  int64_t helpers = std::min<int64_t>(static_cast<int64_t>(threads_.size()), blocks - 1);
  if (max_helpers >= 0) helpers = std::min<int64_t>(helpers, max_helpers);
  job->shares = static_cast<int>(helpers + 1);
  job->share = std::make_unique<Job::Share[]>(static_cast<size_t>(job->shares));
  for (int s = 0; s < job->shares; ++s) {
    job->share[s].next.store(blocks * s / job->shares, std::memory_order_relaxed);
    job->share[s].end = blocks * (s + 1) / job->shares;
  }
  if (helpers > 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int64_t i = 0; i < helpers; ++i) queue_.push_back(job);
      queued_.fetch_add(helpers, std::memory_order_release);
    }
    if (helpers == 1) {
      wake_.notify_one();
    } else {
      wake_.notify_all();
    }
  }
  for (;;) {
    const int64_t i = Claim(*job, 0);
    if (i < 0) break;
    block(i);
    const bool last = job->done.fetch_add(1, std::memory_order_acq_rel) + 1 == blocks;
    if (after_own_block) after_own_block();
    if (last) break;
  }
  // Blocks claimed by workers may still be running; `block` must outlive them.
  // They are usually about to end, so a short spin saves a sleep and a wake.
  const auto spin_until = std::chrono::steady_clock::now() + SPIN_TIME;
  for (int i = 0; job->done.load(std::memory_order_acquire) != blocks; ++i) {
    CpuRelax();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= spin_until) break;
  }
  std::unique_lock<std::mutex> lock(job->mutex);
  job->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == blocks; });
}

namespace {

struct Shared {
  std::mutex mutex;
  int budget = 0;              // 0 until set or first used
  ThreadPool* pool = nullptr;  // kept to the end: a worker may still be on a task at exit
};

Shared& TheShared() {
  static Shared* shared = new Shared;
  return *shared;
}

void MakePoolLocked(Shared& s) {
  if (s.budget <= 0) s.budget = CpuBudget();
  s.pool = new ThreadPool(s.budget - 1);
  if (s.pool->workers() < s.budget - 1) {
    NoteThreadsRefused("the system let only " + std::to_string(s.pool->workers() + 1) + " of " +
                       std::to_string(s.budget) + " threads start; running on those");
  }
}

}  // namespace

void NoteThreadsRefused(const std::string& what) {
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) std::fprintf(stderr, "velltrace: %s\n", what.c_str());
}

void SetThreadBudget(int threads) {
  Shared& s = TheShared();
  std::lock_guard<std::mutex> lock(s.mutex);
  const int budget = threads > 0 ? threads : CpuBudget();
  if (s.pool && budget == s.budget) return;
  delete s.pool;
  s.pool = nullptr;
  s.budget = budget;
  MakePoolLocked(s);
}

int ThreadBudget() {
  return SharedPool().workers() + 1;
}

ThreadPool& SharedPool() {
  Shared& s = TheShared();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.pool) MakePoolLocked(s);
  return *s.pool;
}

void LimitThreadStarts(int starts) {
  StartsLeft().store(starts);
}

}  // namespace vhost
