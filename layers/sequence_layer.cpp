/*
 * Finds and checks the files of a numbered sequence, then plays them as a layer. ScanSequence
 * turns a folder listing into paths and headers, and SequenceLayer owns the result and maps host
 * time to an index into them. The first request fixes the bounds and depth for which files are
 * decoded ahead; matching requests borrow or copy those worlds, while others go through a cache of
 * one file. Colour, channel plan and last time must be set before that first request, because the
 * decoding threads read the members without a lock. The remaining functions word the warnings
 * about gaps and uncovered frames.
 */
#include "layers/sequence_layer.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "media/frame_list.h"
#include "media/parallel.h"
#include "media/text.h"

namespace vcli {
namespace {

bool SameRect(const PF_LRect& a, const PF_LRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Copies the pixels `from` and `into` share, each placed by its origin.
void CopyShared(const vhost::World& from, vhost::World& into) {
  const PF_EffectWorld& f = *from.get();
  const PF_EffectWorld& t = *into.get();
  // Origins of both worlds are in the same coordinates, so the overlap runs from the larger start
  // to the smaller end: columns 0 to 100 and 50 to 150 share 50 to 100. Pixels of `into` outside
  // the overlap keep what they held.
  const int32_t left = std::max(f.origin_x, t.origin_x);
  const int32_t right = std::min(f.origin_x + f.width, t.origin_x + t.width);
  const int32_t top = std::max(f.origin_y, t.origin_y);
  const int32_t bottom = std::min(f.origin_y + f.height, t.origin_y + t.height);
  if (left >= right || top >= bottom) return;
  // The pixel size of `from` serves both worlds, so they must have the same depth.
  const size_t px = vhost::PixelBytes(from.depth());
  for (int32_t y = top; y < bottom; ++y) {
    std::memcpy(into.row_bytes(y - t.origin_y) + static_cast<size_t>(left - t.origin_x) * px,
                from.row_bytes(y - f.origin_y) + static_cast<size_t>(left - f.origin_x) * px,
                static_cast<size_t>(right - left) * px);
  }
}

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

// The names in the folder of `pattern`, as paths the pattern can match.
bool ListFolder(const FramePattern& pattern, std::vector<std::string>* names, std::string* error) {
  namespace fs = std::filesystem;
  const std::string& prefix = pattern.prefix();
  // The folder part keeps its slash, so that listed names have the form the pattern matches:
  // prefix "src/s_" gives names such as "src/s_0001.png". Without a slash the current folder is
  // listed, but the names stay bare, not "./s_0001.png".
  const size_t slash = prefix.rfind('/');
  const std::string dir_text = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
  const fs::path dir = dir_text.empty() ? fs::path(".") : fs::path(dir_text);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    *error = "the folder " + dir.string() + " does not exist";
    return false;
  }
  // The error_code forms report a failure instead of throwing. A failed step also ends the loop,
  // so `ec` has to be looked at again afterwards to tell a broken listing from a finished one.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names->push_back(dir_text + it->path().filename().string());
  }
  if (ec) {
    *error = "cannot list " + dir.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// The files of `pattern` by number, which must run without a gap unless
// `gap` fills it, over the whole of the pattern's own range when it names one.
bool FindSequenceFiles(const FramePattern& pattern, SequenceGap gap, Sequence* s,
                       std::string* error) {
  std::vector<std::string> names;
  if (!ListFolder(pattern, &names, error)) return false;
  // Ordered by number, so the first and last entries are the lowest and highest files whatever
  // order the folder lists them in.
  std::map<int64_t, std::string> found;
  for (const std::string& candidate : names) {
    int64_t n = 0;
    if (pattern.Match(candidate, &n) && pattern.Covers(n)) found[n] = candidate;
  }
  if (found.empty()) {
    *error = "no files match " + pattern.text();
    const std::string similar = SimilarPattern(pattern, names);
    if (!similar.empty()) *error += " (the folder holds " + similar + ")";
    return false;
  }
  // With a range in the pattern, files absent at either end count as missing too. Without one the
  // run goes from the lowest to the highest file found, and a gap can only lie between files.
  s->first_number = pattern.has_range() ? pattern.range_first() : found.begin()->first;
  const int64_t last = pattern.has_range() ? pattern.range_last() : found.rbegin()->first;
  for (int64_t expected = s->first_number; expected <= last; ++expected) {
    const auto it = found.find(expected);
    if (it != found.end()) {
      s->paths.push_back(it->second);
      continue;
    }
    if (gap == SequenceGap::kError) {
      *error = "the sequence has a gap: " + pattern.Format(expected) +
               " is missing (files run from " + found.begin()->second + " to " +
               found.rbegin()->second + "; --layer-gap hold or transparent renders it)";
      return false;
    }
    // Recorded for held numbers as well, since SequenceGapWarning reads this list after the scan.
    s->missing.push_back(expected);
    // Before the first file there is nothing to hold.
    const bool hold = gap == SequenceGap::kHold && !s->paths.empty() && !s->paths.back().empty();
    // Each number gets an entry, so that an index into `paths` is the number less first_number. In
    // a run of gaps the last entry is itself a held copy: with 4 present and 5 and 6 missing, both
    // take the path of 4. An empty path marks a transparent frame.
    s->paths.push_back(hold ? s->paths.back() : std::string());
  }
  return true;
}

bool SameFrame(const ImageHeader& a, const std::string& a_path, const ImageHeader& b,
               const std::string& b_path, std::string* error) {
  // Size is compared before position, so files that differ in both are reported by their sizes.
  if (a.full_width != b.full_width || a.full_height != b.full_height) {
    *error = "the sequence mixes sizes: " + a_path + " is " +
             SizeText(a.full_width, a.full_height) + ", " + b_path + " is " +
             SizeText(b.full_width, b.full_height);
    return false;
  }
  if (a.full_x != b.full_x || a.full_y != b.full_y) {
    *error = "the sequence mixes display windows: " + a_path + "'s starts at " +
             PointText(a.full_x, a.full_y) + ", " + b_path + "'s at " +
             PointText(b.full_x, b.full_y);
    return false;
  }
  return true;
}

// Every file's header: an image within `max_pixels` with the first one's
// frame. A gap left empty takes the first file's. The headers are read on
// `threads` threads, a file's open being most of a one-frame render of a long
// sequence; the fault told is the first by number, as on one thread.
bool ReadSequenceHeaders(int64_t max_pixels, int threads, Sequence* s, std::string* error) {
  const size_t n = s->paths.size();
  // Both vectors get their full length before the threads start. Each thread then writes only to
  // the elements of its own files, and nothing is reallocated under another.
  s->headers.assign(n, ImageHeader());
  std::vector<std::string> faults(n);
  // File indices stand in for rows here: a band is the run from i0 up to but not including i1.
  ForEachRowBand(static_cast<int>(n), threads, [&](int i0, int i1) {
    for (auto i = static_cast<size_t>(i0); i < static_cast<size_t>(i1); ++i) {
      const std::string& path = s->paths[i];
      if (!path.empty() && ReadImageHeader(path, &s->headers[i], &faults[i])) {
        // The result can be ignored, because a fault is recognised by its text: an empty string
        // means the file passed.
        CheckImageSize(path, s->headers[i], max_pixels, &faults[i]);
      }
    }
  });
  const size_t none = n;
  size_t first = none;
  // Back on one thread, faults and frames are checked together in file order. A file 3 with
  // another frame is therefore reported before an unreadable file 7.
  for (size_t i = 0; i < n; ++i) {
    if (!faults[i].empty()) {
      *error = faults[i];
      return false;
    }
    if (s->paths[i].empty()) continue;
    // The first real file sets the shared frame that later ones are compared with; `none` equals
    // n, which is no valid index.
    if (first == none) {
      first = i;
      s->width = s->headers[i].full_width;
      s->height = s->headers[i].full_height;
    } else if (!SameFrame(s->headers[i], s->paths[i], s->headers[first], s->paths[first], error)) {
      return false;
    }
  }
  // A separate pass, since gaps at the start come before any header is known. Decode takes the
  // pixel type of a transparent frame from this header.
  for (size_t i = 0; i < n; ++i) {
    if (s->paths[i].empty() && first != none) s->headers[i] = s->headers[first];
  }
  return true;
}

}  // namespace

// Grows the frame to the union with each file's stored rectangle, so the result is never smaller
// than the frame: a frame 0 to 100 with pixels stored from -10 to 90 gives -10 to 100. Empty
// entries are skipped, as their headers are only copies.
PixelRect StoredAndFrame(const Sequence& sequence) {
  PixelRect r{0, 0, sequence.width, sequence.height};
  for (size_t i = 0; i < sequence.headers.size(); ++i) {
    if (sequence.paths[i].empty()) continue;
    const PixelRect& d = sequence.headers[i].data;
    r = {std::min(r.left, d.left), std::min(r.top, d.top), std::max(r.right, d.right),
         std::max(r.bottom, d.bottom)};
  }
  return r;
}

bool ScanSequence(const FramePattern& pattern, int64_t max_pixels, Sequence* sequence,
                  std::string* error, SequenceGap gap, int threads) {
  // Built in a local, so a failed scan leaves the caller's sequence as it was. The files must be
  // found first, since the header pass works through their paths.
  Sequence s;
  s.pattern = pattern;
  if (!FindSequenceFiles(pattern, gap, &s, error) ||
      !ReadSequenceHeaders(max_pixels, threads, &s, error)) {
    return false;
  }
  *sequence = std::move(s);
  return true;
}

// Relies on the members being declared with sequence_ ahead of left_ and top_: the offsets read
// the size from the member, the parameter having been moved from by then.
SequenceLayer::SequenceLayer(Sequence sequence, Rational rate, SequencePlacement placement,
                             int threads)
    : sequence_(std::move(sequence)),
      rate_(rate),
      placement_(placement),
      left_(placement.placed ? placement.left : CentredOffset(placement.width, sequence_.width)),
      top_(placement.placed ? placement.top : CentredOffset(placement.height, sequence_.height)),
      threads_(threads) {}

// With a time scale of 25000, frames of 1000 units and a start at frame 10, t = 12000 lies 2000
// units in, which at 25 files a second is index 2. The result is not clamped, so callers must test
// it against the file count before using it.
int64_t SequenceLayer::FileIndexAt(int64_t t, uint32_t time_scale) const {
  return SourceFrameAt(t - placement_.start_frame * placement_.frame_duration, rate_, time_scale);
}

bool SequenceLayer::FramesCovered(uint32_t time_scale, int64_t* first, int64_t* last) const {
  // File k shows from (k / rate) s after the start: the last frame that shows
  // one starts before count / rate s, at ceil(count x den x scale / (num x
  // duration)) - 1 frames after the first.
  const int64_t count = static_cast<int64_t>(sequence_.paths.size());
  // The outputs are left as the caller set them.
  if (count == 0) return false;
  // In 128 bits: the file count times a rate's denominator times the scale
  // may pass 2^63; the frame count is then held at a value no render takes.
  const __int128 num = static_cast<__int128>(count) * rate_.den * time_scale;
  // Adding den - 1 rounds the division up. Ten files at 24 a second in frames of 1000 units at
  // scale 30000 give 300000 / 24000 = 12.5, so 13 frames: frame 12 still falls in file 9, while
  // frame 13 would need file 10. The rate and frame duration must be positive.
  const __int128 den = static_cast<__int128>(rate_.num) * placement_.frame_duration;
  const __int128 frames = std::min<__int128>((num + den - 1) / den, int64_t{1} << 40);
  *first = placement_.start_frame;
  *last = placement_.start_frame + static_cast<int64_t>(frames) - 1;
  return true;
}

// The composition's rectangle moved into picture coordinates by subtracting the offset. A picture
// 160 wide in a composition of 100 has left_ = -30, so columns 30 to 130 show. Around a smaller
// picture the rectangle reaches past the frame, which lets in pixels stored outside it.
PixelRect SequenceLayer::Shown() const {
  return PixelRect{-left_, -top_, placement_.width - left_, placement_.height - top_};
}

// Also runs on the decoding threads, so it may use only members that stay unchanged during the
// render. On success `sets` has one image per set of the plan, or just the picture without a plan;
// callers index it by set number.
bool SequenceLayer::Decode(int64_t index, std::vector<Image>* sets, std::string* error) const {
  const size_t i = static_cast<size_t>(index);
  const size_t count = plan_ ? plan_->sets.size() : 1;
  if (sequence_.paths[i].empty()) {  // a gap left transparent: no pixels
    sets->assign(count, Image());
    for (Image& image : *sets) image.type = sequence_.headers[i].type;
    return true;
  }
  // Of the picture, only what lies inside the composition.
  const PixelRect shown = Shown();
  if (plan_) {
    if (!ReadChannelSets(sequence_.paths[i], sequence_.headers[i], &shown, *plan_, sets, error)) {
      return false;
    }
  } else {
    sets->resize(1);
    if (!ReadImagePixels(sequence_.paths[i], sequence_.headers[i], &shown, &sets->front(), error)) {
      return false;
    }
  }
  // On the decoder's thread: the decoders convert their frames side by side.
  for (size_t k = 0; colour_ && k < sets->size(); ++k) {
    // Sets that the plan does not mark as converted keep the values read from the file.
    if (!plan_ || plan_->sets[k].converted) colour_->Apply(&(*sets)[k], 1);
  }
  return true;
}

bool SequenceLayer::ReadHeld(int64_t t, uint32_t time_scale, std::vector<Image>* held,
                             std::string* error) const {
  // Cleared first, because having nothing to hold is a success with an empty list: no plan, no
  // held channels, a time outside the sequence or a transparent gap.
  held->clear();
  const int64_t index = FileIndexAt(t, time_scale);
  if (!plan_ || plan_->held.empty() || index < 0 ||
      index >= static_cast<int64_t>(sequence_.paths.size()) ||
      sequence_.paths[static_cast<size_t>(index)].empty()) {
    return true;
  }
  const size_t i = static_cast<size_t>(index);
  const PixelRect shown = Shown();
  // Reads the file on the calling thread, apart from the decode-ahead and the cache.
  if (!ReadHeldChannels(sequence_.paths[i], sequence_.headers[i], &shown, *plan_, held, error)) {
    return false;
  }
  // The images arrive in picture coordinates; adding the frame's offset places them in the
  // composition.
  for (Image& image : *held) {
    image.left += left_;
    image.top += top_;
  }
  return true;
}

// The caller must hold mutex_. The first call builds the decode-ahead for its own bounds and
// depth, and these stay fixed for the life of the layer.
DecodeAhead* SequenceLayer::FramesFor(const PF_LRect& b, vhost::Depth depth, uint32_t time_scale) {
  if (frames_) return SameRect(b, frames_rect_) && depth == frames_depth_ ? frames_.get() : nullptr;
  frames_rect_ = b;
  frames_depth_ = depth;
  // Each file straight into worlds of the request's bounds, exactly as a
  // sample's own world would be filled.
  auto decode = [this, b, depth](int64_t index, DecodeAhead::Frame* frame) {
    // Called later on other threads, hence `b` and `depth` are captured by value: a reference to
    // the request's rectangle would not outlive this call.
    std::vector<Image> sets;
    if (!Decode(index, &sets, &frame->error)) return false;
    for (size_t k = 0; k < sets.size(); ++k) {
      vhost::World world(b.right - b.left, b.bottom - b.top, depth, b.left, b.top);
      // The image's place in the composition less the world's origin gives its column and row in
      // the world: left_ 10, image left -4 and b.left 2 give column 4.
      ImageToWorld(sets[k], world, static_cast<int>(left_ + sets[k].left - b.left),
                   static_cast<int>(top_ + sets[k].top - b.top));
      // The picture is kept apart from the other sets, so set k lies at sets[k - 1]. Borrow and
      // Render subtract one for this reason.
      if (k == 0) {
        frame->world = std::move(world);
      } else {
        frame->sets.push_back(std::move(world));
      }
    }
    return true;
  };
  const int decoders = DecodersFor(threads_);
  const uint64_t sets = plan_ ? plan_->sets.size() : 1;
  // The last argument is the memory one decoded file takes, over all its sets: two sets of
  // 1920x1080 at 8 bytes a pixel are 33177600 bytes. It is multiplied in 64 bits, as large frames
  // could pass 32.
  const DecodeWindow window =
      WindowFor(placement_.files_reached, decoders,
                sets * static_cast<uint64_t>(b.right - b.left) *
                    static_cast<uint64_t>(b.bottom - b.top) * vhost::PixelBytes(depth));
  frames_ = std::make_unique<DecodeAhead>(static_cast<int64_t>(sequence_.paths.size()),
                                          DecodeAhead::DecodeFrame(decode), decoders, window.ahead,
                                          window.behind);
  // The limit becomes a file index only here, because the time scale is first known from a
  // request.
  if (last_time_ >= 0) frames_->AheadUpTo(FileIndexAt(last_time_, time_scale));
  return frames_.get();
}

PF_LRect SequenceLayer::Bounds(const vhost::SampleRequest& request) {
  // A frame placed in a composition of its overscan shows all of it.
  const PixelRect extent =
      placement_.placed ? PixelRect{0, 0, placement_.width, placement_.height}
                        : PixelRect{left_, top_, left_ + sequence_.width, top_ + sequence_.height};
  // Both cases are then cut to the request. The centred frame may itself reach outside the
  // composition, with a negative left or top.
  return RequestedPart(extent, request);
}

// Null means that there is no world to lend: the time is outside the sequence, the bounds or depth
// differ from the first request's, or the file failed to decode.
vhost::World* SequenceLayer::Borrow(const vhost::SampleRequest& request) {
  const int64_t index = FileIndexAt(request.what_time, request.time_scale);
  if (index < 0 || index >= static_cast<int64_t>(sequence_.paths.size())) return nullptr;
  // Stays locked while Get runs, so the decoding function must never take this mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  DecodeAhead* frames = FramesFor(Bounds(request), request.depth, request.time_scale);
  if (!frames) return nullptr;
  std::shared_ptr<const DecodeAhead::Frame> frame = frames->Get(index);
  if (!frame->ok()) return nullptr;  // Render reports it
  // The effect only reads what it checks out; the strict host proves it.
  auto* world = const_cast<vhost::World*>(shown_ == 0 ? &frame->world : &frame->sets[shown_ - 1]);
  // The entry shares ownership of the frame, which keeps the world's address valid while it is
  // out, even if the decode-ahead drops the file. Two samples showing one file get the same world,
  // and its count is 2.
  auto& entry = lent_[world];
  entry.first = std::move(frame);
  ++entry.second;
  ++lent_count_;
  return world;
}

void SequenceLayer::GiveBack(const vhost::SampleRequest&, vhost::World* world) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = lent_.find(world);
  // The layer's share of the frame is released when the last borrower returns it. A world that is
  // not in the table is ignored.
  if (it != lent_.end() && --it->second.second == 0) lent_.erase(it);
}

bool SequenceLayer::Render(const vhost::SampleRequest& request, vhost::World& into) {
  const int64_t index = FileIndexAt(request.what_time, request.time_scale);
  // Outside the sequence `into` is left untouched, and this counts as success.
  if (index < 0 || index >= static_cast<int64_t>(sequence_.paths.size())) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The same frames as Borrow uses, but copied into the caller's world. FramesFor only returns
    // them for an equal depth, as CopyShared needs.
    if (DecodeAhead* frames = FramesFor(Bounds(request), request.depth, request.time_scale)) {
      const std::shared_ptr<const DecodeAhead::Frame> frame = frames->Get(index);
      if (!frame->ok()) {
        // The decoding thread leaves its message in the frame; copying it here makes failed()
        // report it.
        error_ = frame->error;
        return false;
      }
      CopyShared(shown_ == 0 ? frame->world : frame->sets[shown_ - 1], into);
      return true;
    }
  }
  // The cache holds whole decoded sets in picture coordinates, so requests with other bounds or
  // another set reuse it while the file is the same.
  if (index != cached_index_) {
    std::vector<Image> sets;
    if (!Decode(index, &sets, &error_)) return false;
    // Replaced only after a successful decode, so that index and images always belong together.
    cached_ = std::move(sets);
    cached_index_ = index;
  }
  const Image& shown = cached_[static_cast<size_t>(shown_)];
  ImageToWorld(shown, into, left_ + shown.left - into.get()->origin_x,
               top_ + shown.top - into.get()->origin_y);
  return true;
}

