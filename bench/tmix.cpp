/*
 * Times ffmpeg's tmix filter as a child process, on the same sample worlds the other benchmarks
 * use. FindFfmpeg yields the program's path, WriteRawFrames puts the pool into a headerless file,
 * and TimeTmix has ffmpeg loop over that file while it stamps the progress lines read from a pipe.
 * The file's layout and the name from RawPixelFormat must agree, because nothing in the file
 * describes it.
 */
#include "bench/tmix.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

extern char** environ;

namespace vbench {
namespace {

bool Executable(const std::string& path) {
  // stat follows symbolic links, so a link to a program counts; the regular-file test rejects
  // directories, which can also carry the execute bit.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Runs argv with stdin from /dev/null, stdout into `out_path` (or /dev/null)
// and stderr discarded; returns the exit status or -1.
int Spawn(const std::vector<std::string>& args, const char* out_path) {
  std::vector<char*> argv;
  // The pointers borrow from args, which must stay unchanged until the spawn is done. The null
  // added below ends the list, as exec requires.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path ? out_path : "/dev/null",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first argument has to be a path to the program.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs argv with stdin from /dev/null, stdout into a pipe whose lines go to
// on_line as they come, and stderr discarded; returns the exit status or -1.
int SpawnReading(const std::vector<std::string>& args,
                 const std::function<void(const std::string&)>& on_line) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child's stdout becomes the pipe's write end, after which both original descriptors are
  // closed; closing them before the dup2 would leave nothing to copy.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end too, or fgets would never see the end of the stream once
  // the child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  // On success the stream owns the descriptor and fclose closes it; on failure it is closed by
  // hand.
  if (FILE* out = fdopen(fds[0], "r")) {
    std::array<char, 512> line{};
    // A line longer than 511 characters arrives in several pieces, each handed on as a line of its
    // own.
    while (std::fgets(line.data(), static_cast<int>(line.size()), out)) {
      std::string text = line.data();
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      on_line(text);
    }
    std::fclose(out);
  } else {
    close(fds[0]);
  }
  int status = 0;
  // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit. It
  // also reaps the child, so no zombie stays behind.
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Copies the value in the machine's own byte order, which matches the "le" formats on a
// little-endian machine. The caller keeps the offset within the buffer.
template <class T>
void Put(std::vector<uint8_t>& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

}  // namespace

// Returns the first match in PATH order, or an empty string, which FfmpegVersion accepts as
// "none".
std::string FindFfmpeg() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // For "a:b" start runs 0, 2, 4 and stops past the length of 3. Empty entries, which a shell
  // would take as the current directory, are skipped below.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && Executable(dir + "/ffmpeg")) return dir + "/ffmpeg";
    start = end + 1;
  }
  return "";
}

std::string FfmpegVersion(const std::string& ffmpeg) {
  if (ffmpeg.empty()) return "";
  char name[] = "/tmp/velltrace-bench-ffmpeg-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return "";
  // mkstemp is needed only to reserve a unique name; the child opens the file itself by that name.
  close(fd);
  std::string first_line;
  if (Spawn({ffmpeg, "-hide_banner", "-version"}, name) == 0) {
    if (FILE* f = std::fopen(name, "r")) {
      std::array<char, 256> line{};
      if (std::fgets(line.data(), static_cast<int>(line.size()), f)) first_line = line.data();
      std::fclose(f);
    }
  }
  // Reached whether or not the run succeeded, so the temporary file does not stay behind.
  unlink(name);
  while (!first_line.empty() && (first_line.back() == '\n' || first_line.back() == '\r')) {
    first_line.pop_back();
  }
  return first_line;
}

const char* RawPixelFormat(vhost::Depth depth) {
  switch (depth) {
    case vhost::Depth::k8:
      return "argb";  // alpha, red, green, blue bytes: the host's own order
    case vhost::Depth::k16:
      return "rgba64le";
    case vhost::Depth::k32:
      return "gbrapf32le";  // planar: green, blue, red, alpha planes
  }
  return "";
}

// Writes the frames back to back with no header or row padding. The pool wraps its index, so
// asking for more frames than it holds repeats them.
bool WriteRawFrames(const std::string& path, SamplePool& pool, int32_t frames) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const int32_t w = pool.width();
  const int32_t h = pool.height();
  const size_t pixels = static_cast<size_t>(w) * h;
  const size_t px = vhost::PixelBytes(pool.depth());
  std::vector<uint8_t> frame(pixels * px);
  bool ok = true;
  for (int32_t i = 0; i < frames && ok; ++i) {
    vhost::World& world = pool.world(i);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const size_t p = static_cast<size_t>(y) * w + x;
        switch (pool.depth()) {
          case vhost::Depth::k8:
            // The pixel's memory order is already alpha, red, green, blue, so it is copied whole.
            std::memcpy(frame.data() + p * 4, &world.at<PF_Pixel>(x, y), 4);
            break;
          case vhost::Depth::k16: {
            const PF_Pixel16& s = world.at<PF_Pixel16>(x, y);
            Put(frame, p * 8 + 0, s.red);
            Put(frame, p * 8 + 2, s.green);
            Put(frame, p * 8 + 4, s.blue);
            Put(frame, p * 8 + 6, s.alpha);
            break;
          }
          case vhost::Depth::k32: {
            const PF_PixelFloat& s = world.at<PF_PixelFloat>(x, y);
            // Each plane holds one float per pixel. In a frame of 2x1 pixels a plane is 8 bytes,
            // so the red of the second pixel lands at 2 * 8 + 4 = 20.
            const size_t plane = pixels * 4;
            Put(frame, 0 * plane + p * 4, s.green);
            Put(frame, 1 * plane + p * 4, s.blue);
            Put(frame, 2 * plane + p * 4, s.red);
            Put(frame, 3 * plane + p * 4, s.alpha);
            break;
          }
        }
      }
    }
    ok = std::fwrite(frame.data(), 1, frame.size(), f) == frame.size();
  }
  // fclose stands first so that the file is closed even after a failed write; it also reports
  // buffered data that could not be flushed.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

