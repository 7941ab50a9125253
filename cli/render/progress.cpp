#include "cli/render/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "media/text.h"

namespace vcli {
namespace {

constexpr int MAX_BAR = 30;
constexpr int MIN_BAR = 8;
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

std::string Format(const char* format, double a, double b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// Frames per second, or seconds per frame when a frame takes longer.
std::string Speed(double frames, double seconds) {
  if (frames <= 0 || seconds <= 0) return "";
  const double fps = frames / seconds;
  return fps >= 1 ? Format("%.1f frames/s", fps) : Format("%.1f s/frame", 1 / fps);
}

}  // namespace

std::string ProgressLine(const ProgressView& v, int width) {
  const double in_frame =
      v.samples > 0 ? std::clamp(1.0 * v.samples_done / v.samples, 0.0, 1.0) : 0;
  const double fraction =
      v.frames > 0
          ? std::min(1.0, (static_cast<double>(v.done) + in_frame) / static_cast<double>(v.frames))
          : 1;
  const std::string frames =
      Format("%.0f/%.0f frames", static_cast<double>(v.done), static_cast<double>(v.frames));
  const std::string sample = v.done < v.frames ? "frame " + std::to_string(v.frame_number) +
                                                     " sample " + std::to_string(v.samples_done) +
                                                     "/" + std::to_string(v.samples)
                                               : "";
  const std::string speed = Speed(static_cast<double>(v.done) + in_frame, v.elapsed);
  const std::string left =
      fraction > 0.01 && fraction < 1 ? Clock(v.elapsed / fraction * (1 - fraction)) + " left" : "";
  // Parts in the order they are given up when the line is too long; the bar
  // goes before any of them.
  std::vector<std::string> parts = {frames, sample, left, speed};
  const int room = std::max(0, width - 1);
  std::string text;
  for (; !parts.empty(); parts.pop_back()) {
    text.clear();
    for (const std::string& p : parts) {
      if (!p.empty()) text += (text.empty() ? "" : "  ") + p;
    }
    const int bar = std::min(MAX_BAR, room - static_cast<int>(text.size()) - 3);
    if (bar >= MIN_BAR) {
      const int filled = static_cast<int>(fraction * bar);
      return "[" + std::string(static_cast<size_t>(filled), '#') +
             std::string(static_cast<size_t>(bar - filled), '-') + "] " + text;
    }
    if (static_cast<int>(text.size()) <= room) return text;
  }
  return text.substr(0, static_cast<size_t>(room));
}

Progress::Progress(int64_t frames, int32_t samples, bool quiet)
    : bar_(!quiet && isatty(STDERR_FILENO)),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {
  view_.frames = frames;
  view_.samples = samples;
}

double Progress::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::BeginFrame(int64_t index, int64_t frame_number) {
  view_.done = index;
  view_.frame_number = frame_number;
  view_.samples_done = 0;
  Draw(true);
}

void Progress::Pass(int32_t current, int32_t total) {
  if (total <= 0) return;
  const double part = std::clamp(static_cast<double>(current) / total, 0.0, 1.0);
  view_.samples_done = static_cast<int32_t>(part * view_.samples);
  Draw(false);
}

void Progress::EndFrame() {
  ++view_.done;
  view_.samples_done = 0;
  Draw(view_.done == view_.frames);
}

void Progress::Draw(bool force) {
  if (!bar_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - last_draw_ < REDRAW) return;
  last_draw_ = now;
  view_.elapsed = seconds();
  const std::string line = "\r" + ProgressLine(view_, TerminalWidth(STDERR_FILENO)) + "\033[K";
  std::fputs(line.c_str(), stderr);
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
