/*
 * Drives Slurm's command-line tools through RunProcess, each call bound by the same timeout, and
 * turns their text into job ids, task states and settings. A task's state has two sources:
 * QueueStates asks squeue, while ParseCompletionLog reads the log whose path CompletionLogPath
 * finds in the scontrol settings. MergeStates joins the two maps by array task id. The functions
 * that return bool keep "could not ask" apart from an empty answer, and write their result only
 * after a successful call. Nothing is remembered between calls, and the Parse functions work on
 * plain text without running a process.
 */
#include "cli/farm/slurm.h"

#include <OpenImageIO/strutil.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "cli/farm/process.h"
#include "cli/options.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;

// Long enough for a busy controller, short enough not to hang a terminal.
constexpr int SLURM_TIMEOUT_SECONDS = 60;

// The text's lines, without trailing spaces and carriage returns, and none
// empty.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : OIIO::Strutil::splits(text, "\n")) {
    const OIIO::string_view kept = OIIO::Strutil::rstrip(line, "\r ");
    if (!kept.empty()) lines.emplace_back(kept);
  }
  return lines;
}

// The value of "Key=value" in a completion-log line. Values hold no spaces
// except a path's, so a value runs to the next " Key=".
std::string Field(const std::string& line, const std::string& key) {
  const std::string tag = key + "=";
  // The space in front keeps "JobId" from matching inside "ArrayJobId=". The last match wins when
  // a key appears more than once.
  size_t at = line.rfind(" " + tag);
  if (at == std::string::npos) {
    // The first key of a line has no space before it, so it is looked for at the very start. A key
    // found in neither way gives an empty value.
    if (line.compare(0, tag.size(), tag) != 0) return "";
    at = 0;
  } else {
    ++at;
  }
  const size_t begin = at + tag.size();
  size_t end = begin;
  for (;;) {
    end = line.find(' ', end);
    if (end == std::string::npos) return line.substr(begin);
    // A space ends the value only if the word after it holds a '='. In "WorkDir=/a/my dir
    // ProcCnt=1" the space after "my" is passed over, because another space comes before the '=',
    // and the value is "/a/my dir".
    const size_t eq = line.find('=', end + 1);
    const size_t space = line.find(' ', end + 1);
    if (eq != std::string::npos && (space == std::string::npos || eq < space)) break;
    ++end;
  }
  return line.substr(begin, end - begin);
}

// squeue's output for `argv`, empty once the controller has forgotten the
// job asked of; false when the queue cannot be asked.
bool AskQueue(const std::vector<std::string>& argv, std::string* out, std::string* error) {
  const ProcessResult r = RunProcess(argv, "", SLURM_TIMEOUT_SECONDS);
  out->clear();
  // squeue fails for a job the controller no longer knows, yet that is an answer: with `out`
  // cleared and true returned, QueueStates yields no tasks and JobQueued says not queued.
  if (r.started && !r.timed_out && r.status != 0 &&
      r.err.find("Invalid job id") != std::string::npos) {
    return true;
  }
  if (!r.started || r.timed_out || r.status != 0) {
    *error = DescribeFailure("squeue", r);
    return false;
  }
  *out = r.out;
  return true;
}

}  // namespace

bool IsActive(const std::string& state) {
  // A state not listed here, the empty one included, counts as ended. MergeStates and JobQueued
  // both depend on this split.
  static const char* const active[] = {"PENDING",   "RUNNING",      "CONFIGURING", "COMPLETING",
                                       "SUSPENDED", "REQUEUED",     "RESIZING",    "SIGNALING",
                                       "STAGE_OUT", "REQUEUE_HOLD", "REQUEUE_FED", "STOPPED"};
  for (const char* a : active) {
    if (state == a) return true;
  }
  return false;
}

