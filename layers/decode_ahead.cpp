#include "layers/decode_ahead.h"

#include <algorithm>
#include <exception>
#include <new>

namespace vcli {
namespace {

// A frame of footage takes a decoder a few times as long as the render takes
// to blur it at full speed; a handful of decoders keep ahead of it.
constexpr int MAX_DECODERS = 4;

}  // namespace

int DecodersFor(int threads) {
  return threads <= 1 ? 0 : std::clamp(threads / 3, 1, MAX_DECODERS);
}

DecodeAhead::DecodeAhead(int64_t count, Decode decode, int decoders, int ahead, int behind)
    : count_(count),
      decode_(std::move(decode)),
      ahead_(decoders > 0 ? std::max(0, ahead) : 0),
      behind_(std::max(0, behind)) {
  for (int i = 0; i < decoders; ++i) decoders_.emplace_back([this] { Decoder(); });
}

DecodeAhead::~DecodeAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : decoders_) t.join();
}

int64_t DecodeAhead::decodes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return decodes_;
}

std::shared_ptr<DecodeAhead::Frame> DecodeAhead::DecodeNow(int64_t index) {
  auto frame = std::make_shared<Frame>();
  try {
    if (!decode_(index, &frame->world, &frame->error) && frame->error.empty()) {
      frame->error = "frame " + std::to_string(index) + " could not be read";
    }
  } catch (const std::bad_alloc&) {
    frame->error = "out of memory while reading a layer frame";
  } catch (const std::exception& e) {
    frame->error = e.what();
  }
  if (!frame->ok()) frame->world = vhost::World();
  return frame;
}

void DecodeAhead::Plan(int64_t latest) {
  latest_ = std::max(latest_, latest);
  const int64_t first = latest_ - behind_, last = std::min(count_ - 1, latest_ + ahead_);
  for (auto it = slots_.begin(); it != slots_.end();) {
    // A frame being decoded stays until its decoder is done with the slot.
    const bool outside = it->first < first || it->first > last;
    it = outside && !(it->second.claimed && !it->second.frame) ? slots_.erase(it) : std::next(it);
  }
  bool queued = false;
  for (int64_t i = latest; i <= last; ++i) {
    if (i >= first && slots_.emplace(i, Slot{}).second) queued = true;
  }
  if (queued) work_.notify_all();
}

std::shared_ptr<const DecodeAhead::Frame> DecodeAhead::Get(int64_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  Plan(index);
  Slot* slot = &slots_[index];  // a frame behind the window is decoded again
  if (slot->frame) return slot->frame;
  if (slot->claimed) {
    decoded_.wait(lock, [&] {
      const auto it = slots_.find(index);
      return it == slots_.end() || it->second.frame;
    });
    const auto it = slots_.find(index);
    if (it != slots_.end()) return it->second.frame;
    slot = &slots_[index];
  }
  slot->claimed = true;
  lock.unlock();
  std::shared_ptr<Frame> frame = DecodeNow(index);
  lock.lock();
  ++decodes_;
  slots_[index].frame = frame;
  decoded_.notify_all();
  return frame;
}

void DecodeAhead::Decoder() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The earliest frame nobody has taken: it is needed first.
    auto next = slots_.end();
    work_.wait(lock, [&] {
      if (stopping_) return true;
      next = std::find_if(slots_.begin(), slots_.end(),
                          [](const auto& s) { return !s.second.claimed; });
      return next != slots_.end();
    });
    if (stopping_) return;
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
}

}  // namespace vcli
