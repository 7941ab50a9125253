// What the user sees while frames render: on a terminal one line that fits
// its width (a bar of a steady width that only fills, frames done, the
// current frame's samples, speed, time left), shortened rather than wrapped;
// off a terminal, as in a farm's log, a plain line when a frame is done, at
// most one every few seconds. With --progress json, scripts read the run's
// events from stdout, one JSON object a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vcli {

enum class ProgressStyle { kAuto, kPlain, kJson };

// Plain lines come at most this often.
constexpr int PLAIN_LINE_SECONDS = 5;

// The help of --progress: the JSON events, one example object each, parsed
// by the tests against what a run prints.
const char* ProgressJsonSchema();

// What the run says besides its files, set once from the scene.
struct Reporting {
  bool quiet = false;
  bool verbose = false;
  ProgressStyle style = ProgressStyle::kAuto;
};
void SetReporting(const Reporting& reporting);
// "velltrace: warning: ..." on stderr unless quiet, and a warning event
// (quiet or not: a script asked for it).
void Warn(const std::string& text);
// With --progress json, an event that a warning printed elsewhere was said.
void WarningEvent(const std::string& text);
// With -v, what a stage decided: "velltrace: ..." on stderr.
void Note(const std::string& text);
// With --progress json, `event` as one line of stdout, whole even when
// writers' threads emit at once.
bool EmitsEvents();
void Emit(const nlohmann::json& event);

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
// last column wraps on some terminals): the least useful parts go first. The
// bar keeps one width for a given `width` and number of frames.
std::string ProgressLine(const ProgressView& view, int width);
// The plain line of a log once `view.done` frames are done, the last of
// them in `frame_seconds`.
std::string PlainProgressLine(const ProgressView& view, double frame_seconds);

// Where a Progress writes: stderr as the run finds it, or a test's file.
struct ProgressSink {
  std::FILE* out = nullptr;  // null: stderr
  bool terminal = false;
  int width = 0;                // of the terminal; 0: asked at each draw
  std::function<double()> now;  // seconds; empty: the steady clock
};

class Progress {
 public:
  // On stderr, a bar when it is a terminal.
  Progress(int64_t frames, int32_t samples, const Reporting& reporting);
  Progress(int64_t frames, int32_t samples, const Reporting& reporting, ProgressSink sink);
  ~Progress() { Clear(); }  // so that a message after a failure starts a clean line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool interactive() const { return bar_; }
  void BeginFrame(int64_t index, int64_t frame_number);
  // Called from the host's progress callback: the current frame's passes
  // done out of `total`, all samples counted. An effect that runs several
  // passes a frame starts each from 0: the count shown only grows.
  void Pass(int32_t current, int32_t total);
  void EndFrame();
  // Clears the line (before a message or at the end).
  void Clear();
  double seconds() const;
  // Of the frame last ended, from BeginFrame to EndFrame.
  double frame_seconds() const { return frame_seconds_; }

 private:
  double Now() const;
  void Draw(bool force);

  ProgressView view_;
  ProgressSink sink_;
  bool bar_;
  bool lines_;
  double start_ = 0, last_draw_ = 0, frame_start_ = 0, frame_seconds_ = 0;
  double last_line_ = -1;  // when the last plain line was written; -1: none yet
  bool drawn_ = false;
};

}  // namespace vcli
