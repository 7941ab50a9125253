// Which frames of a farm render are there: a frame counts as done only when
// every file it makes (the frame, and its "_without" twin with --compare) is
// present and reads back whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/frame_list.h"
#include "media/pattern.h"

namespace vcli {

struct FrameSurvey {
  std::vector<int64_t> whole;
  std::vector<int64_t> missing;     // some file absent, none broken
  std::vector<std::string> broken;  // present but unreadable: "path: why"
  std::vector<int64_t> broken_frames;
  // Hidden temporary files of writes that never finished (a task killed
  // outright); never taken for frames.
  std::vector<std::string> leftovers;
};

// Reads every file of frames first..last of `patterns` with up to `threads`
// threads.
FrameSurvey SurveyFrames(const std::vector<FramePattern>& patterns, int64_t first, int64_t last,
                         int threads);

}  // namespace vcli