std::string SequenceGapWarning(const Sequence& s, SequenceGap gap) {
  if (s.missing.empty()) return "";
  const size_t n = s.missing.size();
  std::string text = s.pattern.Format(s.missing.front()) +
                     (n == 1 ? " is" : " and " + std::to_string(n - 1) + " more are") +
                     " missing (number" + (n == 1 ? " " : "s ") + FrameListText(s.missing) + "); ";
  if (gap == SequenceGap::kTransparent)
    return text + (n == 1 ? "it is" : "they are") + " transparent";
  // Held from the file before, except where none comes before.
  const size_t first = static_cast<size_t>(s.missing.front() - s.first_number);
  // An empty path under holding means that the first missing number has no file before it.
  if (s.paths[first].empty()) {
    return text +
           "those before the first file are transparent, the others show the file before them";
  }
  // A held entry already carries the path of the file it repeats, so the text can name it
  // directly.
  return text + (n == 1 ? "it shows " + s.paths[first] + ", the file before it"
                        : "each shows the file before it");
}

std::string UncoveredFramesWarning(const SequenceLayer& layer, uint32_t time_scale, int64_t first,
                                   int64_t last) {
  int64_t covered_first = 0, covered_last = -1;
  layer.FramesCovered(time_scale, &covered_first, &covered_last);
  const Sequence& s = layer.sequence();
  return UncoveredFramesWarning(
      first, last, covered_first, covered_last, "file of " + s.pattern.text(),
      Count(static_cast<int64_t>(s.paths.size()), "file", "files") + " from " + s.paths.front());
}

