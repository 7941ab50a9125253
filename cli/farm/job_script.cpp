#include "cli/farm/job_script.h"

#include <OpenImageIO/strutil.h>

#include <cctype>
#include <filesystem>
#include <utility>

#include "cli/options.h"

namespace vcli {
namespace {

constexpr size_t MAX_NAME = 64;
constexpr size_t MAX_DIGITS = 6;  // no Slurm field needs more

bool Digits(const std::string& s, size_t max_length) {
  if (s.empty() || s.size() > max_length) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

}  // namespace

bool CheckPartition(const std::string& text, std::string* error) {
  // A name or a comma-separated list of names, as sbatch takes them.
  // Strutil splits an empty text into no names, which sbatch would not take.
  std::vector<std::string> names = OIIO::Strutil::splits(text, ",");
  if (names.empty()) names.emplace_back();
  for (const std::string& name : names) {
    bool ok = !name.empty() && name.size() <= MAX_NAME;
    for (char c : name) ok = ok && NameChar(c);
    if (!ok) {
      *error = "--partition: \"" + text +
               "\" is not a partition name or a comma-separated list of them (letters, digits, "
               "'_', '-', '.')";
      return false;
    }
  }
  return true;
}

bool TimeLimitSeconds(const std::string& text, int64_t* seconds) {
  if (text == "UNLIMITED" || text == "INFINITE") {
    *seconds = -1;
    return true;
  }
  // Days, then the clock: "D-H:M:S" or "H:M:S"; without days one field is
  // minutes and two are minutes and seconds, with days the first is hours.
  const std::vector<std::string> days = OIIO::Strutil::splits(text, "-", 2);
  bool ok = !days.empty() && (days.size() == 1 || Digits(days.front(), MAX_DIGITS));
  const std::vector<std::string> fields =
      OIIO::Strutil::splits(days.empty() ? "" : days.back(), ":");
  ok = ok && !fields.empty() && fields.size() <= 3;
  for (const std::string& f : fields) ok = ok && Digits(f, MAX_DIGITS);
  if (!ok) return false;
  std::vector<int64_t> v;
  for (const std::string& f : fields) v.push_back(std::stoll(f));
  static const int64_t HMS[] = {3600, 60, 1};
  const int64_t* unit = days.size() == 2 ? HMS : fields.size() == 3 ? HMS : HMS + 1;
  int64_t total = days.size() == 2 ? std::stoll(days.front()) * 86400 : 0;
  for (size_t i = 0; i < v.size(); ++i) total += v[i] * unit[i];
  *seconds = total;
  return true;
}

bool CheckTimeLimit(const std::string& text, std::string* error) {
  // Slurm's forms: M, M:S, H:M:S, D-H, D-H:M, D-H:M:S; or no limit.
  int64_t seconds = 0;
  const bool ok = TimeLimitSeconds(text, &seconds);
  if (!ok) {
    *error = "--time: \"" + text +
             "\" is not a Slurm time limit (minutes, M:S, H:M:S, D-H, D-H:M, D-H:M:S or "
             "UNLIMITED)";
  }
  return ok;
}

bool CheckMemory(const std::string& text, std::string* error) {
  std::string digits = text;
  if (!digits.empty() && std::string("KMGTkmgt").find(digits.back()) != std::string::npos) {
    digits.pop_back();
  }
  if (!Digits(digits, 12)) {
    *error = "--mem: \"" + text +
             "\" is not a memory size for Slurm (a whole number, then K, M, G or T; M if none)";
    return false;
  }
  return true;
}

bool CheckSlurmName(const char* flag, const std::string& text, std::string* error) {
  bool ok = !text.empty() && text.size() <= MAX_NAME;
  for (char c : text) ok = ok && NameChar(c);
  if (!ok) {
    *error = std::string(flag) + ": \"" + text +
             "\" is not a Slurm name (letters, digits, '_', '-', '.')";
  }
  return ok;
}

bool CheckDependency(const std::string& text, std::string* error) {
  static const char* const types[] = {"after",     "afterany",         "afternotok", "afterok",
                                      "aftercorr", "afterburstbuffer", "expand"};
  const char* const joiner = text.find('?') != std::string::npos ? "?" : ",";
  bool ok = !text.empty() && text.size() <= 1024;
  for (const std::string& term : OIIO::Strutil::splits(text, joiner)) {
    const std::vector<std::string> parts = OIIO::Strutil::splits(term, ":");
    ok = ok && !parts.empty();
    if (!ok) break;
    if (term == "singleton") continue;
    bool known = false;
    for (const char* t : types) known = known || parts.front() == t;
    ok = known && parts.size() >= 2;
    for (size_t i = 1; ok && i < parts.size(); ++i) {
      // JOB, JOB_TASK, or JOB+MINUTES for "after".
      const size_t cut = parts[i].find_first_of("_+");
      ok = Digits(parts[i].substr(0, cut), 12) &&
           (cut == std::string::npos || Digits(parts[i].substr(cut + 1), MAX_DIGITS));
    }
  }
  if (!ok) {
    *error = "--dependency: \"" + text +
             "\" is not a Slurm dependency (TYPE:JOB[:JOB...] or singleton, joined by ',' or "
             "'?'; TYPE after, afterany, afterok, afternotok, aftercorr, afterburstbuffer or "
             "expand)";
  }
  return ok;
}

namespace {

// A constraint's operand from `*at`: a feature name or a group, then maybe a
// count. Square brackets hold no square brackets, as Slurm takes them.
bool ConstraintExpr(const std::string& s, size_t* at, int depth, bool in_square);

bool ConstraintTerm(const std::string& s, size_t* at, int depth, bool in_square) {
  constexpr int MAX_DEPTH = 8;
  if (*at < s.size() && (s[*at] == '(' || s[*at] == '[')) {
    const bool square = s[*at] == '[';
    if (depth >= MAX_DEPTH || (square && in_square)) return false;
    ++*at;
    if (!ConstraintExpr(s, at, depth + 1, in_square || square)) return false;
    if (*at >= s.size() || s[*at] != (square ? ']' : ')')) return false;
    ++*at;
  } else {
    const size_t begin = *at;
    while (*at < s.size() && NameChar(s[*at])) ++*at;
    if (*at == begin || *at - begin > MAX_NAME) return false;
  }
  if (*at < s.size() && s[*at] == '*') {
    const size_t begin = ++*at;
    while (*at < s.size() && std::isdigit(static_cast<unsigned char>(s[*at]))) ++*at;
    if (!Digits(s.substr(begin, *at - begin), MAX_DIGITS)) return false;
  }
  return true;
}

bool ConstraintExpr(const std::string& s, size_t* at, int depth, bool in_square) {
  for (;;) {
    if (!ConstraintTerm(s, at, depth, in_square)) return false;
    if (*at >= s.size() || (s[*at] != '&' && s[*at] != '|')) return true;
    ++*at;
  }
}

}  // namespace

bool CheckConstraint(const std::string& text, std::string* error) {
  size_t at = 0;
  const bool ok = text.size() <= 1024 && ConstraintExpr(text, &at, 0, false) && at == text.size();
  if (!ok) {
    *error = "--constraint: \"" + text +
             "\" is not a Slurm constraint (feature names joined by '&' or '|', each maybe "
             "NAME*COUNT, grouped in '(...)' or '[...]')";
  }
  return ok;
}

bool CheckMailType(const std::string& text, std::string* error) {
  static const char* const types[] = {
      "NONE",          "BEGIN",          "END",        "FAIL",       "REQUEUE",
      "ALL",           "INVALID_DEPEND", "STAGE_OUT",  "TIME_LIMIT", "TIME_LIMIT_90",
      "TIME_LIMIT_80", "TIME_LIMIT_50",  "ARRAY_TASKS"};
  // Strutil splits an empty text into no types, which sbatch would not take.
  std::vector<std::string> words = OIIO::Strutil::splits(text, ",");
  if (words.empty()) words.emplace_back();
  bool ok = text.size() <= 1024;
  for (const std::string& word : words) {
    bool known = false;
    for (const char* t : types) known = known || OIIO::Strutil::iequals(word, t);
    ok = ok && known;
  }
  if (!ok) {
    std::string names;
    for (const char* t : types) names += std::string(names.empty() ? "" : ", ") + t;
    *error = "--mail-type: \"" + text +
             "\" is not a comma-separated list of Slurm's mail events (" + names + ")";
  }
  return ok;
}

bool CheckMailUser(const std::string& text, std::string* error) {
  // A login name, or an address: its part before '@' and a host name after.
  const std::vector<std::string> parts = OIIO::Strutil::splits(text, "@");
  bool ok = !text.empty() && text.size() <= 254 && text[0] != '-' && parts.size() <= 2;
  for (size_t i = 0; ok && i < parts.size(); ++i) {
    ok = !parts[i].empty();
    for (char c : parts[i]) ok = ok && (NameChar(c) || (i == 0 && c == '+'));
  }
  if (!ok) {
    *error = "--mail-user: \"" + text +
             "\" is not a user name or a mail address (letters, digits, '_', '-', '.', "
             "'+' and one '@')";
  }
  return ok;
}

std::vector<Chunk> PlanChunks(const std::vector<int64_t>& frames, int64_t per_chunk) {
  std::vector<Chunk> chunks;
  if (per_chunk < 1) per_chunk = 1;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i % static_cast<size_t>(per_chunk) == 0) chunks.emplace_back();
    Chunk& c = chunks.back();
    if (!c.empty() && c.back().last + 1 == frames[i]) {
      c.back().last = frames[i];
    } else {
      c.push_back(FrameRange{frames[i], frames[i]});
    }
  }
  return chunks;
}

