// The host's seeded choices: one generator per host, drawn from under a lock,
// so that a run driven from one thread repeats exactly for the same seed.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace vhost {

class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  void Reseed(uint64_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_.seed(seed);
  }
  // A number in [0, n); 0 when n is 0.
  uint64_t Below(uint64_t n) {
    if (n == 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(engine_);
  }
  // A number in [low, high].
  int64_t Between(int64_t low, int64_t high) {
    if (high <= low) return low;
    return low + static_cast<int64_t>(Below(static_cast<uint64_t>(high - low) + 1));
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

}  // namespace vhost
