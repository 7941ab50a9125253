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

// The absolute path of program `name` in the absolute folders of PATH
// (relative ones, like ".", are passed over); `name` itself when it holds a
// '/'; empty when there is none.
std::string FindProgram(const std::string& name);

// Runs argv[0] (found by FindProgram before anything else) with `argv`, in
// `cwd` when not empty, with `input` on its standard input (else /dev/null)
// and the environment without the variables named in `unset_env`, and waits
// at most `timeout_seconds`, then kills it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         int timeout_seconds, const std::string& input = "",
                         const std::vector<std::string>& unset_env = {});

// A one-line account of a failed run for messages: "sbatch: <its stderr>".
std::string DescribeFailure(const std::string& what, const ProcessResult& r);

}  // namespace vcli
