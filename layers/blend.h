// Frame blending of footage: what a footage layer shows at an instant that
// falls between two of its source frames. `none` holds the frame at or
// before the instant; `mix` cross-fades the two frames around it; `motion`
// moves both along their optical flow to the instant and blends them there.
// An instant on a whole source frame shows that frame exactly in every mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/world.h"
#include "media/colour.h"
#include "media/fps.h"
#include "media/pixels.h"

namespace vcli {

enum class LayerBlend { kNone, kMix, kMotion };

// "none", "mix" or "motion"; false for anything else.
bool ParseLayerBlend(const std::string& text, LayerBlend* blend);
const char* LayerBlendName(LayerBlend blend);

// Where host time t falls in footage of `rate` frames a second: `num`/`den`
// of the way from source frame `index` to the next, 0 <= num < den, exactly
// (index negative before the footage starts).
struct FootagePosition {
  int64_t index = 0;
  int64_t num = 0;
  int64_t den = 1;
};
FootagePosition FootagePositionAt(int64_t t, const Rational& rate, uint32_t time_scale);

// Cross-fades two frames of one depth into `out`: frame a weighs
// (den - num) / den, frame b num / den, with colour weighted by alpha as the
// effect averages its samples. Integer depths are computed exactly and
// rounded to nearest. Out pixel (x, y) comes from frame pixel (x + dx, y + dy);
// a and b must cover every such pixel. Rows are shared among `threads`.
void MixWorlds(const vhost::World& a, const vhost::World& b, int64_t num, int64_t den,
               vhost::World& out, int dx, int dy, int threads = 1);

// Motion between two source frames, as the flow blender needs it, and a
// frame's grain parted from its picture.
struct PairMotion;
struct FrameGrain;

// The frames of a footage layer and their blending, with the caches that make
// a sub-frame request cheap: a few decoded frames, and the motion of recent
// frame pairs, each estimated once however many samples and output frames
// ask for it. Safe to call from several threads.
class FootageBlender {
 public:
  static constexpr size_t MOTION_BUDGET = size_t{320} << 20;

  // Reads source frame `index` (0 <= index < count) as straight RGBA of the
  // layer's size; false with a message. Called on the render's threads and
  // on the pool's workers, one call at a time.
  using ReadFrame = std::function<bool(int64_t index, Image* image, std::string* error)>;

  // `motion_budget`: bytes of frame-pair motion kept, at least two pairs.
  FootageBlender(LayerBlend mode, int64_t count, int width, int height, Rational rate,
                 ReadFrame read, int threads, size_t motion_budget = MOTION_BUDGET);
  ~FootageBlender();
  FootageBlender(const FootageBlender&) = delete;
  FootageBlender& operator=(const FootageBlender&) = delete;

  // Fills `into` (transparent black) with the footage at host time `time`
  // (units of 1/time_scale s from the footage's start); into's pixel (0, 0)
  // shows frame pixel (x, y). False with a message when a frame cannot be
  // read.
  bool Render(int64_t time, uint32_t time_scale, vhost::World& into, int x, int y,
              std::string* error);

  // Source frames that the requests of a composition frame and the next one
  // show (SourceFramesReached): so many kept decoded, with the second of a
  // pair, each decoded once; within WINDOW_BYTES, and never fewer than a
  // pair and the next frame.
  void KeepFramesReached(int64_t reached) { reached_ = reached; }
  // No request asks past host time `time`: no pair beyond the one it falls
  // in and the one its bend reads is estimated ahead. Before the render.
  void AskedUntil(int64_t time, uint32_t time_scale);
  // Each source frame into the working space as it is read; before the render.
  void SetColour(std::shared_ptr<const ColourConversion> colour) { colour_ = std::move(colour); }
  // Before the first frame and from the end of the last on, the first and
  // the last frame instead of nothing; before the render.
  void SetHoldEnds(bool hold) { hold_ = hold; }
  bool holds_ends() const { return hold_; }
  // Whether host time `time` falls within the footage, from the first
  // frame's start to the end of the last one's.
  bool Shows(int64_t time, uint32_t time_scale) const;

  LayerBlend mode() const { return mode_; }
  // Frame pairs whose motion was estimated so far, and frames read.
  int64_t motions_estimated() const { return motions_estimated_.load(); }
  int64_t frames_read() const { return frames_read_.load(); }
  // Of those pairs, the ones estimated ahead on a worker and then used.
  int64_t motions_taken_ahead() const { return motions_taken_ahead_.load(); }
  // What the motion cache may hold, in bytes: two pairs or the budget,
  // whichever is more.
  size_t motion_cache_limit() const;