std::string RangesText(const Chunk& chunk) {
  std::string text;
  for (const FrameRange& r : chunk) {
    if (!text.empty()) text += ' ';
    text += std::to_string(r.first);
    if (r.last != r.first) text += "-" + std::to_string(r.last);
  }
  return text;
}

bool ParseRanges(const std::string& text, Chunk* chunk) {
  Chunk c;
  if (text.empty()) return false;
  for (const std::string& word : OIIO::Strutil::splits(text, " ")) {
    FrameRange r;
    // "A" or "A-B".
    const std::vector<std::string> ends = OIIO::Strutil::splits(word, "-");
    const bool ok = (ends.size() == 1 || ends.size() == 2) &&
                    ParseInt(ends.front(), 0, INT64_MAX, &r.first) &&
                    ParseInt(ends.back(), 0, INT64_MAX, &r.last);
    if (!ok || r.last < r.first) return false;
    c.push_back(r);
  }
  *chunk = std::move(c);
  return true;
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::string JobName(const std::string& base) {
  std::string name = "velltrace-";
  for (char c : base) {
    if (name.size() >= MAX_NAME) break;
    name += NameChar(c) ? c : '_';
  }
  return name;
}

namespace {

// "#SBATCH --flag=value" for each flag given a value.
template <size_t N>
std::string SbatchLines(const std::pair<const char*, std::string> (&flags)[N]) {
  std::string s;
  for (const auto& f : flags) {
    if (!f.second.empty()) s += std::string("#SBATCH --") + f.first + "=" + f.second + "\n";
  }
  return s;
}

// The lines sbatch reads: every value in them checked against its grammar.
std::string SlurmLines(const JobScript& job) {
  const SlurmRequest& r = job.slurm;
  const std::string array = "0-" + std::to_string(job.chunks.empty() ? 0 : job.chunks.size() - 1) +
                            (r.max_running > 0 ? "%" + std::to_string(r.max_running) : "");
  // Each flag as sbatch takes it; an empty value is not asked for.
  const std::pair<const char*, std::string> flags[] = {
      {"job-name", job.job_name},
      {"array", array},
      {"output", "logs/%A_%a.log"},
      {"open-mode", "append"},  // a requeued task's log keeps every attempt
      {"comment", job.comment},
      {"partition", r.partition},
      {"time", r.time},
      {"cpus-per-task", r.cpus_per_task > 0 ? std::to_string(r.cpus_per_task) : ""},
      {"mem", r.mem},
      {"account", r.account},
      {"qos", r.qos},
      {"dependency", r.dependency},
      {"nice", r.nice ? std::to_string(*r.nice) : ""},
      {"constraint", r.constraint},
      {"mail-type", r.mail_type},
      {"mail-user", r.mail_user},
  };
  return SbatchLines(flags);
}

// The script's fixed parts, as bash reads them; what changes from one
// submit to the next is set in variables before them.

// Who runs, and how it says what went wrong.
const char* const TASK_SETUP = R"sh(set -u
node=${SLURMD_NODENAME:-$(hostname)}
task=${SLURM_ARRAY_TASK_ID:-}
# Slurm runs a task again after its node failed; the log keeps each run
# after a line that says which.
restarts=${SLURM_RESTART_COUNT:-0}
case $restarts in '' | *[!0-9]*) restarts=0 ;; esac
printf 'velltrace farm: task %s attempt %s on node %s\n' "$task" "$((10#$restarts + 1))" \
  "$node" >&2
fail() {
  printf 'velltrace farm: task %s on node %s: %s\n' "$task" "$node" "$1" >&2
  exit 2
}
)sh";

