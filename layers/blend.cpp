#include "layers/blend.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <numeric>

#include "host/thread_pool.h"
#include "layers/decode_ahead.h"
#include "layers/flow.h"
#include "media/parallel.h"

namespace vcli {
namespace {

using vhost::Depth;

// Frames kept decoded at the least: the two of a pair and the next one, so
// that samples walking forward across a frame boundary read each file once.
constexpr size_t SOURCES_KEPT = 3;
constexpr size_t FRAMES_KEPT = 4;
// Pairs of motion a bend reads (the pair and one each side) and the next
// frame's, and the bends kept: the two a frame's shutter straddles.
constexpr size_t BEND_PAIRS = 4;
constexpr size_t BENDS_KEPT = 2;
// Frames' grain kept: the three frames a frame's shutter reaches.
constexpr size_t GRAINS_KEPT = 3;
// Pairs estimated ahead at the most.
constexpr size_t MAX_AHEAD = 2;

// Entries of `bytes` each kept: the frames reached and the second of a pair,
// within half the window's bytes (decoded and converted frames share it),
// and never fewer than `fewest`.
size_t KeptFor(int64_t reached, size_t fewest, size_t bytes) {
  const uint64_t fit = WINDOW_BYTES / 2 / std::max<size_t>(1, bytes);
  const uint64_t wanted = static_cast<uint64_t>(std::max<int64_t>(0, reached)) + 1;
  return std::max<size_t>(fewest, static_cast<size_t>(std::min(wanted, fit)));
}

size_t ImageBytes(const Image& image) {
  return image.u8.size() + image.u16.size() * sizeof(uint16_t) + image.f32.size() * sizeof(float);
}

// Integer cross-fade of one pixel: alpha, then colour weighted by alpha, both
// rounded to nearest. The weights reach 6e10 for a rate of 1e6/1001 at
// 60000 units a second and channels reach 32768, so products take 128 bits.
using Wide = unsigned __int128;

Wide RoundDiv(Wide num, Wide den) {
  return (num + den / 2) / den;
}

template <typename P>
void MixIntegerPixel(const P& a, const P& b, uint64_t wa, uint64_t wb, uint64_t den, P& out) {
  const Wide alpha_a = static_cast<Wide>(wa) * a.alpha, alpha_b = static_cast<Wide>(wb) * b.alpha;
  const Wide alpha_sum = alpha_a + alpha_b;
  out.alpha = static_cast<decltype(out.alpha)>(RoundDiv(alpha_sum, den));
  if (alpha_sum == 0) {
    out.red = out.green = out.blue = 0;
    return;
  }
  auto colour = [&](auto ca, auto cb) {
    return static_cast<decltype(ca)>(RoundDiv(alpha_a * ca + alpha_b * cb, alpha_sum));
  };
  out.red = colour(a.red, b.red);
  out.green = colour(a.green, b.green);
  out.blue = colour(a.blue, b.blue);
}

void MixFloatPixel(const PF_PixelFloat& a, const PF_PixelFloat& b, double wa, double wb,
                   PF_PixelFloat& out) {
  const double alpha_a = wa * a.alpha, alpha_b = wb * b.alpha;
  const double alpha_sum = alpha_a + alpha_b;
  if (!(alpha_sum != 0.0)) {
    out = PF_PixelFloat{0, 0, 0, 0};
    return;
  }
  out.alpha = static_cast<float>(alpha_sum);
  out.red = static_cast<float>((alpha_a * a.red + alpha_b * b.red) / alpha_sum);
  out.green = static_cast<float>((alpha_a * a.green + alpha_b * b.green) / alpha_sum);
  out.blue = static_cast<float>((alpha_a * a.blue + alpha_b * b.blue) / alpha_sum);
}

template <typename P, typename Fn>
void ForEachPixel(const vhost::World& a, const vhost::World& b, vhost::World& out, int dx, int dy,
                  int threads, Fn mix) {
  const int64_t pixels = static_cast<int64_t>(out.width()) * out.height();
  ForEachRowBand(out.height(), ThreadsFor(pixels, threads), [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const int fy = y + dy;
      if (fy < 0 || fy >= a.height()) continue;
      P* o = out.row<P>(y);
      const P* pa = a.row<P>(fy);
      const P* pb = b.row<P>(fy);
      for (int x = 0; x < out.width(); ++x) {
        const int fx = x + dx;
        if (fx < 0 || fx >= a.width()) continue;
        mix(pa[fx], pb[fx], o[x]);
      }
    }
  });
}

// A frame as premultiplied float RGBA of width x height, through a world of
// `depth` so that it holds what the layer's own pixels at that depth would:
// band by band of rows, on `threads`.
std::vector<float> PremultipliedFloat(const Image& image, int width, int height, Depth depth,
                                      int threads) {
  const size_t row = static_cast<size_t>(width) * 4;
  std::vector<float> f(row * height);
  ForEachRowBand(height, ThreadsFor(static_cast<int64_t>(width) * height, threads),
                 [&](int y0, int y1) {
                   vhost::World band(width, y1 - y0, depth);
                   ImageToWorld(image, band, 0, -static_cast<int64_t>(y0));
                   const std::vector<float> rows = WorldToFloat(band);
                   float* out = &f[row * y0];
                   for (size_t i = 0; i < rows.size(); i += 4) {
                     const float alpha = rows[i + 3];
                     out[i + 0] = rows[i + 0] * alpha;
                     out[i + 1] = rows[i + 1] * alpha;
                     out[i + 2] = rows[i + 2] * alpha;
                     out[i + 3] = alpha;
                   }
                 });
  return f;
}

template <typename List, typename Match>
typename List::value_type Find(List& list, Match match) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (match(*it)) {
      list.splice(list.begin(), list, it);  // most recent first
      return list.front();
    }
  }
  return {};
}

}  // namespace

