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

std::vector<float> PremultipliedFloat(const vhost::World& world) {
  std::vector<float> f = WorldToFloat(world);
  for (size_t i = 0; i < f.size(); i += 4) {
    const float alpha = f[i + 3];
    f[i + 0] *= alpha;
    f[i + 1] *= alpha;
    f[i + 2] *= alpha;
  }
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

// A pair's motion estimated on a worker: done once the worker has it, or
// what it threw.
struct FootageBlender::Ahead {
  int64_t index = 0;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::shared_ptr<const PairMotion> motion;
  std::exception_ptr failure;

  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return done; });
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
  // The worker's task holds what it reads; it must not outlive the counter.
  if (ahead_) ahead_->Wait();
}

size_t FootageBlender::motion_cache_limit() const {
  return std::max(motion_budget_, 2 * PairMotionBytes(width_, height_));
}

// Callers hold mutex_.
std::shared_ptr<const Image> FootageBlender::SourceAt(int64_t index, std::string* error) {
  auto source = Find(sources_, [&](const auto& s) { return s.first == index; }).second;
  if (source) return source;
  auto image = std::make_shared<Image>();
  if (!read_(index, image.get(), error)) return nullptr;
  if (colour_) colour_->Apply(image.get(), threads_);
  if (image->width != width_ || image->height != height_) {
    *error = "source frame " + std::to_string(index) + " is " + std::to_string(image->width) + "x" +
             std::to_string(image->height) + ", the footage " + std::to_string(width_) + "x" +
             std::to_string(height_);
    return nullptr;
  }
  ++frames_read_;
  sources_.emplace_front(index, image);
  // The pair estimated ahead reads one frame further.
  const int ahead = AheadFits() ? 1 : 0;
  const size_t kept = KeptFor(reached_ + ahead, SOURCES_KEPT + ahead, ImageBytes(*image));
  while (sources_.size() > kept) sources_.pop_back();
  return image;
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
  auto made = std::make_shared<Frame>();
  made->index = index;
  made->depth = depth;
  made->premultiplied = premultiplied;
  made->world = vhost::World(width_, height_, depth);
  ImageToWorld(*source, made->world);
  if (premultiplied) {
    made->pixels = PremultipliedFloat(made->world);
    made->world = vhost::World();
  }
  frames_.push_front(made);
  const size_t bytes = premultiplied
                           ? made->pixels.size() * sizeof(float)
                           : static_cast<size_t>(width_) * height_ * vhost::PixelBytes(depth);
  const size_t kept = KeptFor(reached_, FRAMES_KEPT, bytes);
  while (frames_.size() > kept) frames_.pop_back();
  return made;
}

// Callers hold mutex_.
std::shared_ptr<const PairMotion> FootageBlender::MotionAt(int64_t index, std::string* error) {
  auto motion = Find(motions_, [&](const auto& m) { return m.first == index; }).second;
  if (motion) return motion;
  if (ahead_ && ahead_->index == index) {
    const std::shared_ptr<Ahead> ahead = std::move(ahead_);
    ahead->Wait();
    if (ahead->failure) std::rethrow_exception(ahead->failure);
    motion = ahead->motion;
  } else {
    const std::shared_ptr<const Image> a = SourceAt(index, error);
    const std::shared_ptr<const Image> b = a ? SourceAt(index + 1, error) : nullptr;
    if (!b) return nullptr;
    motion = std::make_shared<const PairMotion>(EstimateMotion(*a, *b, threads_));
    ++motions_estimated_;
  }
  motions_.emplace_front(index, motion);
  TrimMotions();
  return motion;
}

// Callers hold mutex_.
void FootageBlender::TrimMotions() {
  // The pair estimated ahead takes its room before it is done.
  size_t bytes = ahead_ ? PairMotionBytes(width_, height_) : 0;
  for (const auto& m : motions_) bytes += m.second->bytes();
  while (motions_.size() > 1 && bytes > motion_cache_limit()) {
    bytes -= motions_.back().second->bytes();
    motions_.pop_back();
  }
}

