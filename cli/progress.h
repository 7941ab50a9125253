// What the user sees while frames render: a bar on a terminal (frames done,
// the pass progress the effect's iterate routines report, time left), or one
// summary line when the output is not a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vcli {

class Progress {
 public:
  Progress(int64_t frames, bool quiet);
  ~Progress() { Clear(); }  // so that a message after a failure starts a clean line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  bool interactive() const { return bar_; }
  void BeginFrame(int64_t index, int64_t frame_number);
  // Called from the host's progress callback: rows of the current frame's
  // passes done out of `total`.
  void Pass(int32_t current, int32_t total);
  void EndFrame();
  // Clears the bar (before a message or at the end).
  void Clear();
  double seconds() const;

 private:
  void Draw(bool force);

  int64_t frames_;
  bool quiet_;
  bool bar_;
  int64_t done_ = 0;
  int64_t frame_number_ = 0;
  int32_t pass_current_ = 0, pass_total_ = 0;
  std::chrono::steady_clock::time_point start_, last_draw_;
  bool drawn_ = false;
};

}  // namespace vcli
