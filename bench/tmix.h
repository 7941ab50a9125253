// The peer: ffmpeg's tmix filter averaging the same frames, raw in and raw
// out, run as its own process beside the effect.
#pragma once

#include <cstdint>
#include <string>

#include "bench/support.h"

namespace vbench {

// The ffmpeg on PATH, or empty when there is none.
std::string FindFfmpeg();
std::string FfmpegVersion(const std::string& ffmpeg);

// ffmpeg's name for the raw layout that holds a depth's pixels.
const char* RawPixelFormat(vhost::Depth depth);

// Writes `frames` distinct frames of the pool, converted to that layout.
bool WriteRawFrames(const std::string& path, SamplePool& pool, int32_t frames);

struct TmixRun {
  std::string ffmpeg;
  std::string input;  // raw frames, read in a loop
  int32_t width = 0, height = 0;
  vhost::Depth depth = vhost::Depth::k8;
  int32_t samples = 0;  // tmix window: frames averaged into each output
  int threads = 0;      // 0: ffmpeg picks its own
};

struct TmixTiming {
  double seconds_per_frame = -1.0;  // negative when ffmpeg failed
  int32_t frames_timed = 0;
};

// One ffmpeg run that produces `frames` output frames, timed in steady state:
// from ffmpeg's own progress reports, over the output frames past the first
// `skip` (the first output comes once the window is full).
TmixTiming TimeTmix(const TmixRun& run, int32_t frames, int32_t skip);

}  // namespace vbench
