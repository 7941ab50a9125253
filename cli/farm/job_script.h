// The Slurm side of a farm render: checking the options handed to Slurm,
// cutting the frames to render into chunks, and writing the job-array script
// that renders one chunk per task. Every piece of user text that reaches the
// script is either checked against Slurm's own grammar (the #SBATCH lines,
// which sbatch parses, not a shell) or single-quoted (the shell lines).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vcli {

// What the user asked Slurm for; empty or 0 leaves Slurm's default.
struct SlurmRequest {
  std::string partition;
  std::string time;
  std::string mem;
  int cpus_per_task = 0;
  std::string account;
  std::string qos;
  std::string dependency;
  int max_running = 0;          // array tasks at once: the array's %N
  std::optional<int64_t> nice;  // Slurm's scheduling adjustment
  std::string constraint;       // node features the tasks need
  std::string mail_type;
  std::string mail_user;
};

// False with a message naming the flag for a value Slurm would not take or
// that could change what the script does.
bool CheckPartition(const std::string& text, std::string* error);
bool CheckTimeLimit(const std::string& text, std::string* error);
// A Slurm time limit in seconds, -1 for none; false for other text.
bool TimeLimitSeconds(const std::string& text, int64_t* seconds);
bool CheckMemory(const std::string& text, std::string* error);
// One Slurm name (an account, a QOS) for `flag`.
bool CheckSlurmName(const char* flag, const std::string& text, std::string* error);
// Slurm's --dependency: TYPE:JOB[:JOB...] or "singleton", joined by ',' (all)
// or '?' (any), JOB a job id or an array task (123_4).
bool CheckDependency(const std::string& text, std::string* error);
// Slurm's --constraint: feature names joined by '&' (all) or '|' (any), each
// term maybe counted (NAME*N), grouped in '(...)' or a matching '[...]'.
bool CheckConstraint(const std::string& text, std::string* error);
// Slurm's --mail-type: a comma-separated list of its event names.
bool CheckMailType(const std::string& text, std::string* error);
// A login name or an address for --mail-user.
bool CheckMailUser(const std::string& text, std::string* error);

// Inclusive runs of frame numbers.
struct FrameRange {
  int64_t first = 0;
  int64_t last = 0;
};
using Chunk = std::vector<FrameRange>;

// `frames` (ascending, no repeats) cut into chunks of at most `per_chunk`
// frames each, in order, each chunk as few runs as its frames allow.
std::vector<Chunk> PlanChunks(const std::vector<int64_t>& frames, int64_t per_chunk);
// "0-5 9 12-14": what the script and the messages show.
std::string RangesText(const Chunk& chunk);
// Parses RangesText back; false for anything else.
bool ParseRanges(const std::string& text, Chunk* chunk);

// The text `s` as one word for a POSIX shell, single-quoted.
std::string ShellQuote(const std::string& s);

// A Slurm job name made of the safe characters of `base`.
std::string JobName(const std::string& base);

struct JobScript {
  std::string job_name;
  SlurmRequest slurm;
  std::string velltrace;            // absolute path of the renderer on the nodes
  std::string plugin;               // the effect module, given as --plugin
  std::string scene;                // the frozen scene
  std::string scene_sha256;         // its digest, checked before a frame renders
  std::string comment;              // unique to the submit: how the queue finds it
  std::vector<std::string> inputs;  // files every task reads, checked first
  std::string output_dir;           // must be writable from the nodes
  bool pass_threads = true;         // threads from the task's CPU allocation
  int retries = 0;                  // runs again of a render that failed, not of bad input
  std::vector<Chunk> chunks;        // one array task each, task i = chunks[i]
};

// The whole script: a bash job array whose logs go to logs/ beside it.
std::string WriteJobScript(const JobScript& job);

// The script of a small job that waits for every task of job `job_id` (of
// `job`) to end, then has `velltrace farm retry` resubmit those that hit the
// time limit, `left` times more at most. Its log: logs/retry.JOB.log.
std::string WriteRetryScript(const JobScript& job, const std::string& job_id, int left);

}  // namespace vcli