bool ParseLayerBlend(const std::string& text, LayerBlend* blend) {
  for (LayerBlend b : {LayerBlend::kNone, LayerBlend::kMix, LayerBlend::kMotion}) {
    if (text == LayerBlendName(b)) {
      *blend = b;
      return true;
    }
  }
  return false;
}

const char* LayerBlendName(LayerBlend blend) {
  switch (blend) {
    case LayerBlend::kNone:
      return "none";
    case LayerBlend::kMix:
      return "mix";
    case LayerBlend::kMotion:
      return "motion";
  }
  return "?";
}

FootagePosition FootagePositionAt(int64_t t, const Rational& rate, uint32_t time_scale) {
  const int64_t den = rate.den * static_cast<int64_t>(time_scale);
  const int64_t scaled = t * rate.num;
  FootagePosition p;
  p.index = FloorDiv(scaled, den);
  p.num = scaled - p.index * den;
  p.den = den;
  const int64_t g = std::gcd(p.num, p.den);
  if (g > 1) {
    p.num /= g;
    p.den /= g;
  }
  return p;
}

void MixWorlds(const vhost::World& a, const vhost::World& b, int64_t num, int64_t den,
               vhost::World& out, int dx, int dy, int threads) {
  const uint64_t wb = static_cast<uint64_t>(num), wa = static_cast<uint64_t>(den - num);
  const uint64_t d = static_cast<uint64_t>(den);
  switch (out.depth()) {
    case Depth::k8:
      ForEachPixel<PF_Pixel>(a, b, out, dx, dy, threads,
                             [&](const PF_Pixel& pa, const PF_Pixel& pb, PF_Pixel& o) {
                               MixIntegerPixel(pa, pb, wa, wb, d, o);
                             });
      break;
    case Depth::k16:
      ForEachPixel<PF_Pixel16>(a, b, out, dx, dy, threads,
                               [&](const PF_Pixel16& pa, const PF_Pixel16& pb, PF_Pixel16& o) {
                                 MixIntegerPixel(pa, pb, wa, wb, d, o);
                               });
      break;
    case Depth::k32: {
      const double fa = static_cast<double>(wa) / static_cast<double>(d);
      const double fb = static_cast<double>(wb) / static_cast<double>(d);
      ForEachPixel<PF_PixelFloat>(a, b, out, dx, dy, threads,
                                  [&](const PF_PixelFloat& pa, const PF_PixelFloat& pb,
                                      PF_PixelFloat& o) { MixFloatPixel(pa, pb, fa, fb, o); });
      break;
    }
  }
}

// ---- FootageBlender ---------------------------------------------------------

