#include "layers/decode_ahead.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

#include "host/thread_pool.h"

namespace vcli {
namespace {

// A frame of footage takes a decoder a few times as long as the render takes
// to blur it at full speed; a handful of decoders keep ahead of it.
constexpr int MAX_DECODERS = 4;
// Frames decoded ahead of the latest one asked for, beyond one for each
// decoder: a decoder that finishes finds the next one waiting.
constexpr int AHEAD_BEYOND_DECODERS = 2;
// Far more than any window holds: a reach past it is held here before it is
// counted in integers.
constexpr double MAX_REACHED = 1e9;

}  // namespace

int64_t SourceFramesReached(double reach_seconds, double frame_seconds, const Rational& rate) {
  // An interval x source frames long meets at most ceil(x) + 1 of them, which
  // floor(x) + 2 never undercounts, rounded as x may be.
  const double x = (std::max(0.0, reach_seconds) + std::max(0.0, frame_seconds)) *
                   static_cast<double>(rate.num) / static_cast<double>(rate.den);
  if (!(x >= 0.0)) return 1;  // NaN
  return static_cast<int64_t>(std::floor(std::min(x, MAX_REACHED))) + 2;
}

DecodeWindow WindowFor(int64_t reached, int decoders, uint64_t frame_bytes) {
  DecodeWindow w;
  w.ahead = decoders > 0 ? decoders + AHEAD_BEYOND_DECODERS : 0;
  const uint64_t fit = WINDOW_BYTES / std::max<uint64_t>(1, frame_bytes);
  // The latest frame and the look-ahead first; what is left of the budget
  // holds frames behind.
  const int64_t room = static_cast<int64_t>(std::min<uint64_t>(fit, INT32_MAX)) - 1 - w.ahead;
  w.behind = static_cast<int>(
      std::max<int64_t>(MIN_FILES_BEHIND, std::min({reached - 1, room, int64_t{INT32_MAX}})));
  return w;
}

int DecodersFor(int threads) {
  return threads <= 1 ? 0 : std::clamp(threads / 3, 1, MAX_DECODERS);
}

DecodeAhead::DecodeAhead(int64_t count, Decode decode, int decoders, int ahead, int behind)
    : DecodeAhead(count, DecodeFrame([decode = std::move(decode)](int64_t index, Frame* frame) {
                    return decode(index, &frame->world, &frame->error);
                  }),
                  decoders, ahead, behind) {}

DecodeAhead::DecodeAhead(int64_t count, DecodeFrame decode, int decoders, int ahead, int behind)
    : count_(count),
      decode_(std::move(decode)),
      ahead_(std::min(decoders, vhost::SharedPool().workers()) > 0 ? std::max(0, ahead) : 0),
      behind_(std::max(0, behind)),
      decoders_(std::max(0, std::min(decoders, vhost::SharedPool().workers()))) {}

DecodeAhead::~DecodeAhead() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  stopped_.wait(lock, [this] { return running_ == 0; });
}

void DecodeAhead::AheadUpTo(int64_t last) {
  std::lock_guard<std::mutex> lock(mutex_);
  ahead_limit_ = last;
}

int64_t DecodeAhead::decodes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return decodes_;
}

std::shared_ptr<DecodeAhead::Frame> DecodeAhead::DecodeNow(int64_t index) {
  auto frame = std::make_shared<Frame>();
  try {
    if (!decode_(index, frame.get()) && frame->error.empty()) {
      frame->error = "frame " + std::to_string(index) + " could not be read";
    }
  } catch (const std::bad_alloc&) {
    frame->error = "out of memory while reading a layer frame";
  } catch (const std::exception& e) {
    frame->error = e.what();
  }
  if (!frame->ok()) {
    frame->world = vhost::World();
    frame->sets.clear();
  }
  return frame;
}

void DecodeAhead::Plan(int64_t latest) {
  latest_ = std::max(latest_, latest);
  const int64_t first = latest_ - behind_;
  const int64_t last =
      std::min(count_ - 1, std::max(latest, std::min(ahead_limit_, latest_ + ahead_)));
  for (auto it = slots_.begin(); it != slots_.end();) {
    // A frame being decoded stays until its decoder is done with the slot.
    const bool outside = it->first < first || it->first > last;
    it = outside && !(it->second.claimed && !it->second.frame) ? slots_.erase(it) : std::next(it);
  }
  for (int64_t i = latest; i <= last; ++i) {
    if (i >= first) slots_.emplace(i, Slot{});
  }
}

void DecodeAhead::StartDecoders() {
  if (stopping_) return;
  int64_t waiting = 0;
  for (const auto& s : slots_) waiting += s.second.claimed ? 0 : 1;
  // Posting queues only (the pool has workers whenever decoders_ > 0), so
  // the lock may stay held.
  for (; running_ < decoders_ && waiting > 0; --waiting) {
    ++running_;
    vhost::SharedPool().Post([this] { Decoder(); });
  }
}

std::shared_ptr<DecodeAhead::Frame> DecodeAhead::DecodeHere(int64_t index,
                                                            std::unique_lock<std::mutex>& lock) {
  slots_[index].claimed = true;
  lock.unlock();
  std::shared_ptr<Frame> frame = DecodeNow(index);
  lock.lock();
  ++decodes_;
  slots_[index].frame = frame;
  decoded_.notify_all();
  return frame;
}

std::shared_ptr<const DecodeAhead::Frame> DecodeAhead::Get(int64_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  Plan(index);
  const Slot& asked = slots_[index];  // a frame behind the window is decoded again
  if (asked.frame) {
    StartDecoders();
    return asked.frame;
  }
  // Not taken yet: decoded here, sooner than a decoder would get to it.
  if (!asked.claimed) {
    slots_[index].claimed = true;
    StartDecoders();
    return DecodeHere(index, lock);
  }
  StartDecoders();
  decoded_.wait(lock, [&] {
    const auto it = slots_.find(index);
    return it == slots_.end() || it->second.frame;
  });
  const auto it = slots_.find(index);
  if (it != slots_.end()) return it->second.frame;
  return DecodeHere(index, lock);
}

void DecodeAhead::Decoder() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The earliest frame nobody has taken: it is needed first.
    const auto next = stopping_ ? slots_.end()
                                : std::find_if(slots_.begin(), slots_.end(),
                                               [](const auto& s) { return !s.second.claimed; });
    if (next == slots_.end()) break;
    const int64_t index = next->first;
    next->second.claimed = true;
    lock.unlock();
    std::shared_ptr<Frame> frame = DecodeNow(index);
    lock.lock();
    ++decodes_;
    const auto it = slots_.find(index);
    if (it != slots_.end()) it->second.frame = std::move(frame);
    decoded_.notify_all();
  }
  // Told under the lock: once it is let go, the destructor may have run.
  if (--running_ == 0) stopped_.notify_all();
}

}  // namespace vcli