// The scene as submitted and no other: a copy is checked, then rendered, so
// that it cannot change between the two. The copy is named by its task, so
// that status tells whose copy a dead task left.
const char* const SCENE_CHECK = R"sh(array_job=${SLURM_ARRAY_JOB_ID:-0}
copy=$(mktemp "${scene%/*}/logs/scene.${array_job//[!0-9]/}_${task//[!0-9]/}.XXXXXX") ||
  fail "cannot make a copy of $scene"
trap 'rm -f "$copy"' EXIT
cp "$scene" "$copy" || fail "cannot read $scene"
printf '%s  %s\n' "$scene_sha256" "$copy" | sha256sum --check --status ||
  fail "$scene is not the scene submitted (its SHA-256 differs; edited since?): submit again"
scene=$copy
)sh";

// The task's allocation, never the node's cores: other tasks share them.
const char* const THREADS_FROM_ALLOCATION =
    R"sh(threads=${SLURM_CPUS_PER_TASK:-${SLURM_JOB_CPUS_PER_NODE:-1}}
threads=${threads%%[!0-9]*}
[ -n "$threads" ] && [ "$threads" -gt 0 ] || threads=1
thread_args=(--threads "$threads")
)sh";

// Each run of the task's frames rendered, run again on failure up to the
// retries, then written down for status: a frame written down is taken
// without being read again, one that is not is only read again. Bad input
// (status 2) fails the same way every time: never run again. Render's JSON
// events put a line a frame in the log, for status to count.
const char* const RENDER_LOOP = R"sh(for range in $frames; do
  run=0
  until "$velltrace" render --plugin "$plugin" --scene "$scene" --frames "$range" \
      --no-clobber --progress json "${thread_args[@]}"; do
    status=$?
    [ "$status" -ne 2 ] && [ "$run" -lt "$retries" ] || exit "$status"
    run=$((run + 1))
    printf 'velltrace farm: task %s: frames %s failed (status %s); run %s of %s again\n' \
      "$task" "$range" "$status" "$run" "$retries" >&2
  done
  "$velltrace" farm record "$farm" "$range" ||
    printf 'velltrace farm: task %s: frames %s are not written down; status reads them\n' \
      "$task" "$range" >&2
