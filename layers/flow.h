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

// Fills `out` with the frames a and b (premultiplied float RGBA of the
// motion's size) moved to fraction t of the way from a to b, 0 < t < 1, and
// blended: a weighs 1 - t and b weighs t, less where the point is hidden in
// the other frame (where the flows both ways disagree). Where neither frame
// has alpha it leaves nothing; where both frames are alike here and around,
// or the flow's two ends are far apart, it tends to the frames' cross-fade.
// Out pixel (x, y) is frame pixel (x + dx, y + dy). `settled` is the pair's
// PairSettled. With `bend` (PathBend's) points follow their curved paths;
// without, straight lines.
void MotionBlend(const std::vector<float>& a, const std::vector<float>& b, const PairMotion& motion,
                 const std::vector<float>& settled, double t, vhost::World& out, int dx, int dy,
                 int threads, const std::vector<float>* bend = nullptr);

// Whether MotionBlend uses the processor's AVX2 where it has it (the
// default); off, the baseline instructions, for tests that both agree.
void AllowWideBlend(bool allow);

}  // namespace vcli