struct FootageBlender::Frame {
  int64_t index = 0;
  Depth depth = Depth::k8;
  bool premultiplied = false;
  vhost::World world;         // at the depth, when not premultiplied
  std::vector<float> pixels;  // premultiplied float RGBA, when premultiplied
};

// What the next composition frame needs first, made on a worker while this
// one renders: pair `index`'s motion (reading its second frame where it is
// not kept), the bend of the pair before it, and frame `index` premultiplied
// at the depth asked for. Done once the worker has them, or what it threw.
struct FootageBlender::Ahead {
  int64_t index = 0;
  Depth depth = Depth::k8;  // of the frames it makes
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool read = false;                    // second and read_error are set
  bool reads_second = false;            // source index + 1 was not kept when it started
  std::shared_ptr<const Image> second;  // what it read then
  std::string read_error;               // why it could not, with no motion
  std::shared_ptr<const PairMotion> motion;
  std::shared_ptr<const std::vector<float>> bend;  // pair index - 1's
  std::shared_ptr<const Frame> frame;
  // Frame `index`'s grain where the worker could part it (grain_parted;
  // null for none), and frame index + 1 premultiplied for it.
  bool grain_parted = false;
  std::shared_ptr<const FrameGrain> grain;
  std::shared_ptr<const Frame> next_frame;
  std::exception_ptr failure;

  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return done; });
  }
  // The next pair's work waits only for the frame this one reads.
  void WaitRead() {
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return read || done; });
  }
  void Read(std::shared_ptr<const Image> image, std::string error) {
    std::lock_guard<std::mutex> lock(mutex);
    second = std::move(image);
    read_error = std::move(error);
    read = true;
    finished.notify_all();
  }
};

FootageBlender::FootageBlender(LayerBlend mode, int64_t count, int width, int height, Rational rate,
                               ReadFrame read, int threads, size_t motion_budget)
    : mode_(mode),
      count_(count),
      width_(width),
      height_(height),
      rate_(rate),
      read_(std::move(read)),
      threads_(threads),
      motion_budget_(motion_budget) {}

FootageBlender::~FootageBlender() {
  // The workers' tasks read through this blender and count in it: none may
  // outlive it.
  for (const auto& ahead : ahead_) ahead->Wait();
  for (const auto& ahead : retired_) ahead->Wait();
}

void FootageBlender::AskedUntil(int64_t time, uint32_t time_scale) {
  if (time_scale > 0) last_index_ = FootagePositionAt(time, rate_, time_scale).index;
}

size_t FootageBlender::motion_cache_limit() const {
  return std::max(motion_budget_, 2 * PairMotionBytes(width_, height_));
}

std::shared_ptr<const Image> FootageBlender::ReadSource(int64_t index, std::string* error) {
  auto image = std::make_shared<Image>();
  {
    // A movie's reader keeps its place: one read at a time.
    std::lock_guard<std::mutex> lock(read_mutex_);
    if (!read_(index, image.get(), error)) return nullptr;
  }
  if (colour_) colour_->Apply(image.get(), threads_);
  if (image->width != width_ || image->height != height_) {
    *error = "source frame " + std::to_string(index) + " is " + std::to_string(image->width) + "x" +
             std::to_string(image->height) + ", the footage " + std::to_string(width_) + "x" +
             std::to_string(height_);
    return nullptr;
  }
  ++frames_read_;
  return image;
}

// Callers hold mutex_.
std::shared_ptr<const Image> FootageBlender::KeptSource(int64_t index) const {
  for (const auto& s : sources_) {
    if (s.first == index) return s.second;
  }
  return nullptr;
}

// Callers hold mutex_.
void FootageBlender::KeepSource(int64_t index, std::shared_ptr<const Image> image) {
  sources_.emplace_front(index, image);
  // The pairs estimated ahead read as many frames further.
  const size_t ahead = AheadsFit();
  const size_t kept =
      KeptFor(reached_ + static_cast<int64_t>(ahead), SOURCES_KEPT + ahead, ImageBytes(*image));
  while (sources_.size() > kept) sources_.pop_back();
}

