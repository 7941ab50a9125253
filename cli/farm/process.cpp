#include "cli/farm/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vcli {
namespace {

void CloseBoth(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
}

// The ends of the pipes a run uses: the program's output and errors, and the
// errno of a failed exec, which the parent reads to tell "not run" from "ran
// and failed". Every end is closed on exec.
struct Pipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int exec[2] = {-1, -1};

  bool Open() {
    return pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0 && pipe2(exec, O_CLOEXEC) == 0;
  }
  void CloseWriteEnds() {
    for (int* p : {out, err, exec}) {
      if (p[1] >= 0) close(p[1]);
      p[1] = -1;
    }
  }
  ~Pipes() {
    CloseBoth(out);
    CloseBoth(err);
    CloseBoth(exec);
  }
};

// In the child, between fork and exec: only async-signal-safe calls, and no
// memory taken, since another thread may have held the allocator's lock.
[[noreturn]] void ExecChild(char* const* args, const char* dir, const Pipes& pipes) {
  const int null_in = open("/dev/null", O_RDONLY);
  if (null_in >= 0) dup2(null_in, 0);
  dup2(pipes.out[1], 1);
  dup2(pipes.err[1], 2);
  int code = 0;
  if (dir && chdir(dir) != 0) {
    code = errno;
  } else {
    execvp(args[0], args);
    code = errno;
  }
  // Tell the parent why nothing ran.
  ssize_t ignored = write(pipes.exec[1], &code, sizeof code);
  (void)ignored;
  _exit(127);
}

// True with the errno the child sent when its exec failed; end of file (the
// exec closed the pipe) means the program runs.
bool ExecFailed(int fd, int* code) {
  ssize_t got = 0;
  do {
    got = read(fd, code, sizeof *code);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof *code);
}

// Reads the program's output and errors until it closes both, or kills it at
// `deadline`.
void Collect(pid_t pid, int out_fd, int err_fd, std::chrono::steady_clock::time_point deadline,
             ProcessResult* r) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&r->out, &r->err};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      r->timed_out = true;
      kill(pid, SIGKILL);
      return;
    }
    const int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // closed by the caller
        --open_fds;
      }
    }
  }
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         int timeout_seconds) {
  ProcessResult r;
  if (argv.empty()) return r;
  Pipes pipes;
  if (!pipes.Open()) {
    r.err = std::string("cannot make a pipe: ") + std::strerror(errno);
    return r;
  }
  // Everything the child needs is made before the fork.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* dir = cwd.empty() ? nullptr : cwd.c_str();
  const pid_t pid = fork();
  if (pid == 0) ExecChild(args.data(), dir, pipes);
  const int fork_errno = errno;
  pipes.CloseWriteEnds();
  if (pid < 0) {
    r.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(fork_errno);
    return r;
  }
  int exec_errno = 0;
  const bool exec_failed = ExecFailed(pipes.exec[0], &exec_errno);
  Collect(pid, pipes.out[0], pipes.err[0],
          std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds), &r);
  // Closed before the wait: a program still writing then fails instead of
  // blocking on a full pipe.
  CloseBoth(pipes.out);
  CloseBoth(pipes.err);
  const int status = WaitFor(pid);
  if (exec_failed) {
    r.err = std::string("cannot run ") + argv[0] + ": " + std::strerror(exec_errno);
    return r;
  }
  r.started = true;
  r.status = status;
  return r;
}

std::string DescribeFailure(const std::string& what, const ProcessResult& r) {
  if (!r.started) return r.err;
  if (r.timed_out) return what + " did not answer in time";
  std::string text = r.err.empty() ? r.out : r.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "failed with status " + std::to_string(r.status);
  return what + ": " + text;
}

}  // namespace vcli
