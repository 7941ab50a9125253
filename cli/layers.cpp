/*
 * Renders a composited layer into the host's world on request, either moved by keyframes or played
 * from numbered files. For a moving layer, a request becomes one or more instants; each is drawn
 * as weighted premultiplied rows into a shared band, and the summed band is written out with
 * straight alpha. An unturned, unscaled image on whole pixels skips all that and is copied. For
 * footage, ScanSequence builds the Sequence that CheckSequenceFiles and SequenceLayer then rely on
 * for one size and consecutive paths. Both kinds of layer clip their bounds the same way and shift
 * layer coordinates by the world's origin.
 */
#include "cli/layers.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "cli/image_read.h"
#include "cli/parallel.h"
#include "cli/test_card.h"

namespace vcli {
namespace {

constexpr double PI = 3.14159265358979323846;

// The part of a layer of this size that the request asks for: the host renders
// no more of the layer than that, and the effect clips what the output lacks.
PF_LRect Requested(int width, int height, const vhost::SampleRequest& request) {
  PF_LRect r{0, 0, width, height};
  const PF_LRect& want = request.request.rect;
  // An empty or inverted request rectangle does not narrow anything, so the whole layer is
  // returned.
  if (want.left < want.right && want.top < want.bottom) {
    r.left = std::max(r.left, want.left);
    r.top = std::max(r.top, want.top);
    r.right = std::min(r.right, want.right);
    r.bottom = std::min(r.bottom, want.bottom);
  }
  // A request beside the layer would leave an inverted rectangle, such as left 300 and right 200;
  // it becomes the zero rectangle instead.
  if (r.left >= r.right || r.top >= r.bottom) return PF_LRect{0, 0, 0, 0};
  return r;
}

// Rows drawn at a time: the scratch of a sample stays a few rows per thread,
// however large the layer.
constexpr int BAND_ROWS = 16;

}  // namespace

std::vector<double> LayerInstants(int32_t what_time, int32_t time_step, const HostBlur& blur) {
  const double span = static_cast<double>(time_step) * blur.shutter_fraction;
  if (!blur.on || time_step == 0 || span == 0.0 || blur.samples < 1) {
    return {static_cast<double>(what_time)};
  }
  const double start = what_time + static_cast<double>(time_step) * blur.phase_fraction;
  std::vector<double> times;
  times.reserve(static_cast<size_t>(blur.samples));
  // The half step puts each instant in the middle of its part. With what_time 1000, time_step 100,
  // shutter 0.5, phase -0.25 and 2 samples, span is 50 and start 975, which gives 987.5 and
  // 1012.5, centred on 1000.
  for (int k = 0; k < blur.samples; ++k) times.push_back(start + span * (k + 0.5) / blur.samples);
  return times;
}

// ---- AnimatedLayer ----------------------------------------------------------

AnimatedLayer::AnimatedLayer(int width, int height, const HostBlur& blur, int threads)
    : width_(width), height_(height), blur_(blur), threads_(threads) {}

AnimatedLayer::AnimatedLayer(int width, int height, Image image, ImageTransform transform,
                             const HostBlur& blur, int threads)
    : width_(width),
      height_(height),
      blur_(blur),
      threads_(threads),
      has_image_(true),
      image_(std::move(image)),
      transform_(std::move(transform)) {
  // An image without position keys sits in the middle of the layer.
  if (transform_.position.keys().empty()) transform_.position = Track(width / 2.0, height / 2.0);
  // Passing through a 32-bit world gives float samples for DrawRows, while image_ keeps the
  // samples as read for the exact copy.
  const Image f = [&] {
    vhost::World w(image_.width, image_.height, vhost::Depth::k32);
    ImageToWorld(image_, w);
    return WorldToImage(w, SampleType::kF32);
  }();
  premultiplied_ = f.f32;
  // Filtering must work on premultiplied colour, or the colour stored in transparent pixels would
  // bleed into the edges.
  for (size_t i = 0; i < premultiplied_.size(); i += 4) {
    const float a = premultiplied_[i + 3];
    premultiplied_[i + 0] *= a;
    premultiplied_[i + 1] *= a;
    premultiplied_[i + 2] *= a;
  }
}

PF_LRect AnimatedLayer::Bounds(const vhost::SampleRequest& request) {
  return Requested(width_, height_, request);
}

// True when the image lands on whole layer pixels, with its top left corner in dx, dy. Full turns
// count as no turn. A 101 pixel wide image centred at 50.5 has its left edge at 0 and passes;
// centred at 50 it starts at -0.5 and must be filtered.
bool AnimatedLayer::PlainCopyAt(double seconds, int* dx, int* dy) const {
  const double turn = std::fmod(transform_.rotation.At(seconds), 360.0);
  if (turn != 0.0 || transform_.scale.At(seconds) != 100.0) return false;
  const double left = transform_.position.At(seconds, 0) - image_.width / 2.0;
  const double top = transform_.position.At(seconds, 1) - image_.height / 2.0;
  if (left != std::floor(left) || top != std::floor(top)) return false;
  // Keeps the casts below within the range of int.
  if (std::fabs(left) > 1e9 || std::fabs(top) > 1e9) return false;
  *dx = static_cast<int>(left);
  *dy = static_cast<int>(top);
  return true;
}

void AnimatedLayer::DrawRows(double seconds, float weight, int y0, int y1, float* band) const {
  if (!has_image_) {
    DrawTestCard(seconds, width_, height_, weight, y0, y1, band);
    return;
  }
  const double cx = transform_.position.At(seconds, 0);
  const double cy = transform_.position.At(seconds, 1);
  const double angle = transform_.rotation.At(seconds) * PI / 180;
  const double s = transform_.scale.At(seconds) / 100;
  // Leaves the band untouched for a vanishing scale, before the division by s; written negated so
  // that a NaN scale returns too.
  if (!(std::fabs(s) > 1e-9)) return;
  // Dividing by s here lets one matrix undo both the turn and the scale.
  const double c = std::cos(angle) / s, sn = std::sin(angle) / s;
  const int iw = image_.width, ih = image_.height;
  // Half the scaled diagonal reaches the corners at whatever angle; the 2 extra pixels leave room
  // for filtering and rounding.
  const double reach = std::hypot(iw, ih) / 2 * std::fabs(s) + 2;
  // Four staggered points in each pixel smooth the edges. Each carries a quarter of the weight, so
  // a fully covered pixel adds exactly one weight.
  static const float sub[4][2] = {
      {0.375f, 0.125f}, {0.875f, 0.375f}, {0.625f, 0.875f}, {0.125f, 0.625f}};
  const float k = weight / 4;
  const float* src = premultiplied_.data();
  auto texel = [&](int x, int y, int ch) -> float {
    if (x < 0 || y < 0 || x >= iw || y >= ih) return 0.0f;
    return src[(static_cast<size_t>(y) * iw + x) * 4 + ch];
  };
  {
    for (int y = std::max(y0, static_cast<int>(cy - reach)); y < y1 && y < cy + reach; ++y) {
      for (int x = std::max(0, static_cast<int>(cx - reach)); x < width_ && x < cx + reach; ++x) {
        float sum[4] = {0, 0, 0, 0};
        for (const auto& o : sub) {
          const double dx = static_cast<float>(x) + o[0] - cx,
                       dy = static_cast<float>(y) + o[1] - cy;
          // Back into the image: undo the turn and the scale, then bilinear.
          const double u = dx * c + dy * sn + iw / 2.0 - 0.5;
          // The final 0.5 moves from pixel edges to pixel centres, so whole numbers of u and v
          // fall on texels. For an unturned image 4 wide centred at 2, x 0 with offset 0.375 gives
          // u = -1.625 + 2 - 0.5 = -0.125: one eighth outside, seven eighths column 0.
          const double v = -dx * sn + dy * c + ih / 2.0 - 0.5;
          const int u0 = static_cast<int>(std::floor(u)), v0 = static_cast<int>(std::floor(v));
          // Index -1 is kept because its neighbour, column or row 0, still contributes; that is
          // how the border fades out.
          if (u0 < -1 || v0 < -1 || u0 >= iw || v0 >= ih) continue;
          const float fu = static_cast<float>(u - u0), fv = static_cast<float>(v - v0);
          for (int ch = 0; ch < 4; ++ch) {
            const float top = texel(u0, v0, ch) * (1 - fu) + texel(u0 + 1, v0, ch) * fu;
            const float bottom = texel(u0, v0 + 1, ch) * (1 - fu) + texel(u0 + 1, v0 + 1, ch) * fu;
            sum[ch] += top * (1 - fv) + bottom * fv;
          }
        }
        float* d = &band[(static_cast<size_t>(y - y0) * width_ + x) * 4];
        for (int ch = 0; ch < 4; ++ch) d[ch] += sum[ch] * k;
      }
    }
  }
}

// Compares exactly, and only at the instants that would be drawn, so movement between them that
// returns to the same place counts as still.
bool AnimatedLayer::StillAcross(const std::vector<double>& instants, double scale) const {
  const Track* tracks[] = {&transform_.position, &transform_.rotation, &transform_.scale};
  const double t0 = instants.front() / scale;
  for (double t : instants) {
    for (const Track* track : tracks) {
      for (int i = 0; i < 2; ++i) {
        if (track->At(t / scale, i) != track->At(t0, i)) return false;
      }
    }
  }
  return true;
}

bool AnimatedLayer::Render(const vhost::SampleRequest& request, vhost::World& into) {
  std::vector<double> instants = LayerInstants(request.what_time, request.time_step, blur_);
  // A time scale of 0 is taken as 1 to avoid dividing by zero.
  const double scale = request.time_scale ? static_cast<double>(request.time_scale) : 1.0;
  // An image that does not move over the shutter has no motion to blur.
  if (has_image_ && instants.size() > 1 && StillAcross(instants, scale)) instants.resize(1);
  int dx = 0, dy = 0;
  if (has_image_ && instants.size() == 1 && PlainCopyAt(instants[0] / scale, &dx, &dy)) {
    // Exact: no filtering for an image at rest.
    ImageToWorld(image_, into, dx - into.get()->origin_x, dy - into.get()->origin_y);
    return true;
  }
  // Equal weights summing to 1 make the band an average over the shutter; with 8 instants each of
  // the four points in a pixel counts 1/32.
  const float weight = 1.0f / static_cast<float>(instants.size());
  const int ox = into.get()->origin_x, oy = into.get()->origin_y;
  const int height = into.height();
  // Rounds up so that a short last band is drawn: 40 rows make 3 bands, the last of 8 rows.
  const int bands = (height + BAND_ROWS - 1) / BAND_ROWS;
  ParallelRows(bands, threads_, [&](int b0, int b1) {
    thread_local std::vector<float> band;
    band.resize(static_cast<size_t>(BAND_ROWS) * width_ * 4);
    for (int b = b0; b < b1; ++b) {
      const int y0 = b * BAND_ROWS, y1 = std::min(height, y0 + BAND_ROWS);
      // DrawRows adds to what is there, and the thread's buffer is reused from band to band, so it
      // must be cleared first.
      std::fill(band.begin(), band.end(), 0.0f);
      for (double t : instants) DrawRows(t / scale, weight, y0 + oy, y1 + oy, band.data());
      for (int y = y0; y < y1; ++y) {
        for (int x = 0; x < into.width(); ++x) {
          // The band spans the full layer width, hence x + ox; the world must therefore lie within
          // the layer's columns, as the rectangle from Bounds does.
          const float* p = &band[(static_cast<size_t>(y - y0) * width_ + (x + ox)) * 4];
          const float a = std::min(p[3], 1.0f);
          if (!(a > 0.0f)) continue;  // the world is transparent black already
          // Colour is divided by the uncapped alpha it was summed with, so capping a rounding
          // excess over 1 does not shift it.
          const float straight[4] = {p[0] / p[3], p[1] / p[3], p[2] / p[3], a};
          StoreFloatPixel(straight, into, x, y);
        }
      }
    }
  });
  return true;
}

// ---- Sequences --------------------------------------------------------------

bool ScanSequence(const FramePattern& pattern, Sequence* sequence, std::string* error) {
  namespace fs = std::filesystem;
  const std::string& prefix = pattern.prefix();
  const size_t slash = prefix.rfind('/');
  const std::string dir_text = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
  const fs::path dir = dir_text.empty() ? fs::path(".") : fs::path(dir_text);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    *error = "the folder " + dir.string() + " does not exist";
    return false;
  }
  // Ordered by number, whatever order the folder lists its files in; the gap check and the order
  // of paths depend on this.
  std::map<int64_t, std::string> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string candidate = dir_text + it->path().filename().string();
    int64_t n = 0;
    if (pattern.Match(candidate, &n)) found[n] = candidate;
  }
  if (ec) {
    *error = "cannot list " + dir.string() + ": " + ec.message();
    return false;
  }
  if (found.empty()) {
    *error = "no files match " + pattern.text();
    return false;
  }
  // Built aside and moved out at the end, so a failed scan leaves *sequence as it was.
  Sequence s;
  s.pattern = pattern;
  s.first_number = found.begin()->first;
  int64_t expected = s.first_number;
  for (const auto& kv : found) {
    // With files 5, 6 and 8, the third step expects 7, and that is the one reported missing.
    if (kv.first != expected) {
      *error = "the sequence has a gap: " + pattern.Format(expected) +
               " is missing (files run from " + found.begin()->second + " to " +
               found.rbegin()->second + ")";
      return false;
    }
    s.paths.push_back(kv.second);
    ++expected;
  }
  // Only headers are read here; the first file sets the size for the rest.
  for (const std::string& path : s.paths) {
    ImageInfo info;
    if (!ReadImageInfo(path, &info, error)) return false;
    if (s.paths.front() == path) {
      s.width = info.width;
      s.height = info.height;
    } else if (info.width != s.width || info.height != s.height) {
      *error = "the sequence mixes sizes: " + path + " is " + std::to_string(info.width) + "x" +
               std::to_string(info.height) + ", " + s.paths.front() + " is " +
               std::to_string(s.width) + "x" + std::to_string(s.height);
      return false;
    }
  }
  *sequence = std::move(s);
  return true;
}

