/*
 * Turns a render's progress into text on the error stream and, in JSON style, into event lines on
 * stdout. The frame loop's calls update one view of counts and times; pure helpers turn that view
 * into a bar line redrawn in place or a plain log line, and a Progress uses one form or the other.
 * BeginFrame, Pass and EndFrame are meant to come in that order for each frame, since the frame's
 * time runs from the first to the last. Warnings and events read the shared reporting settings, so
 * those must be set first.
 */
#include "cli/render/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "media/text.h"

namespace vcli {
namespace {

constexpr int MAX_BAR = 30;
constexpr int MIN_BAR = 8;
constexpr double REDRAW_SECONDS = 0.08;

// Set once, before the render's threads start; read after.
Reporting g_reporting;
// Held for a whole event line and its flush, so lines from several threads can't mix.
std::mutex g_stdout;

// Rounds to whole seconds before splitting, so 59.6 gives "1:00" and 3725 gives "1:02:05".
std::string Clock(double seconds) {
  const long s = std::lround(seconds);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

// A format with a single conversion simply ignores `b`. Text beyond 63 characters is cut.
std::string Format(const char* format, double a, double b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// Frames per second, or seconds per frame when a frame takes longer.
std::string Speed(double frames, double seconds) {
  if (frames <= 0 || seconds <= 0) return "";
  // For example, 3 frames in 12 s is 0.25 frames/s, shown as "4.0 s/frame".
  const double fps = frames / seconds;
  return fps >= 1 ? Format("%.1f frames/s", fps) : Format("%.1f s/frame", 1 / fps);
}

std::string FramesDone(int64_t done, int64_t frames) {
  return Format("%.0f/%.0f frames", static_cast<double>(done), static_cast<double>(frames));
}

// Counts the current frame by its samples: 3 of 10 frames done and 4 of 8 samples give 0.35. A run
// of no frames counts as complete, which also avoids dividing by zero.
double Fraction(const ProgressView& v) {
  const double in_frame =
      v.samples > 0 ? std::clamp(1.0 * v.samples_done / v.samples, 0.0, 1.0) : 0;
  return v.frames > 0 ? std::min(1.0, (static_cast<double>(v.done) + in_frame) /
                                          static_cast<double>(v.frames))
                      : 1;
}

// Assumes the rest goes at the pace so far: 30 s at 0.25 leaves 90 s, "1:30 left". Empty up to 1%,
// where the division would magnify small timing differences, and once complete.
std::string Left(double elapsed, double fraction) {
  return fraction > 0.01 && fraction < 1 ? Clock(elapsed / fraction * (1 - fraction)) + " left"
                                         : "";
}

// The bar's width at a terminal `room` wide, 0 for none: a fifth of the
// line, when the widest count of frames still fits beside it.
int BarWidth(int room, int64_t frames) {
  // With a room of 79 the bar is 15 wide. The 3 added below is for the two brackets and the space
  // after them. Measuring the final count, not the current one, keeps the width from changing as
  // digits are added.
  const int bar = std::clamp(room / 5, MIN_BAR, MAX_BAR);
  const int widest = static_cast<int>(FramesDone(frames, frames).size());
  return widest + bar + 3 <= room ? bar : 0;
}

}  // namespace

const char* ProgressJsonSchema() {
  return "json events, one object a line: first {\"event\": \"start\", \"frames\": 24, "
         "\"first\": 0, \"last\": 23, \"size\": [960, 540], \"fps\": \"24\", \"depth\": 8, "
         "\"samples\": 8, \"output\": \"out/frame_####.png\", \"threads\": 8}, then one a "
         "frame once its files are whole {\"event\": \"frame\", \"frame\": 0, \"files\": "
         "[\"out/frame_0000.png\"], \"seconds\": 0.41, \"bytes\": 81234, \"skipped\": false} "
         "(seconds to render it; a movie's frames name no files; skipped with --no-clobber), "
         "one a warning {\"event\": \"warning\", \"message\": \"...\"} (those of the layer's "
         "setup before the start), and last, unless the "
         "run fails before its first frame, {\"event\": \"end\", \"frames\": 24, \"skipped\": "
         "0, \"seconds\": 9.7, \"exit\": 0} (frames written whole; exit as velltrace exits)";
}

void SetReporting(const Reporting& reporting) {
  g_reporting = reporting;
}

bool EmitsEvents() {
  return g_reporting.style == ProgressStyle::kJson;
}

void Emit(const nlohmann::json& event) {
  if (!EmitsEvents()) return;
  // Invalid UTF-8, possible in a file name, is replaced; the default handler would throw.
  const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::lock_guard<std::mutex> lock(g_stdout);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

void WarningEvent(const std::string& text) {
  Emit({{"event", "warning"}, {"message", text}});
}

void Warn(const std::string& text) {
  if (!g_reporting.quiet) {
    if (isatty(STDERR_FILENO)) std::fputs("\r\033[K", stderr);  // off the progress line
    std::fprintf(stderr, "velltrace: warning: %s\n", text.c_str());
  }
  WarningEvent(text);
}

void Note(const std::string& text) {
  if (g_reporting.verbose && !g_reporting.quiet) {
    std::fprintf(stderr, "velltrace: %s\n", text.c_str());
  }
}

std::string ProgressLine(const ProgressView& v, int width) {
  const double fraction = Fraction(v);
  // Once every frame is done there is no current frame to describe.
  const std::string sample = v.done < v.frames ? "frame " + std::to_string(v.frame_number) +
                                                     " sample " + std::to_string(v.samples_done) +
                                                     "/" + std::to_string(v.samples)
                                               : "";
  const double in_frame = v.samples > 0 ? 1.0 * v.samples_done / v.samples : 0;
  const std::string speed = Speed(static_cast<double>(v.done) + in_frame, v.elapsed);
  // Parts in the order they are given up when the line is too long.
  std::vector<std::string> parts = {FramesDone(v.done, v.frames), sample, Left(v.elapsed, fraction),
                                    speed};
  const int room = std::max(0, width - 1);
  const int bar = BarWidth(room, v.frames);
  std::string text;
  // Each round drops the last part: speed first, then time left, then the sample count. Frames
  // done stays longest.
  for (; !parts.empty(); parts.pop_back()) {
    text.clear();
    for (const std::string& p : parts) {
      if (!p.empty()) text += (text.empty() ? "" : "  ") + p;
    }
    if (bar > 0 && static_cast<int>(text.size()) + bar + 3 <= room) {
      // Rounds down, so the bar is full only when the fraction reaches 1.
      const int filled = static_cast<int>(fraction * bar);
      return "[" + std::string(static_cast<size_t>(filled), '#') +
             std::string(static_cast<size_t>(bar - filled), '-') + "] " + text;
    }
    if (bar == 0 && static_cast<int>(text.size()) <= room) return text;
  }
  // Reached when even the frame count doesn't fit. `text` still holds it, because it is cleared
  // only at the start of a round.
  return text.substr(0, static_cast<size_t>(std::max(0, room - (bar > 0 ? bar + 3 : 0))));
}

std::string PlainProgressLine(const ProgressView& v, double frame_seconds) {
  std::string line = "velltrace: " + FramesDone(v.done, v.frames) + ", frame " +
                     std::to_string(v.frame_number) + " in " + Format("%.1f s", frame_seconds);
  for (const std::string& part :
       {Speed(static_cast<double>(v.done), v.elapsed), Left(v.elapsed, Fraction(v))}) {
    if (!part.empty()) line += ", " + part;
  }
  return line;
}

Progress::Progress(int64_t frames, int32_t samples, const Reporting& reporting)
    : Progress(frames, samples, reporting,
               ProgressSink{stderr, isatty(STDERR_FILENO) != 0, 0, {}}) {}

// The initialisers read `sink_`, not the moved-from `sink`, and rely on `sink_` being declared
// before `bar_` and `lines_`. JSON style still gets a bar on a terminal.
Progress::Progress(int64_t frames, int32_t samples, const Reporting& reporting, ProgressSink sink)
    : sink_(std::move(sink)),
      bar_(!reporting.quiet && sink_.terminal && reporting.style != ProgressStyle::kPlain),
      lines_(!reporting.quiet && !bar_) {
  if (!sink_.out) sink_.out = stderr;
  view_.frames = frames;
  view_.samples = samples;
  start_ = Now();
  last_draw_ = start_;
}

double Progress::Now() const {
  if (sink_.now) return sink_.now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Progress::seconds() const {
  return Now() - start_;
}

void Progress::BeginFrame(int64_t index, int64_t frame_number) {
  view_.done = index;
  view_.frame_number = frame_number;
  view_.samples_done = 0;
  frame_start_ = Now();
  Draw(true);
}

void Progress::Pass(int32_t current, int32_t total) {
  if (total <= 0) return;
  const double part = std::clamp(static_cast<double>(current) / total, 0.0, 1.0);
  // With 8 samples, 2 of 4 shows 4; a later pass at 1 of 4 would give 2, so 4 stays.
  view_.samples_done = std::max(view_.samples_done, static_cast<int32_t>(part * view_.samples));
  Draw(false);
}

void Progress::EndFrame() {
  ++view_.done;
  view_.samples_done = 0;
  const double now = Now();
  frame_seconds_ = now - frame_start_;
  // Forced on the last frame, so the redraw limit can't leave the bar short of full.
  Draw(view_.done == view_.frames);
  if (!lines_ || (last_line_ >= 0 && now - last_line_ < PLAIN_LINE_SECONDS)) return;
  last_line_ = now;
  // Draw returns before setting this when there is no bar, so plain lines set it themselves.
  view_.elapsed = now - start_;
  std::fprintf(sink_.out, "%s\n", PlainProgressLine(view_, frame_seconds_).c_str());
  std::fflush(sink_.out);
}

void Progress::Draw(bool force) {
  if (!bar_) return;
  const double now = Now();
  if (!force && now - last_draw_ < REDRAW_SECONDS) return;
  last_draw_ = now;
  view_.elapsed = now - start_;
  const int width = sink_.width > 0 ? sink_.width : TerminalWidth(fileno(sink_.out));
  // Returns to the first column and overwrites, then erases what a longer earlier line left
  // behind.
  const std::string line = "\r" + ProgressLine(view_, width) + "\033[K";
  std::fputs(line.c_str(), sink_.out);
  std::fflush(sink_.out);
  drawn_ = true;
}

void Progress::Clear() {
  // Without a drawn line nothing is sent, which keeps escape codes out of logs and makes repeated
  // calls harmless.
  if (!drawn_) return;
  std::fputs("\r\033[K", sink_.out);
  std::fflush(sink_.out);
  drawn_ = false;
}

}  // namespace vcli
