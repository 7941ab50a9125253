// What keeps a submit to itself: the farm folder no one else can write, one
// submit at a time, the record written whatever signal comes while sbatch
// runs, and the environment's SBATCH_* values kept from the farm's flags.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "cli/farm/job_script.h"

namespace vcli {

// Makes `dir` and any missing folder above it, none of them writable by
// group or others whatever the umask. Throws Failure.
void MakePrivateFolders(const std::string& dir);

// Throws Failure (bad input) when another user than its owner may write in
// `dir` (group or other write without the sticky bit), or when its owner is
// neither this user nor root: such a user could change what the tasks run.
void CheckPrivateFolder(const std::string& dir);

// An exclusive lock on `dir`/submit.lock for as long as it lives; throws
// Failure (bad input) when another submit holds it.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// Holds SIGTERM, SIGINT and SIGHUP off while it lives, so that what sbatch
// answered is written down; the first one that came is taken, as it would
// have been, when it ends.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  struct sigaction old_[3];
};

// The SBATCH_* variables set in the environment that would override what
// the job script asks for; each ignored is said in `notes`.
std::vector<std::string> OverridingSlurmEnv(const SlurmRequest& slurm,
                                            std::vector<std::string>* notes);

// A text no other submit has: the job's comment, by which it is found.
std::string UniqueComment();

}  // namespace vcli