// Measures between two progress reports rather than over the whole process, which leaves out
// start-up and the first skip frames. A failed or too short run returns the default TmixTiming.
TmixTiming TimeTmix(const TmixRun& run, int32_t frames, int32_t skip) {
  std::vector<std::string> args{run.ffmpeg, "-nostdin",  "-hide_banner", "-loglevel",     "error",
                                "-nostats", "-progress", "pipe:1",       "-stats_period", "0.02"};
  // A count of zero or less leaves the thread choice to ffmpeg.
  if (run.threads > 0) {
    args.insert(args.end(), {"-threads", std::to_string(run.threads), "-filter_threads",
                             std::to_string(run.threads)});
  }
  // Raw video has no header, so its format and size must precede -i. The input loops without end
  // and -frames:v sets the length; the null output discards the frames, so no encoding to a file
  // is timed.
  args.insert(args.end(),
              {"-stream_loop", "-1", "-f", "rawvideo", "-pix_fmt", RawPixelFormat(run.depth), "-s",
               std::to_string(run.width) + "x" + std::to_string(run.height), "-i", run.input,
               "-frames:v", std::to_string(frames), "-vf",
               "tmix=frames=" + std::to_string(run.samples), "-f", "null", "-"});
  // Each report is stamped as it arrives; ffmpeg writes one at most every
  // stats period, after the frame it counts has left the filter.
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<Clock::time_point, int64_t>> reports;
  const int status = SpawnReading(args, [&](const std::string& line) {
    if (line.compare(0, 6, "frame=") == 0) {
      reports.emplace_back(Clock::now(), std::atoll(line.c_str() + 6));
    } else if (line == "progress=end" && !reports.empty()) {
      reports.pop_back();  // the closing report, stamped after the teardown
    }
  });
  TmixTiming timing;
  if (status != 0) return timing;
  const auto first =
      std::find_if(reports.begin(), reports.end(), [&](const auto& r) { return r.second >= skip; });
  // With no reports at all, first equals end and the test stops before back() is called on an
  // empty vector.
  if (first == reports.end() || reports.back().second <= first->second) return timing;
  // With skip 10, a first report of frame 12 at 0.5 s and a last of frame 112 at 2.5 s give 100
  // frames at 0.02 s each.
  timing.frames_timed = static_cast<int32_t>(reports.back().second - first->second);
  timing.seconds_per_frame =
      std::chrono::duration<double>(reports.back().first - first->first).count() /
      timing.frames_timed;
  return timing;
}

}  // namespace vbench