// Callers hold mutex_.
std::shared_ptr<const Image> FootageBlender::SourceAt(int64_t index, std::string* error) {
  auto source = Find(sources_, [&](const auto& s) { return s.first == index; }).second;
  if (source) return source;
  // The worker reading it already: each frame is read once.
  if (const auto ahead = PendingAhead(index - 1); ahead && ahead->reads_second) {
    if (!TakeAhead(ahead, error)) return nullptr;
    if ((source = KeptSource(index))) return source;
  }
  source = ReadSource(index, error);
  if (source) KeepSource(index, source);
  return source;
}

std::shared_ptr<const FootageBlender::Frame> FootageBlender::MakeFrame(int64_t index,
                                                                       const Image& source,
                                                                       vhost::Depth depth,
                                                                       bool premultiplied) const {
  auto made = std::make_shared<Frame>();
  made->index = index;
  made->depth = depth;
  made->premultiplied = premultiplied;
  if (premultiplied) {
    made->pixels = PremultipliedFloat(source, width_, height_, depth, threads_);
  } else {
    made->world = vhost::World(width_, height_, depth);
    ImageToWorld(source, made->world);
  }
  return made;
}

// Callers hold mutex_.
void FootageBlender::KeepFrame(std::shared_ptr<const Frame> frame) {
  const size_t bytes = frame->premultiplied ? frame->pixels.size() * sizeof(float)
                                            : static_cast<size_t>(width_) * height_ *
                                                  vhost::PixelBytes(frame->depth);
  frames_.push_front(std::move(frame));
  const size_t kept = KeptFor(reached_, FRAMES_KEPT, bytes);
  while (frames_.size() > kept) frames_.pop_back();
}

// Callers hold mutex_.
std::shared_ptr<const FootageBlender::Frame> FootageBlender::FrameAt(int64_t index,
                                                                     vhost::Depth depth,
                                                                     bool premultiplied,
                                                                     std::string* error) {
  auto frame = Find(frames_, [&](const std::shared_ptr<const Frame>& f) {
    return f->index == index && f->depth == depth && f->premultiplied == premultiplied;
  });
  if (frame) return frame;
  const std::shared_ptr<const Image> source = SourceAt(index, error);
  if (!source) return nullptr;
  frame = MakeFrame(index, *source, depth, premultiplied);
  KeepFrame(frame);
  return frame;
}

// Callers hold mutex_.
std::shared_ptr<FootageBlender::Ahead> FootageBlender::PendingAhead(int64_t index) const {
  for (const auto& ahead : ahead_) {
    if (ahead->index == index) return ahead;
  }
  return nullptr;
}

// Callers hold mutex_.
bool FootageBlender::TakeAhead(const std::shared_ptr<Ahead>& ahead, std::string* error) {
  ahead_.remove(ahead);
  ahead->Wait();
  if (ahead->failure) std::rethrow_exception(ahead->failure);
  if (!ahead->motion) {
    *error = ahead->read_error;
    return false;
  }
  ++motions_taken_ahead_;
  if (ahead->second && !KeptSource(ahead->index + 1)) KeepSource(ahead->index + 1, ahead->second);
  motions_.emplace_front(ahead->index, ahead->motion);
  TrimMotions();
  if (ahead->bend) {
    bends_.emplace_front(ahead->index - 1, ahead->bend);
    while (bends_.size() > BENDS_KEPT) bends_.pop_back();
  }
  for (const auto& f : {ahead->frame, ahead->next_frame}) {
    if (f && !KeptFrame(f->index, f->depth)) KeepFrame(f);
  }
  if (ahead->grain_parted && !KeptGrain(ahead->index, ahead->depth)) {
    KeepGrain(ahead->index, ahead->depth, ahead->grain);
  }
  return true;
}

// Callers hold mutex_.
std::shared_ptr<const PairMotion> FootageBlender::KeptMotion(int64_t index) {
  return Find(motions_, [&](const auto& m) { return m.first == index; }).second;
}

// Callers hold mutex_.
std::shared_ptr<const PairMotion> FootageBlender::MotionAt(int64_t index, std::string* error) {
  auto motion = KeptMotion(index);
  if (motion) return motion;
  if (const auto ahead = PendingAhead(index)) {
    if (!TakeAhead(ahead, error)) return nullptr;
    return KeptMotion(index);
  }
  const std::shared_ptr<const Image> a = SourceAt(index, error);
  const std::shared_ptr<const Image> b = a ? SourceAt(index + 1, error) : nullptr;
  if (!b) return nullptr;
  motion = std::make_shared<const PairMotion>(EstimateMotion(*a, *b, threads_));
  ++motions_estimated_;
  motions_.emplace_front(index, motion);
  TrimMotions();
  return motion;
}

