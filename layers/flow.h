// Motion-compensated interpolation between two source frames: dense optical
// flow both ways (OpenCV), seeded by the frame's global shift, a check of
// where the two flows agree, and both frames moved to the instant and
// blended there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/world.h"
#include "media/pixels.h"

namespace vcli {

// Threads worth starting for a pass over `pixels` pixels of light work: a
// thread costs about what a few ten thousand pixels do, so one per 64Ki.
inline int ThreadsFor(int64_t pixels, int threads) {
  const int64_t useful = pixels >> 16;
  return static_cast<int>(useful < 1 ? 1 : useful < threads ? useful : threads);
}

enum class FlowMethod { kDis, kFarneback };
// The method the blender uses: chosen by measured quality and speed.
constexpr FlowMethod DEFAULT_FLOW = FlowMethod::kDis;

struct PairMotion {
  int width = 0;
  int height = 0;
  // Per pixel of frame a, where it moves to in frame b (dx, dy); per pixel of
  // b, where it came from in a.
  std::vector<float> forward, backward;
  // Per pixel, near 1 where the two flows agree (the point is seen in both
  // frames), near 0 where it is covered or uncovered in the other frame.
  std::vector<float> forward_seen, backward_seen;
  // Per pixel, near 1 where both frames show the same around it.
  std::vector<float> still;
  // How much the frames' luminance differs along the flow where both see
  // the point, as a standard deviation: the grain of both frames, or the
  // noise of 8-bit quantising.
  float grain = 0.0f;
  // How likely the motion is a period off, 0 to 1: over a picture that
  // repeats along its motion (a fence passing) the frames fit a motion a
  // period longer or shorter as well as the one found, and the blend falls
  // back to the frames' cross-fade as far as that is.
  float aliased = 0.0f;

  size_t bytes() const;
};

// Bytes of the motion of one pair of frames of this size.
size_t PairMotionBytes(int width, int height);

// The motion between two straight-RGBA frames of one size; `threads` check
// the flows against each other (OpenCV runs the flows on its own workers).
PairMotion EstimateMotion(const Image& a, const Image& b, int threads,
                          FlowMethod method = DEFAULT_FLOW);

// Per pixel of frame a, how a point's path bends away from the straight line
// to frame b, as the pairs before and after (either may be null) see it: the
// differences of the path's tangents at a and at b from that line (dx, dy
// each), as Catmull-Rom through the four frames takes them; nothing where a
// neighbour is missing (at the footage's ends) or its flow fails its check.
std::vector<float> PathBend(const PairMotion* before, const PairMotion& motion,
                            const PairMotion* after, int threads);

// Per pixel of a pair of frames (premultiplied float RGBA) and its motion,
// what their blend reads alike at every instant: how still the picture holds
// there and around it, 0 to 1, or -1 where neither frame has alpha.
std::vector<float> PairSettled(const std::vector<float>& a, const std::vector<float>& b,
                               const PairMotion& motion, int threads);

// A frame's grain parted from its picture (premultiplied float RGBA of the
// motion's size each): the picture is the mean of the frame and the frames
// either side of it, moved onto it along the pairs' flows where those hold;
// the grain what the frame shows beyond it, brought back to the depth of the
// frame's own (the mean keeps part of it). Differences too large to be grain
// are the flow's failures and stay in the picture. Empty where the frame
// shows no grain to speak of.
struct FrameGrain {
  std::vector<float> picture, grain;
  bool empty() const { return grain.empty(); }
};

// Whether either frame of the pair may show grain that PartGrain would part;
// and whether the frame between pairs `into` and `from` (either may be null)
// may.
bool MayShowGrain(const PairMotion& motion);
bool MayShowGrain(const PairMotion* into, const PairMotion* from);

// The grain of `frame`, from the frame before it with pair motion `into`
// (before to frame) and the frame after it with `from` (frame to after);
// either neighbour may be missing (at the footage's ends), not both.
FrameGrain PartGrain(const std::vector<float>& frame, const std::vector<float>* before,
                     const PairMotion* into, const std::vector<float>* after,
                     const PairMotion* from, int threads);

// Fills `out` with the frames a and b (premultiplied float RGBA of the
// motion's size) moved to fraction t of the way from a to b, 0 < t < 1, and
// blended: a weighs 1 - t and b weighs t, less where the point is hidden in
// the other frame (where the flows both ways disagree). Where neither frame
// has alpha it leaves nothing; where both frames are alike here and around,
// or the flow's two ends are far apart, it tends to the frames' cross-fade.
// Out pixel (x, y) is frame pixel (x + dx, y + dy). `settled` is the pair's
// PairSettled. With `bend` (PathBend's) points follow their curved paths;
// without, straight lines. With a frame's grain (PartGrain's; a or b is then
// its picture) the grain is laid over the blend where it is, unmoved, as
// footage carries it: the nearer frame's alone within a quarter of the way
// from either end, fading from one to the other between.
void MotionBlend(const std::vector<float>& a, const std::vector<float>& b, const PairMotion& motion,
                 const std::vector<float>& settled, double t, vhost::World& out, int dx, int dy,
                 int threads, const std::vector<float>* bend = nullptr,
                 const std::vector<float>* grain_a = nullptr,
                 const std::vector<float>* grain_b = nullptr);

// Whether MotionBlend uses the processor's AVX2 where it has it (the
// default); off, the baseline instructions, for tests that both agree.
void AllowWideBlend(bool allow);

}  // namespace vcli
