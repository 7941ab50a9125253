// Source frames decoded once and ahead of need. A sequence's frames are asked
// for in time order; while the render works on one, a few decoders (tasks on
// the process's pool, vhost::SharedPool()) decode the next ones, each
// straight into a world of the render's depth that every sample showing that
// frame is then handed.
//
// Memory: the frames from `behind` before the latest one asked for to `ahead`
// after it, plus those still held by whoever was handed them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/world.h"
#include "media/fps.h"

namespace vcli {

// Bytes of decoded frames a window holds at most: a shutter that reaches
// further among large frames decodes the earliest of them again.
constexpr uint64_t WINDOW_BYTES = uint64_t{512} << 20;
// Frames kept before the latest one asked for, however short the shutter:
// the samples of one frame may go back that far among files of a faster
// sequence.
constexpr int MIN_FILES_BEHIND = 2;

// The source frames, of `rate` a second, that the requests of one
// composition frame and of the next can show, when each frame's requests lie
// within `reach_seconds` of each other and frames start `frame_seconds`
// apart. Kept decoded, each of them is decoded once.
int64_t SourceFramesReached(double reach_seconds, double frame_seconds, const Rational& rate);

struct DecodeWindow {
  int ahead = 0;
  int behind = 0;
};
// The window for `decoders` threads over frames of `frame_bytes` each, of
// which `reached` (SourceFramesReached) are asked for together: all of them
// behind the latest, the decoders' look-ahead after it. Within WINDOW_BYTES,
// but never less than MIN_FILES_BEHIND behind and the look-ahead.
DecodeWindow WindowFor(int64_t reached, int decoders, uint64_t frame_bytes);

class DecodeAhead {
 public:
  struct Frame {
    vhost::World world;              // of the render's depth, the frame's size, at (0, 0)
    std::vector<vhost::World> sets;  // further channels of the frame, when it has them
    std::string error;               // when it could not be decoded
    bool ok() const { return error.empty(); }
  };
  // Decodes source frame `index` into *world; false with a message.
  using Decode = std::function<bool(int64_t index, vhost::World* world, std::string* error)>;
  // Decodes source frame `index` into the whole of *frame; false with its error set.
  using DecodeFrame = std::function<bool(int64_t index, Frame* frame)>;

  // Frames [0, count), with at most `decoders` decoding at once (no more than
  // the pool has workers). With none, each frame is decoded in Get on the
  // caller's thread, nothing ahead.
  DecodeAhead(int64_t count, Decode decode, int decoders, int ahead, int behind);
  DecodeAhead(int64_t count, DecodeFrame decode, int decoders, int ahead, int behind);
  // Stops the decoders; a frame half decoded is finished first.
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // Frame `index` (in range), decoded once: waits for a decoder already on
  // it, or decodes it here. Queues the frames after it.
  std::shared_ptr<const Frame> Get(int64_t index);

  // No frame after `last` is decoded ahead of being asked for: a render that
  // ends there never shows it (each still decodes when asked).
  void AheadUpTo(int64_t last);

  // Times a frame was decoded, for tests.
  int64_t decodes() const;

 private:
  struct Slot {
    std::shared_ptr<Frame> frame;  // set once decoded
    bool claimed = false;          // a thread is decoding it
  };
  // A decoder's task: decodes the earliest frame nobody has taken, until
  // there is none.
  void Decoder();
  // Posts decoders for the frames queued, up to decoders_ at once.
  void StartDecoders();
  // Decodes `index` on this thread, the lock let go meanwhile.
  std::shared_ptr<Frame> DecodeHere(int64_t index, std::unique_lock<std::mutex>& lock);
  std::shared_ptr<Frame> DecodeNow(int64_t index);
  // Drops what lies outside the window around `latest`, queues what is missing.
  void Plan(int64_t latest);

  const int64_t count_;
  const DecodeFrame decode_;
  const int ahead_, behind_;
  mutable std::mutex mutex_;
  const int decoders_;
  std::condition_variable decoded_, stopped_;
  std::map<int64_t, Slot> slots_;
  int64_t latest_ = -1;
  int64_t ahead_limit_ = INT64_MAX;
  int64_t decodes_ = 0;
  int running_ = 0;  // decoders posted and not yet ended
  bool stopping_ = false;
};

// Decoder threads for a render of `threads` threads: none for one thread, so
// that --threads 1 stays a single thread throughout.
int DecodersFor(int threads);

}  // namespace vcli