// Callers hold mutex_.
bool FootageBlender::EstimatePairs(const std::vector<int64_t>& wanted, std::string* error) {
  std::vector<int64_t> missing;
  for (const int64_t index : wanted) {
    if (index < 0 || index + 1 >= count_ || PendingAhead(index)) continue;
    if (KeptMotion(index)) continue;
    missing.push_back(index);
  }
  if (missing.size() < 2) return true;  // MotionAt estimates a single one as well
  std::vector<std::shared_ptr<const Image>> sources;
  for (const int64_t index : missing) {
    for (const int64_t i : {index, index + 1}) {
      auto source = SourceAt(i, error);
      if (!source) return false;
      sources.push_back(std::move(source));
    }
  }
  // Each estimate keeps a thread or two busy: side by side they fill the
  // pool where one after another would leave it waiting.
  std::vector<PairMotion> made(missing.size());
  ForEachRowBand(static_cast<int>(missing.size()), threads_, [&](int i0, int i1) {
    for (int i = i0; i < i1; ++i) {
      made[static_cast<size_t>(i)] = EstimateMotion(
          *sources[static_cast<size_t>(i) * 2], *sources[static_cast<size_t>(i) * 2 + 1], threads_);
    }
  });
  for (size_t i = 0; i < missing.size(); ++i) {
    motions_.emplace_front(missing[i], std::make_shared<const PairMotion>(std::move(made[i])));
    ++motions_estimated_;
  }
  TrimMotions();
  return true;
}

// Callers hold mutex_.
void FootageBlender::TrimMotions() {
  // The pairs estimated ahead take their room before they are done.
  size_t bytes = ahead_.size() * PairMotionBytes(width_, height_);
  for (const auto& m : motions_) bytes += m.second->bytes();
  while (motions_.size() > 1 && bytes > motion_cache_limit()) {
    bytes -= motions_.back().second->bytes();
    motions_.pop_back();
  }
}

bool FootageBlender::BendsFit() const {
  return motion_cache_limit() >= BEND_PAIRS * PairMotionBytes(width_, height_);
}

// Callers hold mutex_.
bool FootageBlender::BendAt(int64_t index, std::shared_ptr<const std::vector<float>>* bend,
                            std::string* error) {
  // Three pairs and the one the next frame starts are what a bend needs kept:
  // with less room they would be estimated over and over.
  bend->reset();
  if (!BendsFit()) return true;
  const auto kept = [&] {
    *bend = Find(bends_, [&](const auto& b) { return b.first == index; }).second;
    return *bend != nullptr;
  };
  if (kept()) return true;
  if (!EstimatePairs({index - 1, index, index + 1}, error)) return false;
  const std::shared_ptr<const PairMotion> motion = MotionAt(index, error);
  if (!motion) return false;
  std::shared_ptr<const PairMotion> before, after;
  if (index > 0 && !(before = MotionAt(index - 1, error))) return false;
  if (index + 2 < count_ && !(after = MotionAt(index + 1, error))) return false;
  // Taking the pair after from the worker brings this bend with it.
  if (kept()) return true;
  *bend = std::make_shared<const std::vector<float>>(
      PathBend(before.get(), *motion, after.get(), threads_));
  bends_.emplace_front(index, *bend);
  while (bends_.size() > BENDS_KEPT) bends_.pop_back();
  return true;
}

// Callers hold mutex_.
std::shared_ptr<const std::vector<float>> FootageBlender::SettledAt(int64_t index,
                                                                    const std::vector<float>& a,
                                                                    const std::vector<float>& b,
                                                                    Depth depth,
                                                                    const PairMotion& motion) {
  const Settled found = Find(settled_, [&](const Settled& s) {
    return s.index == index && s.depth == depth && s.settled;
  });
  if (found.settled) return found.settled;
  auto made = std::make_shared<const std::vector<float>>(PairSettled(a, b, motion, threads_));
  settled_.push_front(Settled{index, depth, made});
  while (settled_.size() > BENDS_KEPT) settled_.pop_back();
  return made;
}