std::string UncoveredFramesWarning(int64_t first, int64_t last, int64_t covered_first,
                                   int64_t covered_last, const std::string& what,
                                   const std::string& detail) {
  std::vector<std::pair<int64_t, int64_t>> gaps;
  // At most two stretches are uncovered, one on each side, both clipped to the frames asked for.
  // Frames 0-20 against a cover of 5-12 leave 0-4 and 13-20; frames 0-3 leave just 0-3.
  if (first < covered_first) gaps.emplace_back(first, std::min(last, covered_first - 1));
  if (last > covered_last) gaps.emplace_back(std::max(first, covered_last + 1), last);
  if (gaps.empty()) return "";
  // The singular needs one stretch of one frame.
  const bool one = gaps.size() == 1 && gaps[0].first == gaps[0].second;
  std::string text = one ? "frame " : "frames ";
  for (size_t i = 0; i < gaps.size(); ++i) {
    if (i > 0) text += " and ";
    text += std::to_string(gaps[i].first);
    if (gaps[i].second != gaps[i].first) text += "-" + std::to_string(gaps[i].second);
  }
  return text + (one ? " shows" : " show") + " no " + what + ", which covers " +
         FrameRange(covered_first, covered_last) + " (" + detail +
         (one ? "); it is transparent" : "); they are transparent");
}