done
)sh";

// A shell variable set to `value`, quoted.
std::string Variable(const char* name, const std::string& value) {
  return std::string(name) + "=" + ShellQuote(value) + "\n";
}

}  // namespace

std::string WriteJobScript(const JobScript& job) {
  std::string s;
  s += "#!/bin/bash\n";
  s += "# velltrace farm: each task of this array renders one chunk of frames with the\n";
  s += "# scene frozen beside this script; files are renamed into place whole, and a\n";
  s += "# frame already there is left alone. Logs: logs/JOB_TASK.log, every attempt.\n";
  s += SlurmLines(job);
  s += TASK_SETUP;
  s += Variable("velltrace", job.velltrace) + Variable("plugin", job.plugin) +
       Variable("scene", job.scene) +
       Variable("farm", std::filesystem::path(job.scene).parent_path().string()) +
       Variable("output_dir", job.output_dir);
  s += "# Every input as the submitting machine saw it: a node that does not see\n";
  s += "# one (storage not shared, not mounted) says so instead of rendering.\n";
  s += "for input in \"$velltrace\" \"$plugin\" \"$scene\"";
  for (const std::string& in : job.inputs) s += " \\\n    " + ShellQuote(in);
  s += "; do\n";
  s += "  [ -r \"$input\" ] || fail \"cannot see $input\"\n";
  s += "done\n";
  s += "[ -d \"$output_dir\" ] && [ -w \"$output_dir\" ] || fail \"cannot write to $output_dir\"\n";
  if (!job.scene_sha256.empty()) s += Variable("scene_sha256", job.scene_sha256) + SCENE_CHECK;
  s += "case $task in\n";
  for (size_t i = 0; i < job.chunks.size(); ++i) {
    s += "  " + std::to_string(i) + ") frames=" + ShellQuote(RangesText(job.chunks[i])) + " ;;\n";
  }
  s += "  *) fail \"this script has no chunk for array task '$task'\" ;;\n";
  s += "esac\n";
  s += job.pass_threads ? THREADS_FROM_ALLOCATION : "thread_args=()\n";
  s += "retries=" + std::to_string(job.retries) + "\n";
  s += RENDER_LOOP;
  return s;
}