SubmitAnswer SubmitJob(const std::string& dir, const std::string& script,
                       const std::vector<std::string>& unset_env) {
  SubmitAnswer a;
  // The script's bytes themselves: a file could change between its check and
  // sbatch's read of it.
  const ProcessResult r =
      RunProcess({"sbatch", "--parsable"}, dir, SLURM_TIMEOUT_SECONDS, script, unset_env);
  // sbatch never ran, so no job can exist and the answer is a plain kNo.
  if (!r.started) {
    a.error = DescribeFailure("sbatch", r);
    a.submitted = Submitted::kNo;
    return a;
  }
  if (r.timed_out || r.status != 0) {
    a.error = DescribeFailure("sbatch", r);
    // The controller's own refusal is final; a message lost on the way (a
    // socket timed out, sbatch killed) may have come after the job was made.
    const bool refused = r.err.find("Batch job submission failed") != std::string::npos &&
                         r.err.find("timed out") == std::string::npos;
    a.submitted = refused ? Submitted::kNo : Submitted::kUnknown;
    return a;
  }
  // "123" or "123;cluster".
  const std::string id = r.out.substr(0, r.out.find_first_of(";\n"));
  int64_t number = 0;
  // The number only checks the text; the id is kept as sbatch wrote it. An exit status of 0 with
  // an unreadable answer may still mean that a job was made, hence kUnknown and not kNo.
  if (!ParseInt(id, 1, INT64_MAX, &number)) {
    a.error = "sbatch answered \"" + r.out + "\", not a job id";
    a.submitted = Submitted::kUnknown;
    return a;
  }
  a.job_id = id;
  a.submitted = Submitted::kYes;
  return a;
}

bool FindSubmitted(const std::string& job_name, const std::string& comment, std::string* job_id,
                   std::string* error) {
  // One line per array instead of one per task, and in every state, so that a job which has
  // already ended is still found while the controller remembers it.
  const ProcessResult r = RunProcess({"squeue", "--noheader", "--states=all", "--array-unique",
                                      "--name=" + job_name, "--format=%F|%k"},
                                     "", SLURM_TIMEOUT_SECONDS);
  if (!r.started || r.timed_out || r.status != 0) {
    *error = DescribeFailure("squeue", r);
    return false;
  }
  job_id->clear();
  for (const std::string& line : Lines(r.out)) {
    // Two pieces at most, so that a '|' within the job's comment stays part of it and the
    // comparison sees the whole.
    const std::vector<std::string> f = OIIO::Strutil::splits(line, "|", 2);
    int64_t number = 0;
    // If several jobs match, the last line's id wins.
    if (f.size() == 2 && f[1] == comment && ParseInt(f[0], 1, INT64_MAX, &number)) *job_id = f[0];
  }
  return true;
}

bool CancelJob(const std::string& job_id, std::string* error) {
  const ProcessResult r = RunProcess({"scancel", job_id}, "", SLURM_TIMEOUT_SECONDS);
  // After a timeout, false leaves open whether the controller took the request.
  if (!r.started || r.timed_out || r.status != 0) {
    *error = DescribeFailure("scancel", r);
    return false;
  }
  return true;
}

TaskStates ParseQueue(const std::string& text) {
  TaskStates states;
  for (const std::string& line : Lines(text)) {
    // The reason is last and may hold a '|'.
    std::vector<std::string> f = OIIO::Strutil::splits(line, "|", 6);
    // A short line gets empty fields, so the indexing below stays in range.
    f.resize(6);
    int64_t id = 0, restarts = 0;
    if (!ParseInt(f[0], 0, INT64_MAX, &id)) continue;  // "N/A": not an array task
    TaskState& s = states[id];
    s.state = f[1];
    s.node = f[2];
    // No restarts is attempt 1, two restarts are attempt 3, and a count that does not parse gives
    // 0, unknown. The upper bound leaves room for the + 1 in an int.
    s.attempt = ParseInt(f[3], 0, INT32_MAX - 1, &restarts) ? static_cast<int>(restarts) + 1 : 0;
    s.time_limit = f[4];
    const std::string reason(OIIO::Strutil::strip(f[5]));
    s.reason = reason == "None" ? "" : reason;
  }
  return states;
}

bool QueueStates(const std::string& job_id, TaskStates* states, std::string* error) {
  // A field with a suffix is printed whole; the last one is padded.
  std::string out;
  // --array gives each task its own line, and the order of the fields must match the indices
  // ParseQueue reads.
  if (!AskQueue({"squeue", "--noheader", "--array", "--states=all", "--jobs=" + job_id,
                 "--Format=ArrayTaskID:|,State:|,NodeList:|,RestartCnt:|,TimeLimit:|,Reason"},
                &out, error)) {
    return false;
  }
  *states = ParseQueue(out);
  return true;
}

bool JobQueued(const std::string& job_id, bool* queued, std::string* error) {
  std::string out;
  if (!AskQueue({"squeue", "--noheader", "--states=all", "--jobs=" + job_id, "--format=%T"}, &out,
                error)) {
    return false;
  }
  *queued = false;
  // One active line is enough; no lines at all leave it false.
  for (const std::string& line : Lines(out)) *queued = *queued || IsActive(line);
  return true;
}