std::string UncoveredFramesWarning(const SequenceLayer& layer, uint32_t time_scale,
                                   const std::vector<int64_t>& frames) {
  int64_t covered_first = 0, covered_last = -1;
  layer.FramesCovered(time_scale, &covered_first, &covered_last);
  const Sequence& s = layer.sequence();
  return UncoveredFramesWarning(
      frames, covered_first, covered_last, "file of " + s.pattern.text(),
      Count(static_cast<int64_t>(s.paths.size()), "file", "files") + " from " + s.paths.front());
}

std::string UncoveredFramesWarning(const std::vector<int64_t>& frames, int64_t covered_first,
                                   int64_t covered_last, const std::string& what,
                                   const std::string& detail) {
  std::vector<int64_t> uncovered;
  for (const int64_t f : frames) {
    if (f < covered_first || f > covered_last) uncovered.push_back(f);
  }
  if (uncovered.empty()) return "";
  // The list may come in any order, so the uncovered frames are sorted for the text, in a copy
  // that leaves the caller's list alone.
  std::sort(uncovered.begin(), uncovered.end());
  const bool one = uncovered.size() == 1;
  return (one ? "frame " : "frames ") + FrameListText(uncovered) + (one ? " shows" : " show") +
         " no " + what + ", which covers " + FrameRange(covered_first, covered_last) + " (" +
         detail + (one ? "); it is transparent" : "); they are transparent");
}

}  // namespace vcli
