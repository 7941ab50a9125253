/*
 * Guards one submit against other users, a second submit, stray signals and the environment. The
 * lock and the signal hold are scoped objects: the constructor takes, the destructor gives back.
 * The hold shares one process-wide flag with its handler, so a second hold alive at the same time
 * would wipe the first one's record. Folder and lock trouble is thrown as Failure, with
 * EXIT_FAILED when a system call fails and EXIT_BAD_INPUT when the folder or a running submit is
 * refused.
 */
#include "cli/farm/safety.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "cli/failure.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;

const int HELD_SIGNALS[3] = {SIGTERM, SIGINT, SIGHUP};
volatile std::sig_atomic_t g_signal_came = 0;

extern "C" void NoteSignal(int signal) {
  if (g_signal_came == 0) g_signal_came = signal;
}

}  // namespace

void MakePrivateFolders(const std::string& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Walks up to the first folder that exists, so the list is deepest first and is made in reverse:
  // with /a present, /a/b/c gives /a/b/c, /a/b. Folders already there keep their mode.
  for (fs::path p = fs::absolute(dir, ec); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    fs::create_directory(*it, ec);
    if (!ec) {
      // Under umask 002 a new folder starts as 0775 and ends as 0755.
      fs::permissions(*it, fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove, ec);
    }
    if (ec) throw Failure(EXIT_FAILED, "cannot make " + it->string() + ": " + ec.message());
  }
}

void CheckPrivateFolder(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    throw Failure(EXIT_FAILED, "cannot look at " + dir + ": " + std::strerror(errno));
  }
  // Mode 0775 is refused; 1777 passes, since the sticky bit stops users from renaming or deleting
  // each other's entries.
  const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
  if (shared) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw Failure(EXIT_BAD_INPUT, dir + " may be written by other users than its owner (mode " +
                                      mode +
                                      "), who could change what the tasks run; chmod go-w it "
                                      "or render into a folder of your own");
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    throw Failure(EXIT_BAD_INPUT, dir + " belongs to another user (uid " +
                                      std::to_string(st.st_uid) +
                                      "), who could change what the tasks run");
  }
}

FolderLock::FolderLock(const std::string& dir) {
  const std::string path = (fs::path(dir) / "submit.lock").string();
  // The folder must exist already. Close-on-exec keeps a started program from inheriting the
  // descriptor and holding the lock after this process ends.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) throw Failure(EXIT_FAILED, "cannot open " + path + ": " + std::strerror(errno));
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Kept because close may change errno. The destructor doesn't run when a constructor throws,
    // so the descriptor is closed here.
    const int why = errno;
    close(fd_);
    fd_ = -1;
    if (why == EWOULDBLOCK) {
      throw Failure(EXIT_BAD_INPUT,
                    "another submit of these frames is running (it holds " + path + ")");
    }
    throw Failure(EXIT_FAILED, "cannot lock " + path + ": " + std::strerror(why));
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) close(fd_);  // the lock goes with it
}

SignalsHeld::SignalsHeld() {
  g_signal_came = 0;
  struct sigaction note {};
  note.sa_handler = NoteSignal;
  sigemptyset(&note.sa_mask);
  // Restarts interrupted calls such as waitpid; poll still fails with EINTR, which Collect
  // retries.
  note.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) sigaction(HELD_SIGNALS[i], &note, &old_[i]);
}

SignalsHeld::~SignalsHeld() {
  // The old handlers go back before the raise, so the signal meets them. Under the default action
  // the process ends here, and later destructors don't run.
  for (int i = 0; i < 3; ++i) sigaction(HELD_SIGNALS[i], &old_[i], nullptr);
  const int came = g_signal_came;
  g_signal_came = 0;
  if (came != 0) raise(came);
}

std::vector<std::string> OverridingSlurmEnv(const SlurmRequest& slurm,
                                            std::vector<std::string>* notes) {
  // sbatch takes these over the script's #SBATCH lines. The farm always sets
  // the first (the array, its logs, its name and comment); the others when
  // the flag is given.
  const struct {
    const char* name;
    const char* flag;
    // True when the script sets the flag itself: with an empty time, SBATCH_TIMELIMIT stays in
    // force.
    bool set;
  } vars[] = {
      {"SBATCH_ARRAY_INX", "--array", true},
      {"SBATCH_OUTPUT", "--output", true},
      {"SBATCH_ERROR", "--output", true},
      {"SBATCH_OPEN_MODE", "--open-mode", true},
      {"SBATCH_JOB_NAME", "--job-name", true},
      {"SBATCH_COMMENT", "--comment", true},
      {"SBATCH_PARTITION", "--partition", !slurm.partition.empty()},
      {"SBATCH_TIMELIMIT", "--time", !slurm.time.empty()},
      {"SBATCH_MEM_PER_NODE", "--mem", !slurm.mem.empty()},
      {"SBATCH_MEM_PER_CPU", "--mem", !slurm.mem.empty()},
      {"SBATCH_MEM_PER_GPU", "--mem", !slurm.mem.empty()},
      {"SBATCH_CPUS_PER_TASK", "--cpus-per-task", slurm.cpus_per_task > 0},
      {"SBATCH_ACCOUNT", "--account", !slurm.account.empty()},
      {"SBATCH_QOS", "--qos", !slurm.qos.empty()},
      {"SBATCH_DEPENDENCY", "--dependency", !slurm.dependency.empty()},
      {"SBATCH_CONSTRAINT", "--constraint", !slurm.constraint.empty()},
  };
  std::vector<std::string> names;
  for (const auto& v : vars) {
    const char* value = std::getenv(v.name);
    // A variable set to empty text still counts as set.
    if (!v.set || value == nullptr) continue;
    names.emplace_back(v.name);
    notes->push_back(std::string("ignoring ") + v.name + "=" + value +
                     " from the environment: the farm sets " + v.flag);
  }
  // Nothing is unset here; the list suits RunProcess's `unset_env`.
  return names;
}

std::string UniqueComment() {
  std::random_device random;
  char text[64];
  // At most 42 characters: 15 of prefix, 16 hex digits, a dash and up to 10 digits, which the
  // modulus ensures.
  std::snprintf(text, sizeof text, "velltrace-farm-%08x%08x-%lld", random(), random(),
                static_cast<long long>(std::chrono::system_clock::now().time_since_epoch().count() %
                                       1000000007));
  return text;
}

}  // namespace vcli
