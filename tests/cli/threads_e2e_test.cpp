// The renderer's threads through the real command: --threads N bounds the CPU
// the whole process uses (our pool, FFmpeg's codecs, OpenCV, OpenImageIO and
// OpenEXR), threads the system refuses leave the render running on those it
// got, and what a library throws inside a host callback is named.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "host/cpu_budget.h"
#include "tests/support/cli_run.h"

extern char** environ;

namespace vcli_test {
namespace {

// Threads that are not the budget's to bound: those a library starts as it
// is loaded (log4cplus, for OpenVDB under OpenImageIO) and OpenImageIO's
// one idle worker. The budget's own may each be matched by a codec's thread
// (decoder and encoder) and one of OpenEXR's pool, all waiting on ours.
constexpr int FIXED_THREADS = 6;
constexpr int THREADS_PER_BUDGET = 4;
// CPU time over wall time may pass N by what the kernel counts to the
// process around its threads' work.
constexpr double CPU_SLACK = 0.5;

struct Measured {
  int status = -1;
  double wall = 0, cpu = 0;
  int peak_threads = 0;
  std::string err;
};

// A field of /proc/PID/status, 0 when the process is gone.
int StatusField(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atoi(line.c_str() + field.size());
  }
  return 0;
}

int ThreadsOf(pid_t pid) {
  return StatusField(std::to_string(pid), "Threads:");
}

// Threads that a user runs now: what RLIMIT_NPROC counts.
int ThreadsOfUser(uid_t uid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (!std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    if (StatusField(pid, "Uid:") == static_cast<int>(uid)) n += StatusField(pid, "Threads:");
  }
  return n;
}

// How the child runs: extra environment, and a process limit as another user.
struct Child {
  std::vector<std::string> env;
  rlim_t nproc = 0;  // RLIMIT_NPROC, run as `uid` (root only)
  uid_t uid = 0;
};

class Threads : public Velltrace {
 protected:
  // Runs velltrace with `args`, its CPU time taken from wait4 and its thread
  // count sampled while it runs.
  Measured Measure(const std::vector<std::string>& args, const Child& how = Child()) {
    std::vector<char*> argv{const_cast<char*>(VELLTRACE_CLI)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Ours first: the first of a name is the one a process reads.
    std::vector<char*> envp;
    for (const std::string& e : how.env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    const std::string err_path = (root_ / "logs" / "stderr").string();
    fs::remove(err_path);  // made afresh by the child, whichever user it runs as
    const std::string cwd = work_.string();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      // Only calls that do not allocate between fork and exec.
      if (how.nproc) {
        const rlimit limit{how.nproc, how.nproc};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0 || setgid(how.uid) != 0 || setuid(how.uid) != 0) {
          _exit(126);
        }
      }
      const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      const int null = open("/dev/null", O_RDWR);
      if (chdir(cwd.c_str()) != 0 || e < 0 || null < 0) _exit(127);
      dup2(null, 0);
      dup2(null, 1);
      dup2(e, 2);
      execve(VELLTRACE_CLI, argv.data(), envp.data());
      _exit(127);
    }
    Measured m;
    int status = 0;
    rusage usage{};
    for (;;) {
      const pid_t done = wait4(pid, &status, WNOHANG, &usage);
      if (done == pid || done < 0) break;
      m.peak_threads = std::max(m.peak_threads, ThreadsOf(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    m.err = Slurp(err_path);
    return m;
  }

  // Footage of every kind the stages read: a movie, PNG and EXR sequences.
  void MakeFootage() {
    for (const auto& out : {"src.mkv", "seq/p_####.png", "seq/e_####.exr"}) {
      const Result r = Run({"render", "--size", "640x360", "--frames", "0-11", "--samples", "4",
                            "--output", out, "--quiet"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
};

struct Scene {
  const char* what;
  std::vector<std::string> args;
};

// Each decodes footage, runs the effect and writes what it made.
const std::vector<Scene>& Scenes() {
  static const std::vector<Scene> scenes = {
      {"PNG files to PNG files",
       {"--layer-sequence", "seq/p_####.png", "--output", "o/f_####.png"}},
      {"EXR files to EXR files",
       {"--layer-sequence", "seq/e_####.exr", "--depth", "32", "--output", "o/f_####.exr"}},
      {"a movie along its flow to a movie",
       {"--layer-movie", "src.mkv", "--layer-blend", "motion", "--output", "o/m.mkv"}},
  };
  return scenes;
}

std::vector<std::string> RenderArgs(const Scene& scene, int threads) {
  std::vector<std::string> args = {
      "render", "--frames", "0-7", "--samples", "16", "--threads", std::to_string(threads),
      "--quiet"};
  args.insert(args.end(), scene.args.begin(), scene.args.end());
  return args;
}

TEST_F(Threads, TheBudgetBoundsTheCpuAndThreadsOfEveryStage) {
  MakeFootage();
  for (const int n : {1, 2, 4}) {
    if (n > vhost::CpuBudget()) {
      std::printf("skipping --threads %d: only %d CPUs to use\n", n, vhost::CpuBudget());
      continue;
    }
    for (const Scene& scene : Scenes()) {
      SCOPED_TRACE(std::string(scene.what) + ", --threads " + std::to_string(n));
      const Measured m = Measure(RenderArgs(scene, n));
      ASSERT_EQ(m.status, 0) << m.err;
      EXPECT_LE(m.cpu / m.wall, n + CPU_SLACK) << m.cpu << " s of CPU in " << m.wall << " s";
      EXPECT_LE(m.peak_threads, FIXED_THREADS + THREADS_PER_BUDGET * n);
    }
  }
}

// What the serial render writes, for the runs short of threads to match.
std::map<std::string, std::string> Written(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& f : Files(dir)) out[f] = Slurp(dir / f);
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Threads, ThreadsTheSystemRefusesLeaveTheRenderOnThoseItGot) {
  MakeFootage();
  const Scene& scene = Scenes()[0];  // decoders and writers both
  ASSERT_EQ(Measure(RenderArgs(scene, 1)).status, 0);
  const auto serial = Written(work_ / "o");
  ASSERT_EQ(serial.size(), 8u);
  struct Case {
    const char* what;
    Child how;
  };
  std::vector<Case> cases = {
      {"no thread may start", {{"VELLTRACE_THREAD_STARTS=0"}}},
      {"two threads may start", {{"VELLTRACE_THREAD_STARTS=2"}}},
  };
  // A real process limit, which binds only a user other than root.
  if (geteuid() == 0) {
    fs::permissions(root_, fs::perms::all);
    fs::permissions(work_, fs::perms::all);
    fs::permissions(root_ / "logs", fs::perms::all);
    // Room for the process and what its libraries start as they load, and a
    // few of the pool's, for a user whose processes are none or few.
    constexpr uid_t NOBODY = 65534;
    // LeakSanitizer's check at exit needs a thread of its own, which the
    // limit refuses: an ASan build checks leaks in the other cases.
    cases.push_back({"a process limit",
                     {{"ASAN_OPTIONS=detect_leaks=0"},
                      static_cast<rlim_t>(ThreadsOfUser(NOBODY) + 10),
                      NOBODY}});
  } else {
    std::printf("skipping the process limit: it binds only another user, which needs root\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_ / "o");
    const Measured m = Measure(RenderArgs(scene, 8), c.how);
    if (m.status == 126) {
      std::printf("skipping %s: cannot become another user\n", c.what);
      continue;
    }
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(Count(m.err, "velltrace: the system"), 1u) << m.err;
    EXPECT_EQ(Count(m.err, "velltrace:"), 1u) << m.err;  // --quiet: nothing else
    EXPECT_TRUE(Written(work_ / "o") == serial);
  }
}

TEST_F(Threads, ALibraryFailingInsideAHostCallbackIsNamed) {
  // Optical flow needs frames of 12 pixels or more; OpenCV throws on less.
  ASSERT_EQ(
      Run({"render", "--size", "8x8", "--frames", "0-3", "--output", "tiny.mkv", "--quiet"}).status,
      0);
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    const Result r =
        Run({"render", "--layer-movie", "tiny.mkv", "--layer-blend", "motion", "--fps", "48",
             "--frames", "0-3", "--threads", threads, "--output", "o/f_####.png"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("velltrace: frame 0: the layer failed: OpenCV"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("error 5"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(work_ / "o" / "f_0000.png"));
  }
}

}  // namespace
}  // namespace vcli_test
