/*
 * Supplies the pixels of layers in a composition. AnimatedLayer draws an image or a test card
 * under position, rotation and scale tracks, averaged over the instants of the shutter.
 * ScanSequence checks a folder of numbered files and yields the Sequence that a SequenceLayer
 * shows at its own rate. In both layers Bounds gives the rectangle to fill and Render fills a
 * world placed there by its origin. SequenceLayer can also lend a decoded world through Borrow
 * until GiveBack; its frame store and loans are used under mutex_.
 */
#include "layers/layers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "layers/test_card.h"
#include "media/image_read.h"
#include "media/parallel.h"
#include "media/text.h"

namespace vcli {
namespace {

constexpr double PI = 3.14159265358979323846;

// The part of `extent` that the request asks for: the host renders no more of
// the layer than that, and the effect clips what the output lacks.
PF_LRect Requested(const PixelRect& extent, const vhost::SampleRequest& request) {
  PixelRect r = extent;
  const PF_LRect& want = request.request.rect;
  // A request rectangle without area sets no limit, so the whole extent is kept.
  if (want.left < want.right && want.top < want.bottom) {
    r.left = std::max<int64_t>(r.left, want.left);
    r.top = std::max<int64_t>(r.top, want.top);
    r.right = std::min<int64_t>(r.right, want.right);
    r.bottom = std::min<int64_t>(r.bottom, want.bottom);
  }
  // A request that misses the extent leaves the edges crossed: extent 0 to 100 against 200 to 300
  // gives left 200 and right 100. Zeros keep the width and height from going negative.
  if (r.empty()) return PF_LRect{0, 0, 0, 0};
  return PF_LRect{static_cast<int32_t>(r.left), static_cast<int32_t>(r.top),
                  static_cast<int32_t>(r.right), static_cast<int32_t>(r.bottom)};
}

// A track with no keys counts as constant, just like one with a single key.
bool Constant(const Track& track) {
  return !track.animated();
}

// Where the centre of a picture lies when it is centred in the composition on
// whole pixels.
Track CentredPosition(int width, int height, int frame_width, int frame_height) {
  // Adding half the picture's size to a whole offset keeps its edges on whole pixels. A picture
  // 1281 wide in 1920 gets offset 319 and centre 959.5; PlainCopyAt takes 640.5 off again and
  // finds the whole number 319.
  auto centre = [](int composition, int picture) {
    return static_cast<double>(CentredOffset(composition, picture)) + picture / 2.0;
  };
  return Track(centre(width, frame_width), centre(height, frame_height));
}

// Rows drawn at a time: the scratch of a sample stays a few rows per thread,
// however large the layer.
constexpr int BAND_ROWS = 16;

// Decoded files kept before the latest one asked for: the samples of one
// frame may go back that far among files of a faster sequence.
constexpr int FILES_BEHIND = 2;

bool SameRect(const PF_LRect& a, const PF_LRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Copies the pixels `from` and `into` share, each placed by its origin.
void CopyShared(const vhost::World& from, vhost::World& into) {
  const PF_EffectWorld& f = *from.get();
  const PF_EffectWorld& t = *into.get();
  const int32_t left = std::max(f.origin_x, t.origin_x);
  const int32_t right = std::min(f.origin_x + f.width, t.origin_x + t.width);
  const int32_t top = std::max(f.origin_y, t.origin_y);
  const int32_t bottom = std::min(f.origin_y + f.height, t.origin_y + t.height);
  // Without overlap `into` is left as it is. The test also has to come before the copy, where a
  // negative width would turn into a huge size_t.
  if (left >= right || top >= bottom) return;
  // One pixel size serves both sides, so the two worlds must have the same depth.
  const size_t px = vhost::PixelBytes(from.depth());
  for (int32_t y = top; y < bottom; ++y) {
    std::memcpy(into.row_bytes(y - t.origin_y) + static_cast<size_t>(left - t.origin_x) * px,
                from.row_bytes(y - f.origin_y) + static_cast<size_t>(left - f.origin_x) * px,
                static_cast<size_t>(right - left) * px);
  }
}

}  // namespace

// Returns at least one instant, which AnimatedLayer::Render relies on when it divides by the count
// and reads the first. Without blur that is what_time itself, and the phase is ignored.
std::vector<double> LayerInstants(int32_t what_time, int32_t time_step, const HostBlur& blur) {
  const double span = static_cast<double>(time_step) * blur.shutter_fraction;
  if (!blur.on || time_step == 0 || span == 0.0 || blur.samples < 1) {
    return {static_cast<double>(what_time)};
  }
  const double start = what_time + static_cast<double>(time_step) * blur.phase_fraction;
  std::vector<double> times;
  times.reserve(static_cast<size_t>(blur.samples));
  // Each instant is the middle of one of `samples` equal slices of the open shutter. With
  // what_time 100, time_step 100, fraction 0.5, phase -0.25 and 2 samples, start is 75 and span
  // 50, giving 87.5 and 112.5.
  for (int k = 0; k < blur.samples; ++k) times.push_back(start + span * (k + 0.5) / blur.samples);
  return times;
}

// ---- AnimatedLayer ----------------------------------------------------------

AnimatedLayer::AnimatedLayer(int width, int height, const HostBlur& blur, int threads)
    : width_(width), height_(height), blur_(blur), threads_(threads) {}

AnimatedLayer::AnimatedLayer(int width, int height, LayerImage image, ImageTransform transform,
                             const HostBlur& blur, int threads)
    : width_(width),
      height_(height),
      blur_(blur),
      threads_(threads),
      has_image_(true),
      image_(std::move(image)),
      transform_(std::move(transform)) {
  // A track without keys reads as 0, which would put the picture's centre on the composition's top
  // left corner. The frame size comes from image_, because the parameter has been moved from by
  // now.
  if (transform_.position.keys().empty()) {
    transform_.position = CentredPosition(width, height, image_.frame_width, image_.frame_height);
  }
}

PF_LRect AnimatedLayer::Bounds(const vhost::SampleRequest& request) {
  return Requested(PixelRect{0, 0, width_, height_}, request);
}

// Tells whether the transform at this time is nothing but a shift by whole pixels, and if so where
// the frame's top left corner lands. The outputs are set only on true.
bool AnimatedLayer::PlainCopyAt(double seconds, int64_t* dx, int64_t* dy) const {
  // Whole turns count as no turn, so 360 or -720 degrees can still be copied.
  const double turn = std::fmod(transform_.rotation.At(seconds), 360.0);
  if (turn != 0.0 || transform_.scale.At(seconds) != 100.0) return false;
  const double left = transform_.position.At(seconds, 0) - image_.frame_width / 2.0;
  const double top = transform_.position.At(seconds, 1) - image_.frame_height / 2.0;
  // Depends on the picture's size as well as its position: a picture 101 wide centred at 50 has
  // its left edge at -0.5 and must go through the filter.
  if (left != std::floor(left) || top != std::floor(top)) return false;
  if (std::fabs(left) > 1e9 || std::fabs(top) > 1e9) return false;
  *dx = static_cast<int64_t>(left);
  *dy = static_cast<int64_t>(top);
  return true;
}

// Adds one instant's share of the picture to `band`, whose first row is composition row y0 and
// whose rows are width_ pixels wide. It adds and never clears, so the caller must zero the band
// before the first instant. The sums are premultiplied.
void AnimatedLayer::DrawRows(double seconds, float weight, int y0, int y1, float* band) const {
  if (!has_image_) {
    DrawTestCard(seconds, width_, height_, weight, y0, y1, band);
    return;
  }
  const double cx = transform_.position.At(seconds, 0);
  const double cy = transform_.position.At(seconds, 1);
  const double angle = transform_.rotation.At(seconds) * PI / 180;
  const double s = transform_.scale.At(seconds) / 100;
  // The scale is divided by below, so one near zero draws nothing; written this way the test
  // catches NaN as well. A negative scale passes and acts as half a turn.
  if (!(std::fabs(s) > 1e-9)) return;
  const double c = std::cos(angle) / s, sn = std::sin(angle) / s;
  const int iw = image_.frame_width, ih = image_.frame_height;
  // Half the diagonal is the farthest a corner can lie from the centre at any angle, and 2 pixels
  // are added for the filter. A 300 x 400 picture at 50 percent reaches 250 * 0.5 + 2 = 127
  // pixels.
  const double reach = std::hypot(iw, ih) / 2 * std::fabs(s) + 2;
  // Four sample points per pixel, no two sharing a column or a row, which smooths near-vertical
  // and near-horizontal edges better than a square 2 x 2 grid.
  static const float sub[4][2] = {
      {0.375f, 0.125f}, {0.875f, 0.375f}, {0.625f, 0.875f}, {0.125f, 0.625f}};
  const float k = weight / 4;
  // Frame coordinates to the kept pixels, premultiplied as the filter needs
  // them, straight from the image's own samples; outside them it is clear.
  const Image& kept = image_.pixels;
  auto texel = [&](int64_t x, int64_t y, float p[4]) {
    x -= kept.left;
    y -= kept.top;
    if (x < 0 || y < 0 || x >= kept.width || y >= kept.height) {
      p[0] = p[1] = p[2] = p[3] = 0.0f;
      return;
    }
    const size_t i = (static_cast<size_t>(y) * kept.width + static_cast<size_t>(x)) * 4;
    switch (kept.type) {
      case SampleType::kU8:
        for (int c = 0; c < 4; ++c) p[c] = static_cast<float>(kept.u8[i + c]) / 255.0f;
        break;
      case SampleType::kU16:
        for (int c = 0; c < 4; ++c) p[c] = static_cast<float>(kept.u16[i + c]) / 65535.0f;
        break;
      case SampleType::kF32:
      default:
        for (int c = 0; c < 4; ++c) p[c] = kept.f32[i + c];
        break;
    }
    for (int c = 0; c < 3; ++c) p[c] *= p[3];
  };
  // Rows and columns are limited to the square around the centre that the picture can reach, so a
  // small picture costs little in a large composition.
  for (int y = std::max(y0, static_cast<int>(cy - reach)); y < y1 && y < cy + reach; ++y) {
    for (int x = std::max(0, static_cast<int>(cx - reach)); x < width_ && x < cx + reach; ++x) {
      float sum[4] = {0, 0, 0, 0};
      for (const auto& o : sub) {
        const double dx = static_cast<float>(x) + o[0] - cx;
        const double dy = static_cast<float>(y) + o[1] - cy;
        // Back into the image: undo the turn and the scale, then bilinear.
        const double u = dx * c + dy * sn + iw / 2.0 - 0.5;
        // The last 0.5 puts whole numbers on pixel centres. Unturned at full size, a 100 wide
        // picture centred at 50 maps composition x 10.5 to -39.5 + 50 - 0.5 = 10, exactly pixel
        // 10.
        const double v = -dx * sn + dy * c + ih / 2.0 - 0.5;
        const int u0 = static_cast<int>(std::floor(u)), v0 = static_cast<int>(std::floor(v));
        // Index -1 and the last index are let through: there the picture's edge blends with clear
        // neighbours, which gives it a soft border instead of steps.
        if (u0 < -1 || v0 < -1 || u0 >= iw || v0 >= ih) continue;
        const float fu = static_cast<float>(u - u0), fv = static_cast<float>(v - v0);
        float p00[4], p10[4], p01[4], p11[4];
        texel(u0, v0, p00);
        texel(u0 + 1, v0, p10);
        texel(u0, v0 + 1, p01);
        texel(u0 + 1, v0 + 1, p11);
        for (int ch = 0; ch < 4; ++ch) {
          const float top = p00[ch] * (1 - fu) + p10[ch] * fu;
          const float bottom = p01[ch] * (1 - fu) + p11[ch] * fu;
          sum[ch] += top * (1 - fv) + bottom * fv;
        }
      }
      float* d = &band[(static_cast<size_t>(y - y0) * width_ + x) * 4];
      for (int ch = 0; ch < 4; ++ch) d[ch] += sum[ch] * k;
    }
  }
}

// Compares each track with its value at the first instant, exactly and in both components. Only
// the sampled instants count, and a turn from 0 to 360 degrees is taken as motion. `instants` must
// not be empty.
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
  // Instants are in request time units and the tracks in seconds; a scale of zero is read as 1 to
  // avoid dividing by it.
  const double scale = request.time_scale ? static_cast<double>(request.time_scale) : 1.0;
  // An image that does not move over the shutter has no motion to blur.
  if (has_image_ && instants.size() > 1 && StillAcross(instants, scale)) instants.resize(1);
  int64_t dx = 0, dy = 0;
  if (has_image_ && instants.size() == 1 && PlainCopyAt(instants[0] / scale, &dx, &dy)) {
    // Exact: no filtering for an image at rest.
    const Image& kept = image_.pixels;
    // The frame's corner, plus the kept part's place in the frame, minus the world's origin. A
    // picture 4000 wide in 1920 has dx -1040; if its kept pixels start at 1038, they land at -2 in
    // a world with origin 0.
    ImageToWorld(kept, into, dx + kept.left - into.get()->origin_x,
                 dy + kept.top - into.get()->origin_y);
    return true;
  }
  // Equal weights that add up to 1, so a picture opaque at each instant stays opaque.
  const float weight = 1.0f / static_cast<float>(instants.size());
  const int ox = into.get()->origin_x, oy = into.get()->origin_y;
  const int height = into.height();
  // Rounded up so that a short last band is drawn too: 100 rows make 7 bands, the last with 4
  // rows.
  const int bands = (height + BAND_ROWS - 1) / BAND_ROWS;
  ForEachRowBand(bands, threads_, [&](int b0, int b1) {
    // Each thread keeps its scratch between calls. It is resized here because layers of different
    // widths may share a thread.
    thread_local std::vector<float> band;
    band.resize(static_cast<size_t>(BAND_ROWS) * width_ * 4);
    for (int b = b0; b < b1; ++b) {
      const int y0 = b * BAND_ROWS, y1 = std::min(height, y0 + BAND_ROWS);
      std::fill(band.begin(), band.end(), 0.0f);
      // DrawRows works in composition rows, hence the world's origin is added.
      for (double t : instants) DrawRows(t / scale, weight, y0 + oy, y1 + oy, band.data());
      for (int y = y0; y < y1; ++y) {
        for (int x = 0; x < into.width(); ++x) {
          // The band spans the full composition width while the world may be narrower. The index
          // stays inside a row because Bounds keeps the world within the composition.
          const float* p = &band[(static_cast<size_t>(y - y0) * width_ + (x + ox)) * 4];
          const float a = std::min(p[3], 1.0f);
          if (!(a > 0.0f)) continue;  // the world is transparent black already
          // The colours are divided by the summed alpha, not the capped one, so a sum rounded
          // slightly above 1 does not shift them.
          const float straight[4] = {p[0] / p[3], p[1] / p[3], p[2] / p[3], a};
          StoreFloatPixel(straight, into, x, y);
        }
      }
    }
  });
  return true;
}

// ---- Layer images ------------------------------------------------------------

int64_t CentredOffset(int64_t composition, int64_t picture) {
  // Negative when the picture is larger: 4000 in 1920 gives -1040, so it hangs over by the same
  // amount on both sides.
  return FloorDiv(composition - picture, 2);
}

namespace {

// The frame pixels that a constant transform can bring into a composition of
// this size: the composition's corners taken back into the image, with a
// margin for the filter. Null when the image moves, which may show any part.
bool VisiblePart(int width, int height, const ImageTransform& t, int frame_width, int frame_height,
                 PixelRect* part) {
  // False means that no cut can be made, while true with an empty part means that no pixel is
  // needed at all.
  if (!Constant(t.position) || !Constant(t.rotation) || !Constant(t.scale)) return false;
  const double s = (t.scale.keys().empty() ? 100.0 : t.scale.At(0)) / 100;
  if (!(std::fabs(s) > 1e-9)) {
    *part = PixelRect{};  // drawn nowhere
    return true;
  }
  const Track position = t.position.keys().empty()
                             ? CentredPosition(width, height, frame_width, frame_height)
                             : t.position;
  // With constant tracks the time does not matter, so time 0 stands for the whole composition.
  const double cx = position.At(0, 0), cy = position.At(0, 1);
  const double angle = (t.rotation.keys().empty() ? 0.0 : t.rotation.At(0)) * PI / 180;
  const double c = std::cos(angle) / s, sn = std::sin(angle) / s;
  double u_lo = 1e300, u_hi = -1e300, v_lo = 1e300, v_hi = -1e300;
  // Four corners are enough: turning and scaling keep the composition's edges straight, so the
  // extremes in the image lie at corners.
  for (const double x : {0.0, static_cast<double>(width)}) {
    for (const double y : {0.0, static_cast<double>(height)}) {
      const double dx = x - cx, dy = y - cy;
      const double u = dx * c + dy * sn + frame_width / 2.0;
      const double v = -dx * sn + dy * c + frame_height / 2.0;
      u_lo = std::min(u_lo, u), u_hi = std::max(u_hi, u);
      v_lo = std::min(v_lo, v), v_hi = std::max(v_hi, v);
    }
  }
  // Clamped to the frame first, so that no far-off position overflows.
  auto clamp = [](double v, int hi) { return std::min<double>(std::max<double>(v, -2), hi + 2); };
  // The extra 2 pixels cover the neighbours that bilinear filtering reads. A centred picture 4000
  // wide in 1920 shows 1040 to 2960 and keeps 1038 to 2962. The part may reach up to 4 pixels
  // outside the frame.
  part->left = static_cast<int64_t>(std::floor(clamp(u_lo, frame_width))) - 2;
  part->top = static_cast<int64_t>(std::floor(clamp(v_lo, frame_height))) - 2;
  part->right = static_cast<int64_t>(std::ceil(clamp(u_hi, frame_width))) + 2;
  part->bottom = static_cast<int64_t>(std::ceil(clamp(v_hi, frame_height))) + 2;
  return true;
}

}  // namespace

bool LoadLayerImage(const std::string& path, int width, int height, const ImageTransform& transform,
                    int64_t max_pixels, LayerImage* image, std::string* error) {
  ImageHeader header;
  if (!ReadImageHeader(path, &header, error) || !CheckImageSize(path, header, max_pixels, error)) {
    return false;
  }
  LayerImage out;
  out.frame_width = header.full_width;
  out.frame_height = header.full_height;
  PixelRect part;
  const bool cropped =
      VisiblePart(width, height, transform, header.full_width, header.full_height, &part);
  // A null part asks for the whole picture, as needed when the image moves.
  if (!ReadImagePixels(path, header, cropped ? &part : nullptr, &out.pixels, error)) return false;
  *image = std::move(out);
  return true;
}

// ---- Sequences --------------------------------------------------------------

namespace {

std::string SizeText(int64_t w, int64_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

std::string PointText(int64_t x, int64_t y) {
  return std::to_string(x) + "," + std::to_string(y);
}

std::string FrameRange(int64_t first, int64_t last) {
  return first == last ? "frame " + std::to_string(first)
                       : "frames " + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

// Lists the folder, keeps the names that match the pattern, requires consecutive numbers, then
// reads each header and requires one size and one display window origin. *sequence is set only
// when all of this holds.
bool ScanSequence(const FramePattern& pattern, int64_t max_pixels, Sequence* sequence,
                  std::string* error) {
  namespace fs = std::filesystem;
  const std::string& prefix = pattern.prefix();
  const size_t slash = prefix.rfind('/');
  // Keeps its slash, so that candidates are spelled just as the pattern spells them. The "." for a
  // bare pattern is used only to list the folder.
  const std::string dir_text = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
  const fs::path dir = dir_text.empty() ? fs::path(".") : fs::path(dir_text);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    *error = "the folder " + dir.string() + " does not exist";
    return false;
  }
  // Ordered by number, because a folder may be listed in any order. If two names give the same
  // number, the one listed later replaces the other.
  std::map<int64_t, std::string> found;
  // A listing error ends the loop just as the last entry does, so ec is tested afterwards to keep
  // a partial list from passing as complete.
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
  Sequence s;
  s.pattern = pattern;
  s.first_number = found.begin()->first;
  int64_t expected = s.first_number;
  for (const auto& kv : found) {
    // Files 1, 2 and 4 stop here with 3 expected, so afterwards the index in paths is the file's
    // number minus first_number.
    if (kv.first != expected) {
      *error = "the sequence has a gap: " + pattern.Format(expected) +
               " is missing (files run from " + found.begin()->second + " to " +
               found.rbegin()->second + ")";
      return false;
    }
    s.paths.push_back(kv.second);
    ++expected;
  }
  for (const std::string& path : s.paths) {
    ImageHeader header;
    if (!ReadImageHeader(path, &header, error) ||
        !CheckImageSize(path, header, max_pixels, error)) {
      return false;
    }
    // The first file sets the size that the others must match. The header is pushed only after
    // these tests, so an empty list marks the first file and headers[i] belongs to paths[i].
    if (s.headers.empty()) {
      s.width = header.full_width;
      s.height = header.full_height;
    } else if (header.full_width != s.width || header.full_height != s.height) {
      *error = "the sequence mixes sizes: " + path + " is " +
               SizeText(header.full_width, header.full_height) + ", " + s.paths.front() + " is " +
               SizeText(s.width, s.height);
      return false;
    } else if (header.full_x != s.headers[0].full_x || header.full_y != s.headers[0].full_y) {
      *error = "the sequence mixes display windows: " + path + "'s starts at " +
               PointText(header.full_x, header.full_y) + ", " + s.paths.front() + "'s at " +
               PointText(s.headers[0].full_x, s.headers[0].full_y);
      return false;
    }
    s.headers.push_back(std::move(header));
  }
  *sequence = std::move(s);
  return true;
}

// The offsets are computed from sequence_, not from the moved parameter, so sequence_ must be
// declared before left_ and top_ in the class.
SequenceLayer::SequenceLayer(Sequence sequence, Rational rate, SequencePlacement placement,
                             int threads)
    : sequence_(std::move(sequence)),
      rate_(rate),
      placement_(placement),
      left_(CentredOffset(placement.width, sequence_.width)),
      top_(CentredOffset(placement.height, sequence_.height)),
      threads_(threads) {}

// The result is not limited to the files there are: Borrow and Render check both ends before they
// use it as an index.
int64_t SequenceLayer::FileIndexAt(int64_t t, uint32_t time_scale) const {
  return SourceFrameAt(t - placement_.start_frame * placement_.frame_duration, rate_, time_scale);
}

bool SequenceLayer::FramesCovered(uint32_t time_scale, int64_t* first, int64_t* last) const {
  // File k shows from (k / rate) s after the start: the last frame that shows
  // one starts before count / rate s, at ceil(count x den x scale / (num x
  // duration)) - 1 frames after the first.
  const int64_t count = static_cast<int64_t>(sequence_.paths.size());
  // Without files the outputs keep what the caller put in them.
  if (count == 0) return false;
  // In 128 bits: the file count times a rate's denominator times the scale
  // may pass 2^63; the frame count is then held at a value no render takes.
  const __int128 num = static_cast<__int128>(count) * rate_.den * time_scale;
  const __int128 den = static_cast<__int128>(rate_.num) * placement_.frame_duration;
  // Adding den - 1 rounds up, since a file shown for part of a frame still covers it. Five files
  // at 24 a second with time_scale 30 and frame duration 1 give 150 / 24, so 7 frames.
  const __int128 frames = std::min<__int128>((num + den - 1) / den, int64_t{1} << 40);
  *first = placement_.start_frame;
  *last = placement_.start_frame + static_cast<int64_t>(frames) - 1;
  return true;
}

bool SequenceLayer::Decode(int64_t index, Image* image, std::string* error) const {
  const size_t i = static_cast<size_t>(index);
  // Of the picture, only what lies inside the composition.
  const PixelRect shown{-left_, -top_, placement_.width - left_, placement_.height - top_};
  // The rectangle is the composition seen from the picture's corner: 4000 in 1920 reads columns
  // 1040 to 2960. No margin is needed, as the pixels are copied without filtering.
  return ReadImagePixels(sequence_.paths[i], sequence_.headers[i], &shown, image, error);
}

// The first request fixes the rectangle and depth of the store. Later requests that differ get
// null and must manage without it. Call this with mutex_ held.
DecodeAhead* SequenceLayer::FramesFor(const PF_LRect& b, vhost::Depth depth) {
  if (frames_) return SameRect(b, frames_rect_) && depth == frames_depth_ ? frames_.get() : nullptr;
  frames_rect_ = b;
  frames_depth_ = depth;
  // Each file straight into a world of the request's bounds, exactly as a
  // sample's own world would be filled.
  auto decode = [this, b, depth](int64_t index, vhost::World* world, std::string* error) {
    Image image;
    if (!Decode(index, &image, error)) return false;
    *world = vhost::World(b.right - b.left, b.bottom - b.top, depth, b.left, b.top);
    ImageToWorld(image, *world, static_cast<int>(left_ + image.left - b.left),
                 static_cast<int>(top_ + image.top - b.top));
    return true;
  };
  const int decoders = DecodersFor(threads_);
  frames_ = std::make_unique<DecodeAhead>(static_cast<int64_t>(sequence_.paths.size()), decode,
                                          decoders, decoders + 2, FILES_BEHIND);
  return frames_.get();
}

// The picture may extend beyond the composition here, although Decode reads only what lies inside
// it.
PF_LRect SequenceLayer::Bounds(const vhost::SampleRequest& request) {
  return Requested(PixelRect{left_, top_, left_ + sequence_.width, top_ + sequence_.height},
                   request);
}

// Lends a decoded world without copying it. Null covers a time with no file, a rectangle or depth
// other than the store's, and a failed decode.
vhost::World* SequenceLayer::Borrow(const vhost::SampleRequest& request) {
  const int64_t index = FileIndexAt(request.what_time, request.time_scale);
  if (index < 0 || index >= static_cast<int64_t>(sequence_.paths.size())) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  DecodeAhead* frames = FramesFor(Bounds(request), request.depth);
  if (!frames) return nullptr;
  std::shared_ptr<const DecodeAhead::Frame> frame = frames->Get(index);
  if (!frame->ok()) return nullptr;  // Render reports it
  // The effect only reads what it checks out; the strict host proves it.
  auto* world = const_cast<vhost::World*>(&frame->world);
  // The loan shares ownership of the frame, so the world stays alive even if the store drops it.
  // The count covers the same world being lent several times at once.
  auto& entry = lent_[world];
  entry.first = std::move(frame);
  ++entry.second;
  // A running total of loans made; GiveBack does not lower it.
  ++lent_count_;
  return world;
}

void SequenceLayer::GiveBack(const vhost::SampleRequest&, vhost::World* world) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = lent_.find(world);
  // The last return erases the entry and with it the loan's hold on the frame. A world that was
  // not lent here is ignored.
  if (it != lent_.end() && --it->second.second == 0) lent_.erase(it);
}

bool SequenceLayer::Render(const vhost::SampleRequest& request, vhost::World& into) {
  const int64_t index = FileIndexAt(request.what_time, request.time_scale);
  // A time with no file is not an error: the world is left as it came.
  if (index < 0 || index >= static_cast<int64_t>(sequence_.paths.size())) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (DecodeAhead* frames = FramesFor(Bounds(request), request.depth)) {
      const std::shared_ptr<const DecodeAhead::Frame> frame = frames->Get(index);
      if (!frame->ok()) {
        error_ = frame->error;
        return false;
      }
      CopyShared(frame->world, into);
      return true;
    }
  }
  // Reached when the request differs from the store's rectangle or depth. The last file decoded
  // here is kept, so repeated samples of it do not read it again. The index changes only after a
  // successful decode, so it always matches cached_.
  if (index != cached_index_) {
    Image image;
    if (!Decode(index, &image, &error_)) return false;
    cached_ = std::move(image);
    cached_index_ = index;
  }
  ImageToWorld(cached_, into, left_ + cached_.left - into.get()->origin_x,
               top_ + cached_.top - into.get()->origin_y);
  return true;
}

std::string UncoveredFramesWarning(const SequenceLayer& layer, uint32_t time_scale, int64_t first,
                                   int64_t last) {
  // These starting values describe an empty range, which remains if FramesCovered finds no files.
  int64_t covered_first = 0, covered_last = -1;
  layer.FramesCovered(time_scale, &covered_first, &covered_last);
  std::vector<std::pair<int64_t, int64_t>> gaps;
  // The part of first to last before the files and the part after them. With 10 to 69 covered, a
  // render of 0 to 79 gives 0-9 and 70-79; min and max keep a gap inside the render when it misses
  // the files altogether.
  if (first < covered_first) gaps.emplace_back(first, std::min(last, covered_first - 1));
  if (last > covered_last) gaps.emplace_back(std::max(first, covered_last + 1), last);
  if (gaps.empty()) return "";
  // Singular wording only when a single frame is uncovered in total.
  const bool one = gaps.size() == 1 && gaps[0].first == gaps[0].second;
  std::string text = one ? "frame " : "frames ";
  for (size_t i = 0; i < gaps.size(); ++i) {
    if (i > 0) text += " and ";
    text += std::to_string(gaps[i].first);
    if (gaps[i].second != gaps[i].first) text += "-" + std::to_string(gaps[i].second);
  }
  const Sequence& s = layer.sequence();
  return text + (one ? " shows" : " show") + " no file of " + s.pattern.text() + ", which covers " +
         FrameRange(covered_first, covered_last) + " (" +
         Count(static_cast<int64_t>(s.paths.size()), "file", "files") + " from " + s.paths.front() +
         (one ? "); it is transparent" : "); they are transparent");
}

}  // namespace vcli