 private:
  struct Frame;
  struct Ahead;
  // Reads and converts source frame `index`, without mutex_: on a worker too.
  std::shared_ptr<const Image> ReadSource(int64_t index, std::string* error);
  std::shared_ptr<const Image> KeptSource(int64_t index) const;
  void KeepSource(int64_t index, std::shared_ptr<const Image> image);
  std::shared_ptr<const Image> SourceAt(int64_t index, std::string* error);
  std::shared_ptr<const Frame> MakeFrame(int64_t index, const Image& source, vhost::Depth depth,
                                         bool premultiplied) const;
  void KeepFrame(std::shared_ptr<const Frame> frame);
  std::shared_ptr<const Frame> FrameAt(int64_t index, vhost::Depth depth, bool premultiplied,
                                       std::string* error);
  // Pair `index`'s motion where the cache has it, else null.
  std::shared_ptr<const PairMotion> KeptMotion(int64_t index);
  std::shared_ptr<const PairMotion> MotionAt(int64_t index, std::string* error);
  // Estimates those of pairs `wanted` that are neither kept nor ahead side by
  // side, when there are two or more (a render's first frame needs three).
  bool EstimatePairs(const std::vector<int64_t>& wanted, std::string* error);
  // Waits for the work ahead and keeps what it made; false with the reason
  // when its second frame could not be read.
  bool TakeAhead(const std::shared_ptr<Ahead>& ahead, std::string* error);
  // The work ahead for pair `index`, if it is on its way.
  std::shared_ptr<Ahead> PendingAhead(int64_t index) const;
  // The bend of pair `index`'s paths (PathBend) into `bend`, where the pairs
  // around it fit the motion cache beside it; null for straight paths. False
  // when a frame cannot be read.
  bool BendAt(int64_t index, std::shared_ptr<const std::vector<float>>* bend, std::string* error);
  bool BendsFit() const;
  // Starts on a worker of the pool what the next composition frame needs
  // first (pair `index`, the bend of the one before, frame `index` at
  // `depth`), so that it does not wait for it; only where bends fit (the
  // cache then has room for the next frame's pair) and a worker can.
  void EstimateAhead(int64_t index, vhost::Depth depth);
  void StartAhead(int64_t index, vhost::Depth depth);
  // The pair's PairSettled at the depth of frames a and b (their pictures
  // where their grain is parted), kept for the two pairs a frame's shutter
  // straddles.
  std::shared_ptr<const std::vector<float>> SettledAt(int64_t index, const std::vector<float>& a,
                                                      const std::vector<float>& b,
                                                      vhost::Depth depth, const PairMotion& motion);
  // Frame `frame`'s grain parted from its picture (PartGrain), where the
  // pairs around it fit the cache as a bend's do; null where it has none.
  // False when a frame cannot be read.
  bool GrainAt(const Frame& frame, std::shared_ptr<const FrameGrain>* grain, std::string* error);
  struct Grain;
  const Grain* KeptGrain(int64_t index, vhost::Depth depth) const;
  void KeepGrain(int64_t index, vhost::Depth depth, std::shared_ptr<const FrameGrain> grain);
  std::shared_ptr<const Frame> KeptFrame(int64_t index, vhost::Depth depth) const;
  static const std::vector<float>& Picture(const Frame& frame, const FrameGrain* grain);
  // On the worker that estimated the pair `ahead` stands for: its first
  // frame's grain, where the frames and pairs around it are at hand.
  void PartGrainAhead(Ahead& ahead, const Frame& here, const std::shared_ptr<const Frame>& before,
                      const std::shared_ptr<const PairMotion>& into, const Image& second,
                      vhost::Depth depth) const;
  // How many pairs may be estimated ahead at once.
  size_t AheadsFit() const;
  // Drops the least recently used pairs until the cache and the pair being
  // estimated ahead fit its limit, keeping at least one.
  void TrimMotions();

  LayerBlend mode_;
  int64_t count_;
  int width_, height_;
  Rational rate_;
  ReadFrame read_;
  int threads_;
  std::shared_ptr<const ColourConversion> colour_;
  size_t motion_budget_;
  int64_t reached_ = 0;
  int64_t last_index_ = INT64_MAX;
  bool hold_ = false;

  std::mutex mutex_;
  std::mutex read_mutex_;  // read_, taken after mutex_ where both are
  // Most recently used first.
  std::list<std::pair<int64_t, std::shared_ptr<const Image>>> sources_;
  std::list<std::shared_ptr<const Frame>> frames_;
  std::list<std::pair<int64_t, std::shared_ptr<const PairMotion>>> motions_;
  std::list<std::pair<int64_t, std::shared_ptr<const std::vector<float>>>> bends_;
  struct Settled {
    int64_t index;
    vhost::Depth depth;
    std::shared_ptr<const std::vector<float>> settled;
  };
  std::list<Settled> settled_;
  struct Grain {
    int64_t index;
    vhost::Depth depth;
    std::shared_ptr<const FrameGrain> grain;  // null: none
  };
  std::list<Grain> grains_;
  // The pairs being estimated ahead, in the order they started; their bytes
  // count in the cache.
  std::list<std::shared_ptr<Ahead>> ahead_;
  // Work ahead no longer wanted, still running; waited for at the end.
  std::list<std::shared_ptr<Ahead>> retired_;
  std::atomic<int64_t> motions_estimated_{0};
  std::atomic<int64_t> frames_read_{0};
  std::atomic<int64_t> motions_taken_ahead_{0};
};

}  // namespace vcli