SlurmConfig ParseConfig(const std::string& text) {
  auto trim = [](const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    const size_t e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  SlurmConfig config;
  for (const std::string& line : Lines(text)) {
    // Only the first '=' splits, so "Key = a=b" has the value "a=b". Lines without one, such as
    // headings, are passed over, and a repeated key keeps its last value.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) config[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return config;
}

SlurmConfig ReadConfig() {
  const ProcessResult r = RunProcess({"scontrol", "show", "config"}, "", SLURM_TIMEOUT_SECONDS);
  // An empty config makes CompletionLogPath return "", so a failure here reads as a cluster
  // without a text log.
  if (!r.started || r.timed_out || r.status != 0) return {};
  return ParseConfig(r.out);
}

std::string CompletionLogPath(const SlurmConfig& config) {
  const auto type = config.find("JobCompType");
  const auto location = config.find("JobCompLoc");
  if (type == config.end() || location == config.end() || type->second != "jobcomp/filetxt") {
    return "";
  }
  return location->second;
}

TaskStates ParseCompletionLog(const std::string& text, const std::string& job_id) {
  TaskStates states;
  for (const std::string& line : Lines(text)) {
    if (Field(line, "ArrayJobId") != job_id) continue;
    int64_t id = 0;
    if (!ParseInt(Field(line, "ArrayTaskId"), 0, INT64_MAX, &id)) continue;
    TaskState& s = states[id];
    // Must come before the state is overwritten. A task logged as NODE_FAIL and then COMPLETED
    // ends up COMPLETED, at attempt 2, with requeued_after NODE_FAIL; this relies on the log
    // running from oldest to newest.
    if (!s.state.empty()) s.requeued_after = s.state;
    s.state = Field(line, "JobState");
    s.node = Field(line, "NodeList");
    s.exit_code = Field(line, "ExitCode");
    s.time_limit = Field(line, "TimeLimit");
    s.reason.clear();
    ++s.attempt;
  }
  return states;
}

TaskStates MergeStates(const TaskStates& logged, const TaskStates& queued) {
  TaskStates states = logged;
  for (const auto& kv : queued) {
    // A task missing from the log gets a blank entry with attempt 0 here, so nothing below holds
    // back the queue's state.
    TaskState& s = states[kv.first];
    const TaskState& q = kv.second;
    // The log's ending is final, and the queue's may lag behind it, unless
    // the queue runs the task again: a later attempt than the log ended.
    const bool later = q.attempt > s.attempt && s.attempt > 0;
    // With COMPLETED at attempt 1 in the log, RUNNING at attempt 1 in the queue is skipped, while
    // RUNNING at attempt 2 replaces it. An unknown queue attempt, 0, never counts as later.
    if (!s.state.empty() && !IsActive(s.state) && IsActive(q.state) && !later) continue;
    TaskState merged = q;
    // The logged exit code belongs to the earlier run, so a later attempt takes over only that
    // run's state.
    if (later) {
      merged.requeued_after = s.state;
    } else {
      if (merged.exit_code.empty()) merged.exit_code = s.exit_code;
      if (merged.requeued_after.empty()) merged.requeued_after = s.requeued_after;
    }
    if (merged.attempt == 0) merged.attempt = s.attempt;
    if (merged.time_limit.empty()) merged.time_limit = s.time_limit;
    // Stored last, since the fallbacks above still read the logged fields through `s`.
    s = merged;
  }
  return states;
}

std::string JobFolder(const std::string& job_id) {
  const ProcessResult r =
      RunProcess({"squeue", "--noheader", "--states=all", "--jobs=" + job_id, "--format=%o"}, "",
                 SLURM_TIMEOUT_SECONDS);
  if (r.started && !r.timed_out && r.status == 0) {
    for (const std::string& line : Lines(r.out)) {
      // Only an absolute path can tell the folder; anything else falls through to the completion
      // log.
      if (!line.empty() && line[0] == '/') return fs::path(line).parent_path().string();
    }
  }
  const std::string log = CompletionLogPath(ReadConfig());
  if (log.empty()) return "";
  std::ifstream in(log);
  std::string folder;
  for (std::string line; std::getline(in, line);) {
    // ArrayJobId finds the tasks of an array, JobId a single job. The loop runs on, so the last
    // matching line decides, and a log that cannot be opened gives an empty folder.
    if (Field(line, "ArrayJobId") == job_id || Field(line, "JobId") == job_id) {
      folder = Field(line, "WorkDir");
    }
  }
  return folder;
}

}  // namespace vcli
