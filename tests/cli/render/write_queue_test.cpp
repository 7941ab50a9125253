// The writers' queue: bounded, the first failure stops it and is the one
// reported, nothing queued is lost on the way out, and its writers are the
// process pool's, never more than asked for at once.
#include "cli/render/write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/thread_pool.h"

namespace {

using vcli::WriteQueue;

// Counts the jobs alive (queued, running or being handed over) at once.
struct Alive {
  // Atomic because tokens come and go on several threads; peak only rises, while now falls back to
  // 0 once every token is gone.
  std::atomic<int> now{0}, peak{0};
};
// Counts itself in for as long as it lives. A copy would be subtracted without ever having been
// added, so jobs share one through a shared_ptr or make their own.
struct Token {
  explicit Token(Alive& a) : alive(a) {
    const int n = ++alive.now;
    int p = alive.peak.load();
    // A failed exchange reloads p, so the loop ends once peak is at least n: with n 3 and p 2, if
    // another thread stores 4 first, p becomes 4 and nothing is written.
    while (n > p && !alive.peak.compare_exchange_weak(p, n)) {
    }
  }
  ~Token() { --alive.now; }
  Alive& alive;
};

// A gate the jobs wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(m_);
    // The predicate covers spurious wakes and a gate opened before the job got here; once open, it
    // stays open.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(WriteQueue, WithoutWritersJobsRunInSubmitAndTheFirstFailureStopsIt) {
  WriteQueue queue(0, 2);
  std::vector<int> ran;
  std::string error;
  const auto job = [&](int id, bool ok) {
    // id and ok are copied, since the returned job outlives this call's parameters.
    return [&ran, id, ok](std::string* e) {
      ran.push_back(id);
      if (!ok) *e = "disk full at " + std::to_string(id);
      return ok;
    };
  };
  EXPECT_TRUE(queue.Submit(job(1, true), &error));
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_FALSE(queue.Submit(job(2, false), &error));
  EXPECT_EQ(error, "disk full at 2");
  // Cleared so that the next check proves the refused Submit reports the first failure again.
  error.clear();
  EXPECT_FALSE(queue.Submit(job(3, true), &error));
  EXPECT_EQ(error, "disk full at 2");
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_FALSE(queue.Wait(&error));
  // Two jobs ran, but only the one that succeeded counts as done.
  EXPECT_EQ(queue.done(), 1);
}

