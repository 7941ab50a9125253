#include "cli/farm/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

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
  int in[2] = {-1, -1};  // the program's standard input, when given one

  bool Open(bool with_input) {
    return pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0 &&
           pipe2(exec, O_CLOEXEC) == 0 && (!with_input || pipe2(in, O_CLOEXEC) == 0);
  }
  // The parent's: it reads the output ends and writes the input's.
  void CloseChildEnds() {
    for (int* p : {out, err, exec}) {
      if (p[1] >= 0) close(p[1]);
      p[1] = -1;
    }
    if (in[0] >= 0) close(in[0]);
    in[0] = -1;
  }
  ~Pipes() {
    CloseBoth(out);
    CloseBoth(err);
    CloseBoth(exec);
    CloseBoth(in);
  }
};

// In the child, between fork and exec: only async-signal-safe calls, and no
// memory taken, since another thread may have held the allocator's lock.
[[noreturn]] void ExecChild(char* const* args, char* const* env, const char* dir,
                            const Pipes& pipes) {
  const int in = pipes.in[0] >= 0 ? pipes.in[0] : open("/dev/null", O_RDONLY);
  if (in >= 0) dup2(in, 0);
  dup2(pipes.out[1], 1);
  dup2(pipes.err[1], 2);
  // The parent may hold off signals while the program runs; the program
  // takes them as usual.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int code = 0;
  if (dir && chdir(dir) != 0) {
    code = errno;
  } else {
    execve(args[0], args, env);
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

// Feeds the program's standard input, closing it once all is written or the
// program stops reading.
void WriteSome(Pipes* pipes, const std::string& input, size_t* written, pollfd* fd) {
  if (fd->revents & POLLOUT) {
    const ssize_t put = write(fd->fd, input.data() + *written, input.size() - *written);
    if (put > 0) *written += static_cast<size_t>(put);
    if (put >= 0 || errno == EINTR || errno == EAGAIN) {
      if (*written < input.size()) return;
    }
  }
  close(pipes->in[1]);
  pipes->in[1] = -1;
  fd->fd = -1;
}

// Feeds the program `input` and reads its output and errors until it closes
// both, or kills it at `deadline`.
void Collect(pid_t pid, Pipes* pipes, const std::string& input,
             std::chrono::steady_clock::time_point deadline, ProcessResult* r) {
  pollfd fds[3] = {
      {pipes->out[0], POLLIN, 0}, {pipes->err[0], POLLIN, 0}, {pipes->in[1], POLLOUT, 0}};
  std::string* sinks[2] = {&r->out, &r->err};
  int open_fds = 2;
  size_t written = 0;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      r->timed_out = true;
      kill(pid, SIGKILL);
      return;
    }
    const int n = poll(fds, 3, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (fds[2].fd >= 0 && fds[2].revents) WriteSome(pipes, input, &written, &fds[2]);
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

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  size_t begin = 0;
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(begin, end - begin);
    begin = end + 1;
    // A relative folder ("." or empty) would name whatever folder the
    // program is started in: never looked in.
    if (dir.empty() || dir[0] != '/') continue;
    const std::string file = dir + "/" + name;
    struct stat st {};
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) {
      return file;
    }
  }
  return "";
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         int timeout_seconds, const std::string& input,
                         const std::vector<std::string>& unset_env) {
  ProcessResult r;
  if (argv.empty()) return r;
  const std::string program = FindProgram(argv[0]);
  if (program.empty()) {
    r.err = "cannot run " + argv[0] + ": not found in the absolute folders of PATH";
    return r;
  }
  Pipes pipes;
  if (!pipes.Open(!input.empty())) {
    r.err = std::string("cannot make a pipe: ") + std::strerror(errno);
    return r;
  }
  // Everything the child needs is made before the fork.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  args.push_back(const_cast<char*>(program.c_str()));
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    bool kept = true;
    for (const std::string& name : unset_env) {
      kept =
          kept && !(std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=');
    }
    if (kept) env.push_back(*e);
  }
  env.push_back(nullptr);
  const char* dir = cwd.empty() ? nullptr : cwd.c_str();
  // A program that stops reading its input must not kill us with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  const pid_t pid = fork();
  if (pid == 0) ExecChild(args.data(), env.data(), dir, pipes);
  const int fork_errno = errno;
  pipes.CloseChildEnds();
  if (pid < 0) {
    r.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(fork_errno);
    return r;
  }
  int exec_errno = 0;
  const bool exec_failed = ExecFailed(pipes.exec[0], &exec_errno);
  if (pipes.in[1] >= 0) fcntl(pipes.in[1], F_SETFL, O_NONBLOCK);
  Collect(pid, &pipes, input,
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