// Callers hold mutex_.
bool FootageBlender::GrainAt(const Frame& frame, std::shared_ptr<const FrameGrain>* grain,
                             std::string* error) {
  grain->reset();
  // The pairs either side are a bend's: with less room than a bend needs
  // they would be estimated over and over.
  const int64_t index = frame.index;
  if (!BendsFit() || count_ < 2) return true;
  const auto kept = [&] {
    const Grain* found = KeptGrain(index, frame.depth);
    if (found) *grain = found->grain;
    return found != nullptr;
  };
  if (kept()) return true;
  std::shared_ptr<const PairMotion> into, from;
  if (index > 0 && !(into = MotionAt(index - 1, error))) return false;
  if (index + 1 < count_ && !(from = MotionAt(index, error))) return false;
  // Taking the pair from the worker brings the grain it parted.
  if (kept()) return true;
  // Where no pair around shows grain, the frame has none: its neighbours
  // need not be converted for the check.
  FrameGrain parted;
  if (MayShowGrain(into.get(), from.get())) {
    std::shared_ptr<const Frame> before, after;
    if (into && !(before = FrameAt(index - 1, frame.depth, true, error))) return false;
    if (from && !(after = FrameAt(index + 1, frame.depth, true, error))) return false;
    parted = PartGrain(frame.pixels, before ? &before->pixels : nullptr, into.get(),
                       after ? &after->pixels : nullptr, from.get(), threads_);
  }
  if (!parted.empty()) *grain = std::make_shared<const FrameGrain>(std::move(parted));
  KeepGrain(index, frame.depth, *grain);
  return true;
}

// What the blend moves of a premultiplied frame: its picture where its
// grain is parted, else the frame itself.
const std::vector<float>& FootageBlender::Picture(const Frame& frame, const FrameGrain* grain) {
  return grain ? grain->picture : frame.pixels;
}

// Callers hold mutex_.
const FootageBlender::Grain* FootageBlender::KeptGrain(int64_t index, Depth depth) const {
  for (const Grain& g : grains_) {
    if (g.index == index && g.depth == depth) return &g;
  }
  return nullptr;
}

// Callers hold mutex_.
void FootageBlender::KeepGrain(int64_t index, Depth depth,
                               std::shared_ptr<const FrameGrain> grain) {
  grains_.push_front(Grain{index, depth, std::move(grain)});
  while (grains_.size() > GRAINS_KEPT) grains_.pop_back();
}

// Callers hold mutex_.
std::shared_ptr<const FootageBlender::Frame> FootageBlender::KeptFrame(int64_t index,
                                                                       Depth depth) const {
  for (const auto& f : frames_) {
    if (f->index == index && f->depth == depth && f->premultiplied) return f;
  }
  return nullptr;
}

size_t FootageBlender::AheadsFit() const {
  if (mode_ != LayerBlend::kMotion || vhost::SharedPool().workers() == 0 || !BendsFit()) return 0;
  // A second pair ahead where the cache holds one more: an estimate takes
  // longer than a frame's samples when the flow is hard.
  const size_t room = motion_cache_limit() / std::max<size_t>(1, PairMotionBytes(width_, height_));
  return std::min<size_t>(MAX_AHEAD, room - BEND_PAIRS + 1);
}

// Callers hold mutex_.
void FootageBlender::EstimateAhead(int64_t index, vhost::Depth depth) {
  const size_t fit = AheadsFit();
  // Work ahead that a render skipping frames, or going backwards, will not
  // ask for gives its room to what it will: it is let finish unwaited for.
  const int64_t from = index - 3, to = index + static_cast<int64_t>(fit);
  for (auto it = ahead_.begin(); it != ahead_.end();) {
    if ((*it)->index >= from && (*it)->index < to) {
      ++it;
      continue;
    }
    retired_.push_back(*it);
    it = ahead_.erase(it);
  }
  retired_.remove_if([](const std::shared_ptr<Ahead>& a) {
    std::lock_guard<std::mutex> lock(a->mutex);
    return a->done;
  });
  for (int64_t k = index; ahead_.size() < fit && k < to; ++k) {
    if (!PendingAhead(k)) StartAhead(k, depth);
  }
}