TEST(WriteQueue, SubmitWaitsWhileWritersAndQueueAreFull) {
  constexpr int WRITERS = 2, CAPACITY = 3, JOBS = 40;
  vhost::SetThreadBudget(WRITERS + 1);  // workers for every writer, on any machine
  Alive alive;
  Gate gate;
  std::atomic<int> submitted{0};
  {
    WriteQueue queue(WRITERS, CAPACITY);
    std::thread producer([&] {
      for (int i = 0; i < JOBS; ++i) {
        // Made before Submit, so a job still being handed over counts as alive; copies of the job
        // share the one token.
        auto token = std::make_shared<Token>(alive);
        std::string error;
        ASSERT_TRUE(queue.Submit(
            [token, &gate](std::string*) {
              gate.Pass();
              return true;
            },
            &error));
        // Gives up the producer's share, leaving the token's life to the job itself.
        token.reset();
        ++submitted;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Two running, three waiting; the producer is held on the sixth.
    EXPECT_EQ(submitted.load(), WRITERS + CAPACITY);
    // Must come before the join: the producer is blocked in Submit until a job finishes.
    gate.Open();
    producer.join();
    std::string error;
    EXPECT_TRUE(queue.Wait(&error)) << error;
    EXPECT_EQ(queue.done(), JOBS);
  }
  // The extra one is the job the producer holds while it waits: 2 + 3 + 1 = 6.
  EXPECT_LE(alive.peak.load(), WRITERS + CAPACITY + 1);
  EXPECT_EQ(alive.now.load(), 0);
}

TEST(WriteQueue, FirstFailureIsReportedAndWhatWaitsIsDropped) {
  Gate gate;
  std::atomic<int> ran{0};
  WriteQueue queue(1, 4);
  std::string error;
  // Holds the only writer at the gate, so the three jobs below are still queued when this one
  // fails.
  ASSERT_TRUE(queue.Submit(
      [&](std::string* e) {
        gate.Pass();
        ++ran;
        *e = "cannot write o/f_0001.png: No space left on device";
        return false;
      },
      &error));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(queue.Submit(
        [&](std::string* e) {
          ++ran;
          *e = "a later failure";
          return false;
        },
        &error));
  }
  gate.Open();
  EXPECT_FALSE(queue.Wait(&error));
  EXPECT_EQ(error, "cannot write o/f_0001.png: No space left on device");
  // Only the gated job ran; the three behind it were dropped without being called.
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(queue.Submit([](std::string*) { return true; }, &error));
  EXPECT_EQ(queue.done(), 0);
}

TEST(WriteQueue, AThrowingJobFailsWithItsMessage) {
  WriteQueue queue(2, 1);
  std::string error;
  // The return type is spelled out because a body that only throws would deduce void.
  ASSERT_TRUE(queue.Submit([](std::string*) -> bool { throw std::bad_alloc(); }, &error));
  EXPECT_FALSE(queue.Wait(&error));
  EXPECT_EQ(error, "out of memory while writing a frame");
}

TEST(WriteQueue, DestructionWaitsForEveryQueuedJob) {
  std::atomic<int> ran{0};
  {
    // Declared after ran, which its jobs write to. No Wait is called, so the closing brace alone
    // has to see all ten through.
    WriteQueue queue(3, 8);
    std::string error;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(queue.Submit(
          [&](std::string*) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++ran;
            return true;
          },
          &error));
    }
  }
  EXPECT_EQ(ran.load(), 10);
}

// Linux keeps one entry per thread of the process in this directory.
size_t ThreadsNow() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Queue after queue, as render after render: no thread is started for one,
// and no more of its jobs run at once than it has writers.
TEST(WriteQueue, WritersAreThePoolsAndNoMoreRunAtOnce) {
  vhost::SetThreadBudget(4);
  // Taken after the budget is set, so that any threads that call starts belong to the baseline.
  const size_t before = ThreadsNow();
  for (const int writers : {1, 2, 3}) {
    for (int round = 0; round < 10; ++round) {
      Alive running;
      WriteQueue queue(writers, 4);
      std::string error;
      for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(queue.Submit(
            [&running](std::string*) {
              // Made inside the job rather than captured, so it counts jobs running, not those
              // queued.
              Token token(running);
              std::this_thread::sleep_for(std::chrono::microseconds(300));
              return true;
            },
            &error));
      }
      ASSERT_TRUE(queue.Wait(&error)) << error;
      EXPECT_LE(running.peak.load(), writers);
      EXPECT_EQ(queue.done(), 12);
    }
  }
  EXPECT_EQ(ThreadsNow(), before);
}

TEST(WriteQueue, WritersByThreadsAndMemory) {
  // The shift needs a 64-bit one, as 1 << 40 overflows an int.
  const uint64_t hd8 = 1920 * 1080 * 4, hd_float = hd8 * 4, huge = uint64_t{1} << 40;
  const struct {
    int threads;
    uint64_t bytes;
    int writers;
  } cases[] = {{1, hd8, 0},   {0, hd8, 0},       {2, hd8, 2},   {15, hd8, 15},
               {64, hd8, 16}, {15, hd_float, 8}, {15, huge, 1}, {1, huge, 0}};
  // Writers follow threads up to 16, and 0 or 1 thread gives none. Large frames lower the number,
  // 15 to 8 for float HD, but with 15 threads even a huge frame keeps one.
  for (const auto& c : cases) {
    EXPECT_EQ(vcli::WritersFor(c.threads, c.bytes), c.writers) << c.threads << " " << c.bytes;
  }
}

}  // namespace
