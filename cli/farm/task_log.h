// What a task's log says: the job script begins each attempt (Slurm runs a
// task again after its node failed) with "velltrace farm: task T attempt N on
// node X", and render's JSON events (--progress json) say each frame it
// finished, in how many seconds and bytes. From those, how fast the farm
// goes, and after a time limit what would have fitted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vcli {

struct FinishedFrame {
  int64_t frame = 0;
  double seconds = 0;  // to render it
  int64_t bytes = 0;
  bool skipped = false;  // already there
};

struct TaskLog {
  int attempts = 0;                   // attempt lines in it
  std::vector<FinishedFrame> frames;  // of the last attempt
  std::string last;                   // the last attempt's last message
};

// The log at `path`; empty when there is none.
TaskLog ReadTaskLog(const std::string& path);
TaskLog ParseTaskLog(const std::string& text);

// The frames' numbers, and the mean seconds of those rendered (0: none).
std::vector<int64_t> FrameNumbers(const std::vector<FinishedFrame>& frames);
double SecondsPerFrame(const std::vector<FinishedFrame>& frames);

// "90" (minutes), "2:30:00", "1-00:00:00": a --time of at least `seconds`.
std::string SlurmTime(int64_t seconds);

// What fits `frames` frames a task at `seconds_per_frame` (measured; 0 when
// no frame finished) in a time limit of `limit_seconds` (-1: none, 0:
// unknown): the --time they need, or the --chunk the limit holds.
std::string TimeoutAdvice(int64_t frames, double seconds_per_frame, int64_t limit_seconds);

// How the frames a task left at its time limit are submitted again: in
// chunks of `chunk` frames that each fit the limit at the pace measured,
// and, where one frame a task cannot fit it (or the chunk was one frame
// already), with the longer `limit_seconds` (0: the same limit). `chunk` 0:
// nothing is retried (no limit known), `what` says why.
struct TimeoutRetry {
  int64_t chunk = 0;
  int64_t limit_seconds = 0;
  std::string what;
};
// `seconds_per_frame` as SecondsPerFrame measured it (0: no frame finished),
// `limit_seconds` the task's limit, `missing` its frames not whole, `chunk`
// how many frames it had.
TimeoutRetry RetryAfterTimeout(double seconds_per_frame, int64_t limit_seconds, int64_t missing,
                               int64_t chunk);

}  // namespace vcli