bool CheckSequenceFiles(const Sequence& sequence, const Rational& rate, uint32_t time_scale,
                        int64_t t0, int64_t t1, std::string* error) {
  const int64_t count = static_cast<int64_t>(sequence.paths.size());
  // Clamped to existing files. For 10 files, frames -3 to 12 become 0 to 9, while 12 to 15 leave
  // first above last and nothing is read.
  const int64_t first = std::max<int64_t>(0, SourceFrameAt(t0, rate, time_scale));
  const int64_t last = std::min(count - 1, SourceFrameAt(t1, rate, time_scale));
  for (int64_t i = first; i <= last; ++i) {
    const std::string& path = sequence.paths[static_cast<size_t>(i)];
    Image image;
    if (!ReadImage(path, &image, error)) return false;
    if (image.width != sequence.width || image.height != sequence.height) {
      *error = path + " holds " + std::to_string(image.width) + "x" + std::to_string(image.height) +
               " pixels, its header " + std::to_string(sequence.width) + "x" +
               std::to_string(sequence.height);
      return false;
    }
  }
  return true;
}

SequenceLayer::SequenceLayer(Sequence sequence, Rational rate)
    : sequence_(std::move(sequence)), rate_(rate) {}

PF_LRect SequenceLayer::Bounds(const vhost::SampleRequest& request) {
  return Requested(sequence_.width, sequence_.height, request);
}

bool SequenceLayer::Render(const vhost::SampleRequest& request, vhost::World& into) {
  const int64_t index = SourceFrameAt(request.what_time, rate_, request.time_scale);
  // Outside the sequence nothing is drawn, and that is success, not failure.
  if (index < 0 || index >= static_cast<int64_t>(sequence_.paths.size())) return true;
  // Repeated requests for one source frame reuse the decoded image. The initial -1 cannot match,
  // since negative indexes have returned already.
  if (index != cached_index_) {
    std::string error;
    Image image;
    const std::string& path = sequence_.paths[static_cast<size_t>(index)];
    if (!ReadImage(path, &image, &error)) {
      error_ = error;
      return false;
    }
    if (image.width != sequence_.width || image.height != sequence_.height) {
      error_ = path + " changed size while rendering";
      return false;
    }
    // The cache changes only after both checks, so image and index stay paired when a read fails.
    cached_ = std::move(image);
    cached_index_ = index;
  }
  // The world's origin is its place in the layer: for a world starting at column 100, the image is
  // put at -100.
  ImageToWorld(cached_, into, -into.get()->origin_x, -into.get()->origin_y);
  return true;
}

}  // namespace vcli
