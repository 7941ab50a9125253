// An image sequence played as footage: the numbered files, found and
// checked before the render, each decoded once ahead of need.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "layers/decode_ahead.h"
#include "layers/placement.h"
#include "media/colour.h"
#include "media/fps.h"
#include "media/image_read.h"
#include "media/pattern.h"
#include "media/pixels.h"

namespace vcli {

// What a missing number in a sequence does: fail the scan, show the file
// before it again, or show nothing (as before or after the sequence).
enum class SequenceGap { kError, kHold, kTransparent };

// A numbered sequence of image files, whose pictures share one frame (EXR's
// display window); the pixels each file stores may differ.
struct Sequence {
  FramePattern pattern;
  int64_t first_number = 0;
  // first_number, first_number + 1, ...: a missing number holds the file
  // before it, or is empty (transparent); the first files' headers stand in
  // for an empty one's.
  std::vector<std::string> paths;
  std::vector<ImageHeader> headers;  // of each file, as scanned
  std::vector<int64_t> missing;      // the numbers without a file
  int width = 0;                     // the shared frame
  int height = 0;
};

// Every pixel any file of `sequence` stores and its frame, in the frame's
// coordinates.
PixelRect StoredAndFrame(const Sequence& sequence);

// Finds the files of `pattern`, checks that the numbers have no gaps (or
// fills them as `gap` says), and reads every file's header, on `threads`
// threads: each must be an image within `max_pixels` with the first one's
// frame. False with a message.
bool ScanSequence(const FramePattern& pattern, int64_t max_pixels, Sequence* sequence,
                  std::string* error, SequenceGap gap = SequenceGap::kError, int threads = 1);
// The warning for a sequence whose gaps were filled, or empty without any:
// "src/s_0005.png and 2 more are missing (numbers 5, 9-10); each shows
// src/s_0004.png, the file before it".
std::string SequenceGapWarning(const Sequence& sequence, SequenceGap gap);

// Where a sequence plays in the composition.
struct SequencePlacement {
  int width = 0;  // the composition
  int height = 0;
  // Where the frame lies in the composition: centred, or at (left, top).
  bool placed = false;
  int64_t left = 0;
  int64_t top = 0;
  int64_t start_frame = 0;        // the composition frame that shows the first file
  int32_t frame_duration = 1000;  // of a composition frame, in host time units
  // Source frames that the requests of a composition frame and the next one
  // show (SourceFramesReached): the decoded ones kept; 0, the fewest.
  int64_t files_reached = 0;
};

// Footage without frame blending, centred in the composition on whole pixels:
// at time t the layer shows the file floor((t - start) x rate / time_scale),
// counted from the first file, and is transparent before and after the
// sequence. Only the part of a picture the composition shows is decoded.
class SequenceLayer : public vhost::LayerSource {
 public:
  // `threads`: how many the render runs on, of which a few decode ahead.
  SequenceLayer(Sequence sequence, Rational rate, SequencePlacement placement, int threads = 1);

  // Each file into the working space as it is decoded; before the render.
  void SetColour(std::shared_ptr<const ColourConversion> colour) { colour_ = std::move(colour); }

  // Carries the channel sets of `plan` beside the picture: each file is
  // decoded into all of them at once. Before the render.
  void CarryChannels(std::shared_ptr<const ChannelPlan> plan) { plan_ = std::move(plan); }
  const ChannelPlan* channels() const { return plan_.get(); }
  // The set of the plan the samples show from the next render on; 0, the
  // picture.
  void ShowSet(int set) { shown_ = set; }
  // The plan's held channels as the file shown at host time t holds them,
  // placed in the composition; none outside the sequence. False with a
  // message.
  bool ReadHeld(int64_t t, uint32_t time_scale, std::vector<Image>* held, std::string* error) const;

  PF_LRect Bounds(const vhost::SampleRequest& request) override;
  bool Render(const vhost::SampleRequest& request, vhost::World& into) override;
  // Each file is decoded once, ahead of need, into a world that every sample
  // showing it is lent.
  vhost::World* Borrow(const vhost::SampleRequest& request) override;
  void GiveBack(const vhost::SampleRequest& request, vhost::World* world) override;
  // Samples handed a decoded file's own world so far.
  int64_t lent() const { return lent_count_; }
  // No sample asks past host time `t`: no file after the one it shows is
  // decoded ahead. Before the first request.
  void AskedUntil(int64_t t) { last_time_ = t; }
  // Files decoded for the samples so far (after the render, for tests).
  int64_t decodes() const { return frames_ ? frames_->decodes() : 0; }

  // The file shown at host time t (units of 1/time_scale s), counted from
  // the first; outside 0 to count - 1 none is.
  int64_t FileIndexAt(int64_t t, uint32_t time_scale) const;
  // The composition frames whose own instant shows a file: first to last.
  // False when there are none.
  bool FramesCovered(uint32_t time_scale, int64_t* first, int64_t* last) const;

  // A file that could not be read while rendering (it changed meanwhile).
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  const Sequence& sequence() const { return sequence_; }

 private:
  // The file's picture, and the plan's other sets after it.
  bool Decode(int64_t index, std::vector<Image>* sets, std::string* error) const;
  // What of the picture the composition shows, in the picture's coordinates.
  PixelRect Shown() const;
  // The decoded files for requests whose bounds are `b`, made at the first
  // request; null for other bounds or depths, which decode on their own.
  DecodeAhead* FramesFor(const PF_LRect& b, vhost::Depth depth, uint32_t time_scale);

  Sequence sequence_;
  Rational rate_;
  SequencePlacement placement_;
  int64_t left_ = 0, top_ = 0;  // where the frame lies in the composition
  int64_t cached_index_ = -1;
  std::vector<Image> cached_;
  std::shared_ptr<const ChannelPlan> plan_;
  int shown_ = 0;
  std::string error_;
  int threads_;
  int64_t last_time_ = -1;  // the latest instant asked for; negative: not known
  std::shared_ptr<const ColourConversion> colour_;
  std::mutex mutex_;  // guards what follows
  std::unique_ptr<DecodeAhead> frames_;
  PF_LRect frames_rect_{};
  vhost::Depth frames_depth_ = vhost::Depth::k8;
  // Worlds lent and not given back yet, with how many times each is out.
  std::map<const vhost::World*, std::pair<std::shared_ptr<const DecodeAhead::Frame>, int>> lent_;
  int64_t lent_count_ = 0;
};

// The warning for frames first to last that no file of `layer` covers, or
// empty when every frame shows one.
std::string UncoveredFramesWarning(const SequenceLayer& layer, uint32_t time_scale, int64_t first,
                                   int64_t last);
// The same for the frames of a list, in any order, that no file covers.
std::string UncoveredFramesWarning(const SequenceLayer& layer, uint32_t time_scale,
                                   const std::vector<int64_t>& frames);
std::string UncoveredFramesWarning(const std::vector<int64_t>& frames, int64_t covered_first,
                                   int64_t covered_last, const std::string& what,
                                   const std::string& detail);
// The same for any footage that covers composition frames covered_first to
// covered_last: "frames 9-11 show no <what>, which covers frames 0-8
// (<detail>); they are transparent".
std::string UncoveredFramesWarning(int64_t first, int64_t last, int64_t covered_first,
                                   int64_t covered_last, const std::string& what,
                                   const std::string& detail);

}  // namespace vcli
