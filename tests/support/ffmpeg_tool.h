// Movies made with FFmpeg's own command-line tools, and what those tools show
// of them: the frames a player presents, which the movie reader is held to.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace vcli_test {

// Runs `command` in `dir` through the shell; its standard output, and
// whether it exited 0.
inline bool Shell(const std::filesystem::path& dir, const std::string& command,
                  std::string* out = nullptr) {
  const std::string line = "cd '" + dir.string() + "' && " + command;
  FILE* pipe = popen(line.c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int status = pclose(pipe);
  if (out) *out = std::move(text);
  return status == 0;
}

// `ffmpeg -v error -y ARGS` in `dir`.
inline bool Ffmpeg(const std::filesystem::path& dir, const std::string& args) {
  return Shell(dir, "ffmpeg -nostdin -v error -y " + args);
}

// A gray picture whose level rises by 2 a frame from `level` (FFmpeg's lavfi
// source, frame N at luma level + 2N): each frame tells its number.
inline std::string GrayRamp(const std::string& size, const std::string& rate, double seconds,
                            int level = 16) {
  std::ostringstream s;
  s << "-f lavfi -i \"color=gray:s=" << size << ":r=" << rate << ":d=" << seconds << ",geq=lum='"
    << level << "+2*N':cb=128:cr=128\"";
  return s.str();
}

// Pixel (0, 0) of every frame FFmpeg decodes from `file`, as full-range gray,
// in presentation order and without frames dropped or repeated.
inline std::vector<int> FfmpegGrayFrames(const std::filesystem::path& dir, const std::string& file,
                                         int width, int height) {
  std::string raw;
  EXPECT_TRUE(Shell(dir,
                    "ffmpeg -nostdin -v error -i '" + file +
                        "' -fps_mode passthrough -f rawvideo -pix_fmt gray -",
                    &raw))
      << file;
  std::vector<int> levels;
  const size_t frame = static_cast<size_t>(width) * height;
  for (size_t at = 0; at + frame <= raw.size(); at += frame) {
    levels.push_back(static_cast<unsigned char>(raw[at]));
  }
  return levels;
}

// When each frame is presented, in seconds, as ffprobe lists the frames.
inline std::vector<double> FfprobeTimes(const std::filesystem::path& dir, const std::string& file) {
  std::string text;
  EXPECT_TRUE(Shell(dir,
                    "ffprobe -v error -select_streams v:0 -show_entries "
                    "frame=best_effort_timestamp_time -of csv=p=0 '" +
                        file + "'",
                    &text))
      << file;
  std::vector<double> times;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) times.push_back(std::stod(line));
  }
  return times;
}

// The frame a player has on screen `seconds` after the first is presented:
// the last one presented at or before then (a timestamp rounded to the
// millisecond counts from half a millisecond before), -1 before the first.
inline int OnScreen(const std::vector<double>& times, double seconds) {
  int shown = -1;
  for (size_t i = 0; i < times.size(); ++i) {
    if (times[i] - times[0] <= seconds + 0.0005) shown = static_cast<int>(i);
  }
  return shown;
}

}  // namespace vcli_test
