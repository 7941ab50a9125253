// Which frames of a farm render are there: a frame counts as done only when
// every file it makes (the frame, and its "_without" twin with --compare) is
// present and reads back whole. A task writes down each frame it finished
// (records/FRAME.json in the farm folder: each file's size, time and
// SHA-256); a file that still matches its record is taken as whole without
// being decoded again.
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
  // Hidden temporary files of writes not finished (in progress, or of a
  // task killed outright), and the frame each stands for; never taken for
  // frames.
  std::vector<std::string> leftovers;
  std::vector<int64_t> leftover_frames;
  int64_t decoded = 0;  // frames read back, not taken from their records
};

// Reads every file of frames first..last of `patterns` with up to `threads`
// threads; with `records_dir`, a frame whose files match its record there is
// whole without reading them.
FrameSurvey SurveyFrames(const std::vector<FramePattern>& patterns, int64_t first, int64_t last,
                         int threads, const std::string& records_dir = "");
// The same of the frames `frames` (ascending, no repeats).
FrameSurvey SurveyFrames(const std::vector<FramePattern>& patterns,
                         const std::vector<int64_t>& frames, int threads,
                         const std::string& records_dir = "");

// Reads each of `frames` back with up to `threads` threads and writes the
// record of each whole one into `records_dir`, each record whole or not at
// all: how many it wrote, or -1 with a message.
int64_t WriteFrameRecords(const std::string& records_dir, const std::vector<FramePattern>& patterns,
                          const std::vector<int64_t>& frames, int threads, std::string* error);

}  // namespace vcli
