/*
 * Turns a task's log into the frames its last attempt finished, and their timing into time limits
 * and chunk sizes. ParseTaskLog collects the frames, SecondsPerFrame reduces them to a pace, and
 * that pace feeds either TimeoutAdvice, which words a hint, or RetryAfterTimeout, which picks the
 * values for a new submit. Both use one estimate: START_SECONDS once per task plus MARGIN times
 * the pace for each frame. Apart from ReadTaskLog, the functions work only on their arguments.
 */
#include "cli/farm/task_log.h"

#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vcli {
namespace {

// A task's start-up (the effect loaded, the layer read) and a slower node:
// what a limit must hold beyond the frames measured.
constexpr double START_SECONDS = 60;
// Applied to the frames alone, not to the start-up: a measured 20 s counts as 30 s.
constexpr double MARGIN = 1.5;

const char* const ATTEMPT_LINE = "velltrace farm: task ";

// "velltrace farm: task 3 attempt 2 on node n1", as the job script writes it.
bool IsAttemptLine(const std::string& line) {
  // Each parse advances `rest` and the first mismatch ends the chain. The whole shape is checked
  // because a match makes ParseTaskLog drop the frames gathered so far.
  OIIO::string_view rest(line);
  int attempt = 0;
  return OIIO::Strutil::parse_prefix(rest, ATTEMPT_LINE) &&
         !OIIO::Strutil::parse_until(rest, " ").empty() &&
         OIIO::Strutil::parse_prefix(rest, "attempt ") && OIIO::Strutil::parse_int(rest, attempt) &&
         OIIO::Strutil::parse_prefix(rest, "on node ");
}

// Render's line of how far it is ("velltrace: 3/10 frames, ..."), not a
// message of what went wrong.
bool IsProgressLine(const std::string& line) {
  OIIO::string_view rest(line);
  int done = 0, frames = 0;
  return OIIO::Strutil::parse_prefix(rest, "velltrace: ") && OIIO::Strutil::parse_int(rest, done) &&
         OIIO::Strutil::parse_char(rest, '/') && OIIO::Strutil::parse_int(rest, frames) &&
         OIIO::Strutil::parse_prefix(rest, "frames,");
}

}  // namespace

TaskLog ParseTaskLog(const std::string& text) {
  TaskLog log;
  std::string last, last_ours;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \r\t") == std::string::npos) continue;
    if (line[0] == '{') {
      // Without exceptions, a line cut off in the middle parses to a discarded value, which is not
      // an object and is skipped.
      const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_object() && event.value("event", "") == "frame" &&
          event.value("frame", nlohmann::json()).is_number_integer()) {
        log.frames.push_back(FinishedFrame{event.at("frame").get<int64_t>(),
                                           event.value("seconds", 0.0), event.value("bytes", 0),
                                           event.value("skipped", false)});
      }
      continue;
    }
    if (IsAttemptLine(line)) {
      ++log.attempts;
      // Only the count survives a new attempt; frames and messages start over.
      log.frames.clear();
      last.clear();
      last_ours.clear();
      continue;
    }
    // These lines begin with "velltrace" too and would otherwise replace the last real message.
    if (IsProgressLine(line)) continue;
    last = line;
    if (line.rfind("velltrace", 0) == 0) last_ours = line;
  }
  // A message of velltrace's own wins even when other output follows it.
  log.last = last_ours.empty() ? last : last_ours;
  return log;
}

TaskLog ReadTaskLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened adds nothing, so the result is an empty TaskLog.
  text << in.rdbuf();
  return ParseTaskLog(text.str());
}

std::vector<int64_t> FrameNumbers(const std::vector<FinishedFrame>& frames) {
  std::vector<int64_t> numbers;
  for (const FinishedFrame& f : frames) numbers.push_back(f.frame);
  return numbers;
}

double SecondsPerFrame(const std::vector<FinishedFrame>& frames) {
  double sum = 0;
  int rendered = 0;
  for (const FinishedFrame& f : frames) {
    // Skipped frames took no rendering and would pull the mean down: 10 s, 20 s and one skipped
    // give 15.
    if (f.skipped) continue;
    sum += f.seconds;
    ++rendered;
  }
  return rendered == 0 ? 0 : sum / rendered;
}

