// What the user sees while frames render: on a terminal one line that fits
// its width (frames done, the current frame's samples, speed, time left),
// shortened rather than wrapped; nothing while the output is not a terminal,
// where the summary at the end says it all.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vcli {

// One moment of a render, as the line shows it.
struct ProgressView {
  int64_t frames = 0;        // in the run
  int64_t done = 0;          // frames finished
  int64_t frame_number = 0;  // the frame being rendered
  int32_t samples = 0;       // of every frame
  int32_t samples_done = 0;  // of the current frame
  double elapsed = 0;        // seconds
};
// The line for `view`, at most `width` - 1 characters (a line that fills the
// last column wraps on some terminals): the least useful parts go first.
std::string ProgressLine(const ProgressView& view, int width);

class Progress {
 public:
  Progress(int64_t frames, int32_t samples, bool quiet);
  ~Progress() { Clear(); }  // so that a message after a failure starts a clean line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool interactive() const { return bar_; }
  void BeginFrame(int64_t index, int64_t frame_number);
  // Called from the host's progress callback: the current frame's passes
  // done out of `total`, all samples counted.
  void Pass(int32_t current, int32_t total);
  void EndFrame();
  // Clears the line (before a message or at the end).
  void Clear();
  double seconds() const;

 private:
  void Draw(bool force);

  ProgressView view_;
  bool bar_;
  std::chrono::steady_clock::time_point start_, last_draw_;
  bool drawn_ = false;
};

}  // namespace vcli
