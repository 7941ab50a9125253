// Running another program (sbatch, squeue, scontrol) the safe way: argv
// straight to exec, no shell, output captured, bounded in time.
#pragma once

#include <string>
#include <vector>

namespace vcli {

struct ProcessResult {
  bool started = false;  // false: the program could not be run at all
  int status = -1;       // exit status, or 128 + signal
  bool timed_out = false;
  std::string out, err;
};

// Runs argv[0] (looked up on PATH) with `argv`, in `cwd` when not empty, and
// waits at most `timeout_seconds`, then kills it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         int timeout_seconds);

// A one-line account of a failed run for messages: "sbatch: <its stderr>".
std::string DescribeFailure(const std::string& what, const ProcessResult& r);

}  // namespace vcli