// Callers hold mutex_.
bool FootageBlender::BendAt(int64_t index, std::shared_ptr<const std::vector<float>>* bend,
                            std::string* error) {
  // Three pairs and the one the next frame starts are what a bend needs kept:
  // with less room they would be estimated over and over.
  bend->reset();
  if (motion_cache_limit() < BEND_PAIRS * PairMotionBytes(width_, height_)) return true;
  *bend = Find(bends_, [&](const auto& b) { return b.first == index; }).second;
  if (*bend) return true;
  const std::shared_ptr<const PairMotion> motion = MotionAt(index, error);
  if (!motion) return false;
  std::shared_ptr<const PairMotion> before, after;
  if (index > 0 && !(before = MotionAt(index - 1, error))) return false;
  if (index + 2 < count_ && !(after = MotionAt(index + 1, error))) return false;
  *bend = std::make_shared<const std::vector<float>>(
      PathBend(before.get(), *motion, after.get(), threads_));
  bends_.emplace_front(index, *bend);
  while (bends_.size() > BENDS_KEPT) bends_.pop_back();
  return true;
}

// Callers hold mutex_.
std::shared_ptr<const std::vector<float>> FootageBlender::SettledAt(int64_t index, const Frame& a,
                                                                    const Frame& b,
                                                                    const PairMotion& motion) {
  const Settled found = Find(settled_, [&](const Settled& s) {
    return s.index == index && s.depth == a.depth && s.settled;
  });
  if (found.settled) return found.settled;
  auto made =
      std::make_shared<const std::vector<float>>(PairSettled(a.pixels, b.pixels, motion, threads_));
  settled_.push_front(Settled{index, a.depth, made});
  while (settled_.size() > BENDS_KEPT) settled_.pop_back();
  return made;
}

bool FootageBlender::AheadFits() const {
  return mode_ == LayerBlend::kMotion && vhost::SharedPool().workers() > 0 &&
         motion_cache_limit() >= BEND_PAIRS * PairMotionBytes(width_, height_);
}

// Callers hold mutex_.
void FootageBlender::EstimateAhead(int64_t index) {
  if (ahead_ || index < 0 || index + 1 >= count_ || !AheadFits()) return;
  if (Find(motions_, [&](const auto& m) { return m.first == index; }).second) return;
  // A frame that cannot be read fails the request that needs it, not this.
  std::string unused;
  std::shared_ptr<const Image> a = SourceAt(index, &unused);
  std::shared_ptr<const Image> b = a ? SourceAt(index + 1, &unused) : nullptr;
  if (!b) return;
  auto ahead = std::make_shared<Ahead>();
  ahead->index = index;
  ahead_ = ahead;
  TrimMotions();
  vhost::SharedPool().Post([ahead, a = std::move(a), b = std::move(b), threads = threads_,
                            estimated = &motions_estimated_] {
    std::shared_ptr<const PairMotion> motion;
    std::exception_ptr failure;
    try {
      motion = std::make_shared<const PairMotion>(EstimateMotion(*a, *b, threads));
      ++*estimated;
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(ahead->mutex);
    ahead->motion = std::move(motion);
    ahead->failure = failure;
    ahead->done = true;
    ahead->finished.notify_all();
  });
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    motion = MotionAt(at.index, error);
    a = motion && BendAt(at.index, &bend, error) ? FrameAt(at.index, depth, true, error) : nullptr;
    b = a ? FrameAt(at.index + 1, depth, true, error) : nullptr;
    // The next frame's shutter reaches the pair after; its bend reads the
    // one after that.
    if (b) settled = SettledAt(at.index, *a, *b, *motion);
    if (b) EstimateAhead(at.index + 2);
  }
  if (!b) return false;
  const double t = static_cast<double>(at.num) / static_cast<double>(at.den);
  MotionBlend(a->pixels, b->pixels, *motion, *settled, t, into, ox, oy, threads_, bend.get());
  return true;
}

}  // namespace vcli
