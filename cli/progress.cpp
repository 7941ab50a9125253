/*
 * Keeps one status line up to date on standard error, starting each drawing with a carriage return
 * so that it overwrites the last. BeginFrame, Pass and EndFrame change the same counters and then
 * call Draw, which drops a redraw that comes too soon unless it is forced. With quiet set, or
 * standard error not a terminal, nothing is drawn, but seconds() still counts from construction.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vcli {
namespace {

constexpr int BAR_WIDTH = 28;
constexpr auto REDRAW = std::chrono::milliseconds(80);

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

}  // namespace

Progress::Progress(int64_t frames, bool quiet)
    : frames_(frames),
      quiet_(quiet),
      bar_(!quiet && isatty(STDERR_FILENO)),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {}

double Progress::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::BeginFrame(int64_t index, int64_t frame_number) {
  done_ = index;
  frame_number_ = frame_number;
  pass_current_ = pass_total_ = 0;
  Draw(true);
}

void Progress::Pass(int32_t current, int32_t total) {
  pass_current_ = current;
  pass_total_ = total;
  Draw(false);
}

void Progress::EndFrame() {
  ++done_;
  pass_current_ = pass_total_ = 0;
  // Forced after the last frame, so that the full bar shows even when the drawing before it was
  // under 80 ms ago.
  Draw(done_ == frames_);
}

void Progress::Draw(bool force) {
  if (!bar_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - last_draw_ < REDRAW) return;
  last_draw_ = now;
  const double in_frame =
      pass_total_ > 0 ? std::clamp(static_cast<double>(pass_current_) / pass_total_, 0.0, 1.0) : 0;
  const double fraction =
      frames_ > 0 ? (static_cast<double>(done_) + in_frame) / static_cast<double>(frames_) : 1;
  // With 4 of 10 frames done and pass 5 of 10, fraction is 0.45: 12 marks, 16 dashes. After 90 s,
  // 90 / 0.45 * 0.55 leaves 110 s, shown as 1:50. The fraction must stay within 0..1, as both
  // lengths are cast to size_t.
  const int filled = static_cast<int>(fraction * BAR_WIDTH);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(BAR_WIDTH - filled), '-');
  const double elapsed = seconds();
  std::string left = "--:--";
  if (fraction > 0.01) left = Clock(elapsed / fraction * (1 - fraction));
  char line[256];
  std::snprintf(line, sizeof line,
                "\r[%s] %3d%%  %lld/%lld frames  frame %lld pass %d/%d  %s left ", bar.c_str(),
                static_cast<int>(fraction * 100), static_cast<long long>(done_),
                static_cast<long long>(frames_), static_cast<long long>(frame_number_),
                pass_current_, pass_total_, left.c_str());
  std::fputs(line, stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::Clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace vcli