// Callers hold mutex_.
void FootageBlender::StartAhead(int64_t index, vhost::Depth depth) {
  // Past the last request's pair and the one its bend reads, nothing is
  // asked for: an estimate there would only hold up the end.
  if (index < 0 || index + 1 >= count_ || index - 1 > last_index_) return;
  if (KeptMotion(index)) return;
  // Its first frame is kept, or the pair before on its way reads it, or it
  // is read here. A frame that cannot be read fails the request that needs
  // it, not this.
  std::shared_ptr<const Image> a = KeptSource(index);
  std::shared_ptr<Ahead> feeder = a ? nullptr : PendingAhead(index - 1);
  if (feeder && !feeder->reads_second) feeder = nullptr;
  if (!a && !feeder) {
    std::string unused;
    if (!(a = SourceAt(index, &unused))) return;
  }
  std::shared_ptr<const Image> b = KeptSource(index + 1);
  // The bend of the pair before reads the pair before that, and this one;
  // the pair before may itself be on its way.
  std::shared_ptr<const PairMotion> before, previous;
  if (index >= 2) before = KeptMotion(index - 2);
  previous = KeptMotion(index - 1);
  const std::shared_ptr<Ahead> previous_ahead = previous ? nullptr : PendingAhead(index - 1);
  const bool bend = (previous || previous_ahead) && (index == 1 || before) &&
                    !Find(bends_, [&](const auto& x) { return x.first == index - 1; }).second;
  const std::shared_ptr<const Frame> kept_frame = KeptFrame(index, depth);
  const bool frame = !kept_frame;
  // The grain of frame `index` reads the frame before it, kept or made by
  // the work ahead of the pair before, and that pair's motion.
  const std::shared_ptr<const Frame> kept_before =
      index > 0 ? KeptFrame(index - 1, depth) : nullptr;
  auto ahead = std::make_shared<Ahead>();
  ahead->index = index;
  ahead->depth = depth;
  ahead->reads_second = !b;
  ahead_.push_back(ahead);
  TrimMotions();
  try {
    vhost::SharedPool().Post([this, ahead, feeder, a = std::move(a), b = std::move(b),
                              before = bend ? before : nullptr, previous, previous_ahead, bend,
                              kept_frame, kept_before, depth, frame] {
      std::exception_ptr failure;
      try {
        // Tasks start in the order they were posted: one posted before is
        // running or done, and never waits for this one.
        std::shared_ptr<const Image> first = a;
        std::string why;
        if (feeder) {
          feeder->WaitRead();
          std::lock_guard<std::mutex> lock(feeder->mutex);
          if (!(first = feeder->second)) {
            why = feeder->read_error.empty()
                      ? "source frame " + std::to_string(ahead->index) + " could not be read"
                      : feeder->read_error;
          }
        }
        std::shared_ptr<const Image> second = first ? b : nullptr;
        if (first && !second) {
          second = ReadSource(ahead->index + 1, &why);
          ahead->Read(second, why);
        } else {
          ahead->Read(nullptr, why);
        }
        // A frame that cannot be read fails the request that needs the pair.
        if (second) {
          ahead->motion =
              std::make_shared<const PairMotion>(EstimateMotion(*first, *second, threads_));
          ++motions_estimated_;
          std::shared_ptr<const PairMotion> motion_before = previous;
          std::shared_ptr<const Frame> frame_before = kept_before;
          if (previous_ahead) {
            previous_ahead->Wait();
            motion_before = previous_ahead->motion;
            if (!frame_before && previous_ahead->depth == depth) {
              frame_before = previous_ahead->frame;
            }
          }
          // The pair before made this frame for its grain: once is enough.
          if (frame) {
            std::shared_ptr<const Frame> made =
                previous_ahead ? previous_ahead->next_frame : nullptr;
            if (!made || made->index != ahead->index || made->depth != depth) {
              made = MakeFrame(ahead->index, *first, depth, true);
            }
            ahead->frame = std::move(made);
          }
          if (bend && motion_before) {
            ahead->bend = std::make_shared<const std::vector<float>>(
                PathBend(before.get(), *motion_before, ahead->motion.get(), threads_));
          }
          PartGrainAhead(*ahead, ahead->frame ? *ahead->frame : *kept_frame, frame_before,
                         motion_before, *second, depth);
        }
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(ahead->mutex);
      ahead->failure = failure;
      ahead->done = true;
      ahead->finished.notify_all();
    });
  } catch (...) {
    // Never started: nothing may wait for it.
    ahead_.remove(ahead);
    throw;
  }
}

// On a worker, without mutex_.
void FootageBlender::PartGrainAhead(Ahead& ahead, const Frame& here,
                                    const std::shared_ptr<const Frame>& before,
                                    const std::shared_ptr<const PairMotion>& into,
                                    const Image& second, Depth depth) const {
  // Without the frame before (or the pair into it) where there is one, the
  // request that needs the grain parts it.
  if (ahead.index > 0 && (!before || !into)) return;
  if (MayShowGrain(into.get(), ahead.motion.get())) {
    ahead.next_frame = MakeFrame(ahead.index + 1, second, depth, true);
    FrameGrain parted = PartGrain(here.pixels, before ? &before->pixels : nullptr, into.get(),
                                  &ahead.next_frame->pixels, ahead.motion.get(), threads_);
    if (!parted.empty()) ahead.grain = std::make_shared<const FrameGrain>(std::move(parted));
  }
  ahead.grain_parted = true;
}

bool FootageBlender::Shows(int64_t time, uint32_t time_scale) const {
  if (time_scale == 0) return false;
  const int64_t index = FootagePositionAt(time, rate_, time_scale).index;
  return index >= 0 && index < count_;
}

bool FootageBlender::Render(int64_t time, uint32_t time_scale, vhost::World& into, int ox, int oy,
                            std::string* error) {
  if (time_scale == 0) {
    *error = "a request without a time scale";
    return false;
  }
  FootagePosition at = FootagePositionAt(time, rate_, time_scale);
  // Outside the footage, as outside a layer's in and out points, nothing;
  // held, the end frame itself, which mix and motion then blend with itself.
  if (at.index < 0 || at.index >= count_) {
    if (!hold_ || count_ <= 0) return true;
    at = FootagePosition{at.index < 0 ? 0 : count_ - 1, 0, 1};
  }
  const Depth depth = into.depth();
  // On a whole frame, at the last one, or without blending: the frame itself.
  if (mode_ == LayerBlend::kNone || at.num == 0 || at.index + 1 >= count_) {
    std::shared_ptr<const Image> source;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      source = SourceAt(at.index, error);
    }
    if (!source) return false;
    ImageToWorld(*source, into, -ox, -oy);
    return true;
  }
  if (mode_ == LayerBlend::kMix) {
    std::shared_ptr<const Frame> a, b;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      a = FrameAt(at.index, depth, false, error);
      b = a ? FrameAt(at.index + 1, depth, false, error) : nullptr;
    }
    if (!b) return false;
    MixWorlds(a->world, b->world, at.num, at.den, into, ox, oy, threads_);
    return true;
  }
  std::shared_ptr<const PairMotion> motion;
  std::shared_ptr<const std::vector<float>> bend, settled;
  std::shared_ptr<const Frame> a, b;
  std::shared_ptr<const FrameGrain> grain_a, grain_b;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The bend first: where it is not kept yet, it estimates this pair and
    // the ones it reads side by side (a render's first frame needs all three).
    motion = BendAt(at.index, &bend, error) ? MotionAt(at.index, error) : nullptr;
    a = motion ? FrameAt(at.index, depth, true, error) : nullptr;
    b = a ? FrameAt(at.index + 1, depth, true, error) : nullptr;
    if (b && !(GrainAt(*a, &grain_a, error) && GrainAt(*b, &grain_b, error))) b = nullptr;
    // The next frame's shutter reaches the pair after; its bend reads the
    // one after that.
    if (b) {
      settled = SettledAt(at.index, Picture(*a, grain_a.get()), Picture(*b, grain_b.get()), depth,
                          *motion);
      EstimateAhead(at.index + 2, depth);
    }
  }
  if (!b) return false;
  const double t = static_cast<double>(at.num) / static_cast<double>(at.den);
  MotionBlend(Picture(*a, grain_a.get()), Picture(*b, grain_b.get()), *motion, *settled, t, into,
              ox, oy, threads_, bend.get(), grain_a ? &grain_a->grain : nullptr,
              grain_b ? &grain_b->grain : nullptr);
  return true;
}

}  // namespace vcli