std::string WriteRetryScript(const JobScript& job, const std::string& job_id, int left) {
  const SlurmRequest& r = job.slurm;
  const std::string farm = std::filesystem::path(job.scene).parent_path().string();
  // A few minutes, or the tasks' own limit where that is shorter (the
  // partition may allow no more).
  constexpr int64_t RETRY_JOB_SECONDS = 600;
  int64_t limit = 0;
  const std::string time =
      TimeLimitSeconds(r.time, &limit) && limit > 0 && limit < RETRY_JOB_SECONDS
          ? r.time
          : std::to_string(RETRY_JOB_SECONDS / 60);
  // Where and for whom the tasks ran; it only reads logs and runs sbatch.
  const std::pair<const char*, std::string> flags[] = {
      {"job-name", job.job_name + "-retry"},
      {"dependency", "afterany:" + job_id},
      {"output", "logs/retry." + job_id + ".log"},
      {"open-mode", "append"},
      {"time", time},
      {"cpus-per-task", "1"},
      {"partition", r.partition},
      {"account", r.account},
      {"qos", r.qos},
  };
  std::string s = "#!/bin/bash\n";
  s += "# velltrace farm: once every task of job " + job_id +
       " has ended, its tasks that hit the\n# time limit are submitted again.\n";
  s += SbatchLines(flags);
  // The tasks it submits get the submitting user's environment, not this
  // job's allocation (its SLURM_CPUS_PER_TASK would set their threads).
  s += "for v in $(compgen -e SLURM_); do [ \"$v\" = SLURM_CONF ] || unset \"$v\"; done\n";
  s += "exec " + ShellQuote(job.velltrace) + " farm retry " + ShellQuote(farm) + " " + job_id +
       " " + std::to_string(left) + "\n";
  return s;
}

}  // namespace vcli