std::string SlurmTime(int64_t seconds) {
  // Rounded up, so 61 s becomes 2 minutes, and never below 1, since Slurm takes a limit of 0 as no
  // limit.
  const int64_t minutes = (std::max<int64_t>(seconds, 60) + 59) / 60;
  if (minutes < 100) return std::to_string(minutes);
  // 1500 minutes split into 1 day, 1 hour and 0 minutes: "1-01:00:00".
  const long long days = minutes / 1440, hours = minutes / 60 % 24, rest = minutes % 60;
  char text[48];
  if (days > 0) {
    std::snprintf(text, sizeof text, "%lld-%02lld:%02lld:00", days, hours, rest);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld:00", hours, rest);
  }
  return text;
}

std::string TimeoutAdvice(int64_t frames, double seconds_per_frame, int64_t limit_seconds) {
  if (seconds_per_frame <= 0) {
    return "no frame finished within the time limit: give a longer --time";
  }
  const double per_frame = seconds_per_frame * MARGIN;
  // Ten frames at 20 s need 10 * 30 + 60 = 360 s, so --time 6.
  const auto need =
      static_cast<int64_t>(std::ceil(static_cast<double>(frames) * per_frame + START_SECONDS));
  char text[160];
  std::snprintf(text, sizeof text,
                "at %.1f s a frame, %lld frames need about %lld min: give --time %s",
                seconds_per_frame, static_cast<long long>(frames),
                static_cast<long long>((need + 59) / 60), SlurmTime(need).c_str());
  std::string advice = text;
  // Holds only if at least one frame fits, which also rules out the limits 0 and -1. With 300 s
  // and 30 s a frame, (300 - 60) / 30 gives --chunk 8.
  if (static_cast<double>(limit_seconds) > START_SECONDS + per_frame) {
    const auto fit =
        static_cast<int64_t>((static_cast<double>(limit_seconds) - START_SECONDS) / per_frame);
    advice += ", or --chunk " + std::to_string(fit) + " within the limit";
  }
  return advice;
}

TimeoutRetry RetryAfterTimeout(double seconds_per_frame, int64_t limit_seconds, int64_t missing,
                               int64_t chunk) {
  TimeoutRetry r;
  if (limit_seconds <= 0 || missing <= 0) {
    r.what = limit_seconds <= 0 ? "its time limit is unknown: not resubmitted" : "";
    return r;
  }
  const double per_frame = seconds_per_frame * MARGIN;
  const double room = static_cast<double>(limit_seconds) - START_SECONDS;
  // Stays 0 without a measured pace or when start-up alone fills the limit; both lead to the
  // single-frame case.
  const int64_t fit = per_frame > 0 && room > 0 ? static_cast<int64_t>(room / per_frame) : 0;
  // Fewer frames a task than it had, so that the same cannot happen again.
  if (fit >= 1 && chunk > 1) {
    // With a fit of 18, 6 frames missing and a former chunk of 10, the least of 18, 6 and 9 is 6.
    // `limit_seconds` stays 0, the same limit.
    r.chunk = std::min({fit, missing, chunk - 1});
    r.what = "in chunks of " + std::to_string(r.chunk) + " within its --time " +
             SlurmTime(limit_seconds);
    return r;
  }
  // One frame a task, with a limit that holds it, and at least twice the
  // one it exceeded.
  r.chunk = 1;
  const auto need = static_cast<int64_t>(std::ceil(per_frame + START_SECONDS));
  // At 500 s a frame and a limit of 600 s, 810 s are needed but 1200 s are given. Without a pace
  // the doubling alone lets a repeated retry grow.
  r.limit_seconds = std::max(need, 2 * limit_seconds);
  r.what = std::string(chunk > 1 ? "one frame a task" : "one frame a task already") +
           ", with --time " + SlurmTime(r.limit_seconds);
  return r;
}

}  // namespace vcli
