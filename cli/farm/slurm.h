// What velltrace asks of Slurm: submitting a job array, and the states of its
// tasks. Accounting may be off (no sacct), so states come from the queue
// while the controller remembers a job, and from the job-completion log
// (jobcomp/filetxt) after.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vcli {

struct TaskState {
  std::string state;      // PENDING, RUNNING, COMPLETED, FAILED, TIMEOUT, ...
  std::string node;       // where it runs or ran
  std::string reason;     // why it waits, from the queue
  std::string exit_code;  // "0:0" (status:signal), from the completion log
  // Slurm runs a task again after a node failure: 1 is the first run, 0
  // unknown. The state that ended the run before, when known.
  int attempt = 0;
  std::string requeued_after;
  std::string time_limit;  // as Slurm writes it (minutes, H:MM:SS, ...)
};
using TaskStates = std::map<int64_t, TaskState>;  // by array task id

// True for a state in which a task may still write frames.
bool IsActive(const std::string& state);

// Whether a submit made a job: kUnknown when sbatch's answer was lost or
// garbled, and only the queue can tell.
enum class Submitted { kYes, kNo, kUnknown };
struct SubmitAnswer {
  Submitted submitted = Submitted::kNo;
  std::string job_id;  // with kYes
  std::string error;   // else
};

// Submits the job script `script` (its text, handed to sbatch on its
// standard input) from `dir`, without the environment variables `unset_env`.
SubmitAnswer SubmitJob(const std::string& dir, const std::string& script,
                       const std::vector<std::string>& unset_env);

// The job named `job_name` with the comment `comment` in the queue: its id,
// or empty when there is none. False when the queue cannot be asked.
bool FindSubmitted(const std::string& job_name, const std::string& comment, std::string* job_id,
                   std::string* error);

// Cancels every task of job `job_id`; false with scancel's message.
bool CancelJob(const std::string& job_id, std::string* error);

// The tasks of job `job_id` the controller knows of; none when it has
// forgotten the job. False when the queue cannot be asked.
bool QueueStates(const std::string& job_id, TaskStates* states, std::string* error);

// Whether the queue still holds job `job_id` (not an array) waiting or
// running. False when the queue cannot be asked.
bool JobQueued(const std::string& job_id, bool* queued, std::string* error);

// Lines of squeue's "task|state|node|restarts|time limit|reason" output.
TaskStates ParseQueue(const std::string& text);

// `scontrol show config`: "Key = value" lines; empty when it cannot be asked.
using SlurmConfig = std::map<std::string, std::string>;
SlurmConfig ParseConfig(const std::string& text);
SlurmConfig ReadConfig();

// The job-completion log's path when the cluster keeps one as text, else "".
std::string CompletionLogPath(const SlurmConfig& config);

// The tasks of array job `job_id` in a jobcomp/filetxt log's text; the last
// line of a task wins (a requeued task ends once more), each line one attempt.
TaskStates ParseCompletionLog(const std::string& text, const std::string& job_id);

// The tasks as the completion log `logged` and the queue `queued` tell them
// together: the log's ending is final unless the queue runs a later attempt.
TaskStates MergeStates(const TaskStates& logged, const TaskStates& queued);

// The folder job `job_id` was submitted from: from the queue while the job is
// known, else from the completion log. Empty when neither knows it.
std::string JobFolder(const std::string& job_id);

}  // namespace vcli
