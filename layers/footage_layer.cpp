#include "layers/footage_layer.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace vcli {
namespace {

using Wide = __int128;

Wide Gcd(Wide a, Wide b) {
  while (b != 0) {
    const Wide r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// num / den in lowest terms, scaled down to a denominator a host time scale
// can carry (32 bits) when it does not fit.
void SetFraction(Wide num, Wide den, FootagePosition* p) {
  const Wide g = Gcd(num, den);
  if (g > 1) num /= g, den /= g;
  constexpr Wide kMax = std::numeric_limits<uint32_t>::max();
  if (den > kMax) {
    num = num * kMax / den;
    den = kMax;
  }
  p->num = static_cast<int64_t>(num);
  p->den = static_cast<int64_t>(den);
}

}  // namespace

FootagePosition TimedPositionAt(int64_t t, uint32_t time_scale, const FootageTimes& times) {
  // Everything in units of 1 / (time_scale x time_base.den) s: t is then
  // t x time_base.den and a timestamp s is s x unit. A timestamp rounded to
  // its unit is up to half a unit late; a frame counts from that much before
  // it, but from no more than a millisecond (a coarse unit, as AVI's of a
  // whole frame, is not rounded).
  const Wide at = static_cast<Wide>(t) * times.time_base.den;
  const Wide unit = static_cast<Wide>(times.time_base.num) * time_scale;
  const Wide twice_early =
      std::min<Wide>(unit, static_cast<Wide>(time_scale) * times.time_base.den / 500);
  auto shown = [&](int64_t start) {
    return 2 * static_cast<Wide>(start) * unit <= 2 * at + twice_early;
  };
  FootagePosition p;
  const auto& s = times.starts;
  const auto after = std::partition_point(s.begin(), s.end(), shown);
  p.index = static_cast<int64_t>(after - s.begin()) - 1;
  if (p.index < 0 || (after == s.end() && shown(times.end))) {
    p.index = p.index < 0 ? -1 : static_cast<int64_t>(s.size());
    return p;
  }
  const int64_t start = s[static_cast<size_t>(p.index)];
  const int64_t next = after == s.end() ? times.end : *after;
  SetFraction(std::max<Wide>(0, at - start * unit), (next - start) * unit, &p);
  return p;
}

FootageLayer::FootageLayer(std::unique_ptr<FootageBlender> blender, int width, int height,
                           const SequencePlacement& placement,
                           std::shared_ptr<const FootageTimes> times)
    : blender_(std::move(blender)),
      width_(width),
      height_(height),
      placement_(placement),
      times_(std::move(times)),
      left_(CentredOffset(placement.width, width)),
      top_(CentredOffset(placement.height, height)) {
  blender_->KeepFramesReached(placement.files_reached);
}

PF_LRect FootageLayer::Bounds(const vhost::SampleRequest& request) {
  // The frame where it lies, and no more of it than the request: every
  // sample world must lie inside the effect's output, which covers only the
  // requested rectangle.
  int64_t left = left_, top = top_, right = left_ + width_, bottom = top_ + height_;
  const PF_LRect& want = request.request.rect;
  if (want.left < want.right && want.top < want.bottom) {
    left = std::max<int64_t>(left, want.left);
    top = std::max<int64_t>(top, want.top);
    right = std::min<int64_t>(right, want.right);
    bottom = std::min<int64_t>(bottom, want.bottom);
  }
  if (left >= right || top >= bottom) return PF_LRect{0, 0, 0, 0};
  return PF_LRect{static_cast<int32_t>(left), static_cast<int32_t>(top),
                  static_cast<int32_t>(right), static_cast<int32_t>(bottom)};
}

bool FootageLayer::Render(const vhost::SampleRequest& request, vhost::World& into) {
  const int64_t time =
      request.what_time - placement_.start_frame * static_cast<int64_t>(placement_.frame_duration);
  const int x = static_cast<int>(into.get()->origin_x - left_);
  const int y = static_cast<int>(into.get()->origin_y - top_);
  std::string error;
  int64_t at = time;
  uint32_t scale = request.time_scale;
  if (times_ && scale > 0) {
    // Frame index and fraction as a time at 1 frame a second.
    const FootagePosition p = TimedPositionAt(time, scale, *times_);
    const bool outside = p.index < 0 || p.index >= static_cast<int64_t>(times_->starts.size());
    if (outside && !blender_->holds_ends()) return true;
    at = p.index * p.den + p.num;
    scale = static_cast<uint32_t>(p.den);
  }
  if (blender_->Render(at, scale, into, x, y, &error)) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (error_.empty()) error_ = error;
  return false;
}

bool FootageLayer::Shows(int64_t t, uint32_t time_scale) const {
  const int64_t time = t - placement_.start_frame * static_cast<int64_t>(placement_.frame_duration);
  if (!times_) return blender_->Shows(time, time_scale);
  if (time_scale == 0) return false;
  const FootagePosition p = TimedPositionAt(time, time_scale, *times_);
  return p.index >= 0 && p.index < static_cast<int64_t>(times_->starts.size());
}

void FootageLayer::AskedUntil(int64_t t, uint32_t time_scale) {
  const int64_t time = t - placement_.start_frame * static_cast<int64_t>(placement_.frame_duration);
  if (!times_) {
    blender_->AskedUntil(time, time_scale);
  } else if (time_scale > 0) {
    const FootagePosition p = TimedPositionAt(time, time_scale, *times_);
    blender_->AskedUntil(p.index * p.den + p.num, static_cast<uint32_t>(p.den));
  }
}

bool FootageLayer::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !error_.empty();
}

std::string FootageLayer::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

}  // namespace vcli
