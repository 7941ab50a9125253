#include "cli/farm/farm_command.h"

#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "cli/commands.h"
#include "cli/farm/farm_files.h"
#include "cli/farm/frames.h"
#include "cli/farm/job_script.h"
#include "cli/farm/safety.h"
#include "cli/farm/slurm.h"
#include "cli/farm/task_log.h"
#include "cli/render/layer_stage.h"
#include "cli/render/output.h"
#include "host/cpu_budget.h"
#include "media/output_file.h"
#include "media/text.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;

constexpr int64_t MAX_CHUNK = 1000000;
constexpr int64_t MAX_CPUS_PER_TASK = 4096;
constexpr int64_t MAX_RUNNING = 1000000;
constexpr int64_t MAX_RETRIES = 100;
constexpr int64_t MAX_NICE = 2147483645;  // sbatch's range, either way
constexpr size_t MAX_LISTED = 8;          // broken files or tasks named one by one
// How long a request sbatch sent may still make a job: munge's credentials
// live 300 s by default, and the controller refuses one older; twice that
// for clocks and sites that lengthen it.
constexpr int64_t PENDING_SECONDS = 600;
const char* const SCENE_FILE = "scene.json";
const char* const SCRIPT_FILE = "job.sh";
const char* const RECORD_FILE = "farm.json";
const char* const RECORDS_DIR = "records";  // one file per frame a task finished

void Say(const std::string& message) {
  std::fprintf(stderr, "velltrace farm: %s\n", message.c_str());
}

// Reading frames back is bound by storage soon after a few threads.
int SurveyThreads() {
  return std::min(vhost::CpuBudget(), 8);
}

// "1 frame", "24 frames", for the sizes of lists.
std::string Counted(size_t n, const char* one, const char* many) {
  return Count(static_cast<int64_t>(n), one, many);
}

// The path absolute, its links kept: the effect's files are found beside the
// module by the path it was given.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec);
  return (ec ? fs::path(path) : p).lexically_normal().string();
}

// The path absolute, through every link of the part that exists.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec);
  if (ec) return fs::path(path).lexically_normal().string();
  const fs::path r = fs::weakly_canonical(p, ec);
  return (ec ? p : r).lexically_normal().string();
}

// A scene as every task will render it, frozen at submit time.
struct FrozenScene {
  nlohmann::json scene;               // the options as a scene file holds them
  Scene parsed;                       // the same, checked
  std::string velltrace;              // this renderer, which the tasks run
  std::string plugin;                 // --plugin of every task: a scene cannot name code
  std::vector<std::string> inputs;    // files each task reads
  std::vector<FramePattern> outputs;  // each frame's files: the frame, its "_without" twin
  std::string output_dir;
  std::string farm_dir;
  std::vector<int64_t> frames;  // those of first..last to render, ascending
};

// --frames as a list ("1-100x2", "1,5,10-20"): the tasks render its frames
// only; the scene checks its first to last as render would. Empty for one
// run of frames, which render takes as it is.
std::vector<int64_t> FrameListOf(Options* given) {
  if (!given->count("frames")) return {};
  OptionValue& v = given->at("frames");
  constexpr int64_t MAX_LISTED_FRAME = std::numeric_limits<int32_t>::max() / 1000;
  std::vector<int64_t> frames;
  std::string error;
  if (!ParseFrameList(v.text, 0, MAX_LISTED_FRAME, &frames, &error)) {
    throw Failure(EXIT_BAD_INPUT, v.origin + ": " + error);
  }
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  if (frames.empty() || frames.back() - frames.front() + 1 == static_cast<int64_t>(frames.size())) {
    return {};
  }
  v.text = std::to_string(frames.front()) + "-" + std::to_string(frames.back());
  return frames;
}

// Submit's own flags: the same table rows as render's, read and checked as
// they are parsed.
OptionSpec Row(const char* name, const char* value_name, const char* help, ValueKind kind,
               const char* dflt, const char* dflt_note, double lo = 0, double hi = 0) {
  OptionSpec o{};
  o.name = name;
  o.value_name = value_name;
  o.help = help;
  o.kind = kind;
  o.dflt = dflt;
  o.dflt_note = dflt_note;
  o.lo = lo;
  o.hi = hi;
  return o;
}

const std::vector<OptionSpec>& SubmitOptions() {
  using K = ValueKind;
  static const std::vector<OptionSpec> options = {
      Row("chunk", "N", "frames per array task", K::kInt, "10", "", 1, MAX_CHUNK),
      Row("partition", "NAME", "Slurm partition", K::kText, "", "the cluster's default"),
      Row("time", "D-HH:MM:SS", "Slurm time limit of each task", K::kText, "", "the partition's"),
      Row("cpus-per-task", "N", "CPUs of each task, its render threads", K::kInt, "", "Slurm's", 1,
          MAX_CPUS_PER_TASK),
      Row("mem", "SIZE[K|M|G|T]", "Slurm memory per node of each task", K::kText, "",
          "the partition's"),
      Row("account", "NAME", "Slurm account the tasks are charged to", K::kText, "",
          "the user's default"),
      Row("qos", "NAME", "Slurm quality of service of the tasks", K::kText, "",
          "the account's default"),
      Row("dependency", "TYPE:JOB[:JOB...]", "Slurm dependency of the job, e.g. afterok:1234",
          K::kText, "", "none"),
      Row("max-running", "N", "array tasks running at once (the array's %N)", K::kInt, "",
          "no limit", 1, MAX_RUNNING),
      Row("nice", "N", "Slurm scheduling adjustment (negative: privileged users only)", K::kInt, "",
          "none", -MAX_NICE, MAX_NICE),
      Row("constraint", "FEATURES", "Slurm node features the tasks need, e.g. avx512&bigmem",
          K::kText, "", "any node"),
      Row("mail-type", "EVENTS", "Slurm mail events, e.g. END,FAIL", K::kText, "", "none"),
      Row("mail-user", "USER", "who Slurm mails of --mail-type", K::kText, "",
          "the submitting user"),
      Row("retries", "N",
          "runs again of a render that failed (never of bad input), and resubmits of tasks that "
          "hit the time limit",
          K::kInt, "0", "", 0, MAX_RETRIES),
      Row("dry-run", "", "print the job script; write and submit nothing", K::kFlag, "off", ""),
      Row("json", "", "print the job id, its tasks and frames as JSON", K::kFlag, "off", ""),
  };
  return options;
}

OptionValue SubmitValue(const Options& given, const char* name) {
  for (const OptionSpec& o : SubmitOptions()) {
    if (o.name == std::string(name)) return ValueOf(given, o);
  }
  throw Failure(EXIT_FAILED, std::string("no farm option ") + name);
}

// What a task cannot do: one sheet needs frames of every chunk, and tasks
// keep what is there (the job script says so itself).
void RefuseForTasks(Options* given) {
  if (given->count("contact-sheet")) {
    throw Failure(EXIT_BAD_INPUT, given->at("contact-sheet").origin +
                                      ": a sheet of frames from every chunk cannot be made by "
                                      "one task; make it with velltrace render once the frames "
                                      "are done");
  }
  if (given->count("overwrite") && given->at("overwrite").on) {
    throw Failure(EXIT_BAD_INPUT, given->at("overwrite").origin +
                                      ": farm tasks never replace a frame; remove the frames "
                                      "to have them rendered again");
  }
  given->erase("overwrite");
  given->erase("no-clobber");
}

// Submit makes frames, which tasks write each on their own; one movie would
// be written whole by each of them.
void RefuseMovie(const Scene& scene, const Options& given) {
  if (scene.output_movie.empty()) return;
  const std::string origin = given.count("output") ? given.at("output").origin : "--output";
  throw Failure(EXIT_BAD_INPUT, origin + ": " + scene.output_movie +
                                    " is one movie, which no task can write alone; render "
                                    "frames on the farm (e.g. --output frames/f_####.png) and "
                                    "join them into a movie once they are done");
}

// Checks `given` as render does, by render's own stages: the effect loaded
// for its controls, the layer set up (which gives the frames, the rate and
// the files every node reads) and the outputs checked against it. Every path
// is made absolute and resolved, so that a path through a link is the same
// render. Throws Failure.
FrozenScene FreezeScene(Options given) {
  RefuseForTasks(&given);
  const std::vector<int64_t> listed = FrameListOf(&given);
  for (auto& kv : given) {
    if (FindOption(kv.first)->path && !kv.second.text.empty()) {
      kv.second.text = kv.first == "plugin" ? Absolute(kv.second.text) : Resolved(kv.second.text);
    }
  }
  FrozenScene f;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Failure(EXIT_FAILED, "cannot tell where this velltrace is: " + ec.message());
  f.velltrace = self.string();
  const std::unique_ptr<Effect> effect =
      LoadEffect(given.count("plugin") ? given.at("plugin").text : "", false);
  // The default module is frozen too: every task loads the same one.
  given.emplace("plugin", OptionValue(Absolute(effect->files.module_path), "--plugin"));
  f.parsed = CheckScene(given, RenderControls(*effect), *effect);
  RefuseMovie(f.parsed, given);
  f.frames = listed;
  f.inputs.push_back(Absolute(effect->files.module_path));
  if (!effect->files.descriptor_path.empty()) {
    f.inputs.push_back(Absolute(effect->files.descriptor_path));
  }
  const LayerSetup layer = SetUpLayer(given, &f.parsed, 1);
  // Its ends stand for a sequence on the nodes.
  if (!layer.files.empty()) f.inputs.push_back(layer.files.front());
  if (layer.files.size() > 1) f.inputs.push_back(layer.files.back());
  if (!given.count("output")) {
    std::string error;
    given["output"] = OptionValue(Resolved(f.parsed.output.text()), "--output");
    FramePattern::Parse(given.at("output").text, &f.parsed.output, &error);
  }
  FrameOutput check(f.parsed, layer.files);  // no frame may replace a layer file
  if (f.frames.empty()) {
    for (int64_t n = f.parsed.first_frame; n <= f.parsed.last_frame; ++n) f.frames.push_back(n);
  }
  f.outputs.push_back(f.parsed.output);
  if (f.parsed.compare) f.outputs.push_back(ComparePattern(f.parsed.output));
  f.output_dir = fs::path(f.parsed.output.Format(f.parsed.first_frame)).parent_path().string();
  f.farm_dir = (fs::path(f.output_dir) / (FarmName(f.parsed.output) + ".farm")).string();
  f.plugin = given.at("plugin").text;
  given.erase("plugin");
  // Written by the table that reads it back: numbers stay numbers.
  f.scene = nlohmann::json::object();
  for (const auto& kv : given) f.scene[kv.first] = ToJson(*FindOption(kv.first), kv.second);
  return f;
}

bool IsJobId(const std::string& text) {
  int64_t v = 0;
  return ParseInt(text, 1, INT64_MAX, &v) && text[0] != '+' && text[0] != '-';
}

// The farm folder that `target` names: a farm folder itself, an output
// folder holding one, or a job id.
bool FindFarmFolder(const std::string& target, std::string* dir, std::string* error) {
  std::error_code ec;
  if (!fs::exists(target, ec) && IsJobId(target)) {
    *dir = JobFolder(target);
    if (dir->empty()) {
      *error = "job " + target + " is known neither to the queue nor to a job-completion log";
      return false;
    }
    return true;
  }
  if (fs::is_regular_file(fs::path(target) / RECORD_FILE, ec)) {
    *dir = target;
    return true;
  }
  if (!fs::is_directory(target, ec)) {
    *error = target + " is neither a folder nor a job id";
    return false;
  }
  std::vector<std::string> found;
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".farm" && fs::is_regular_file(it->path() / RECORD_FILE, ec)) {
      found.push_back(it->path().string());
    }
  }
  std::sort(found.begin(), found.end());
  if (found.size() == 1) {
    *dir = found[0];
    return true;
  }
  if (found.empty()) {
    *error = target + " holds no farm render (a NAME.farm folder made by velltrace farm submit)";
  } else {
    *error = target + " holds several farm renders; name one:";
    for (const std::string& f : found) *error += " " + f;
  }
  return false;
}

bool ReadRecord(const std::string& dir, FarmRecord* record, std::string* error) {
  nlohmann::json doc;
  const std::string path = (fs::path(dir) / RECORD_FILE).string();
  if (!ReadJsonFile(path, &doc, error)) return false;
  if (!RecordFromJson(doc, record, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

std::vector<FramePattern> Patterns(const FarmRecord& record) {
  std::vector<FramePattern> patterns;
  for (const std::string& o : record.outputs) {
    FramePattern p;
    std::string ignored;
    FramePattern::Parse(o, &p, &ignored);
    patterns.push_back(p);
  }
  return patterns;
}

// The tasks of one job: the queue's word while it has one, the completion
// log's after.
TaskStates JobStates(const FarmJob& job, const std::string& log_text, std::string* note) {
  TaskStates states = ParseCompletionLog(log_text, job.id);
  TaskStates queued;
  std::string error;
  if (QueueStates(job.id, &queued, &error)) {
    states = MergeStates(states, queued);
  } else if (note->empty()) {
    *note = error;
  }
  return states;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the tasks ask of Slurm, each value checked against Slurm's grammar.
SlurmRequest SlurmRequestOf(const Options& given) {
  SlurmRequest slurm;
  slurm.cpus_per_task = static_cast<int>(SubmitValue(given, "cpus-per-task").integer);
  slurm.partition = SubmitValue(given, "partition").text;
  slurm.time = SubmitValue(given, "time").text;
  slurm.mem = SubmitValue(given, "mem").text;
  slurm.account = SubmitValue(given, "account").text;
  slurm.qos = SubmitValue(given, "qos").text;
  slurm.dependency = SubmitValue(given, "dependency").text;
  slurm.max_running = static_cast<int>(SubmitValue(given, "max-running").integer);
  const OptionValue nice = SubmitValue(given, "nice");
  if (!nice.text.empty()) slurm.nice = nice.integer;
  slurm.constraint = SubmitValue(given, "constraint").text;
  slurm.mail_type = SubmitValue(given, "mail-type").text;
  slurm.mail_user = SubmitValue(given, "mail-user").text;
  std::string error;
  if ((!slurm.partition.empty() && !CheckPartition(slurm.partition, &error)) ||
      (!slurm.time.empty() && !CheckTimeLimit(slurm.time, &error)) ||
      (!slurm.mem.empty() && !CheckMemory(slurm.mem, &error)) ||
      (!slurm.account.empty() && !CheckSlurmName("--account", slurm.account, &error)) ||
      (!slurm.qos.empty() && !CheckSlurmName("--qos", slurm.qos, &error)) ||
      (!slurm.dependency.empty() && !CheckDependency(slurm.dependency, &error)) ||
      (!slurm.constraint.empty() && !CheckConstraint(slurm.constraint, &error)) ||
      (!slurm.mail_type.empty() && !CheckMailType(slurm.mail_type, &error)) ||
      (!slurm.mail_user.empty() && !CheckMailUser(slurm.mail_user, &error))) {
    throw Failure(EXIT_BAD_INPUT, error);
  }
  // Slurm mails no event unless told which: an address alone would be lost.
  if (!slurm.mail_user.empty() && slurm.mail_type.empty()) {
    throw Failure(
        EXIT_BAD_INPUT,
        "--mail-user: Slurm mails nothing without --mail-type (e.g. --mail-type END,FAIL)");
  }
  return slurm;
}

// A frozen scene with each value as the option table writes it now: earlier
// versions froze every value as text ("samples": "4"), and those are the same
// render as the numbers written today.
nlohmann::json AsWrittenNow(const nlohmann::json& scene) {
  nlohmann::json out = scene;
  for (auto it = out.begin(); it != out.end(); ++it) {
    const OptionSpec* spec = FindOption(it.key());
    OptionValue value;
    std::string why;
    if (spec && ReadJson(*spec, it.value(), &value, &why)) *it = ToJson(*spec, value);
  }
  return out;
}

// The record of earlier submits of these frames, when they were of the same
// render: frames of other settings or of another module would not match.
FarmRecord EarlierRecord(const FrozenScene& frozen) {
  const fs::path dir = frozen.farm_dir;
  const std::string scene_file = (dir / SCENE_FILE).string();
  FarmRecord record;
  std::error_code ec;
  if (!fs::exists(scene_file, ec)) return record;
  std::string error;
  nlohmann::json before;
  if (!ReadJsonFile(scene_file, &before, &error)) throw Failure(EXIT_BAD_INPUT, error);
  if (!before.is_object()) throw Failure(EXIT_BAD_INPUT, scene_file + ": not a frozen scene");
  if (!SameRender(AsWrittenNow(before), frozen.scene)) {
    throw Failure(EXIT_BAD_INPUT, "the frames in " + frozen.output_dir +
                                      " were submitted with other settings (" + scene_file +
                                      "); submit that scene again, or remove its frames and " +
                                      dir.string() + " first");
  }
  if (fs::exists(dir / RECORD_FILE, ec) && !ReadRecord(dir.string(), &record, &error)) {
    throw Failure(EXIT_BAD_INPUT, error);
  }
  if (!record.plugin.empty() && record.plugin != frozen.plugin) {
    throw Failure(EXIT_BAD_INPUT, "the frames in " + frozen.output_dir + " were rendered with " +
                                      record.plugin + ", not " + frozen.plugin);
  }
  return record;
}

// Tasks still queued would render the same missing frames again, and a job
// still to resubmit timed-out tasks would submit them beside this submit.
// `resubmitting`: this is that job.
void CheckNoTaskActive(const FarmRecord& record, bool resubmitting) {
  for (const std::string& id : resubmitting ? std::vector<std::string>{} : record.retry_jobs) {
    bool queued = false;
    std::string error;
    if (!JobQueued(id, &queued, &error)) throw Failure(EXIT_FAILED, error);
    if (queued) {
      throw Failure(EXIT_BAD_INPUT, "job " + id +
                                        " resubmits the tasks of these frames that hit their "
                                        "time limit once their job ends (wait for it, or "
                                        "scancel " +
                                        id + ")");
    }
  }
  for (const FarmJob& job : record.jobs) {
    TaskStates states;
    std::string error;
    if (!QueueStates(job.id, &states, &error)) throw Failure(EXIT_FAILED, error);
    for (const auto& kv : states) {
      if (IsActive(kv.second.state)) {
        throw Failure(EXIT_BAD_INPUT, "job " + job.id + " of these frames is still " +
                                          kv.second.state + " (wait for it, or scancel " + job.id +
                                          ")");
      }
    }
  }
}

// A file there but unreadable is not replaced (tasks keep what exists): the
// user removes it.
void CheckNoneBroken(const FrameSurvey& survey) {
  if (survey.broken.empty()) return;
  std::string list;
  for (size_t i = 0; i < survey.broken.size() && i < MAX_LISTED; ++i) {
    list += "\n  " + survey.broken[i];
  }
  throw Failure(EXIT_BAD_INPUT, Counted(survey.broken_frames.size(), "frame is", "frames are") +
                                    " there but unreadable; remove them to have them rendered "
                                    "again:" +
                                    list);
}

// Array task ids run from 0 to MaxArraySize - 1 on this cluster.
void CheckArraySize(size_t chunks, size_t frames) {
  const SlurmConfig config = ReadConfig();
  int64_t max_array = 0;
  if (!config.count("MaxArraySize") ||
      !ParseInt(config.at("MaxArraySize"), 1, INT64_MAX, &max_array) ||
      static_cast<int64_t>(chunks) <= max_array) {
    return;
  }
  throw Failure(EXIT_BAD_INPUT,
                Counted(chunks, "chunk is", "chunks are") +
                    " more array tasks than this cluster takes (MaxArraySize " +
                    std::to_string(max_array) + "): give a --chunk of at least " +
                    std::to_string((static_cast<int64_t>(frames) + max_array - 1) / max_array));
}

// The frames' part of status: how many are whole, which are not.
void PrintFrames(const std::string& dir, const FarmRecord& record, const FrameSurvey& survey) {
  const std::vector<int64_t> frames = RecordFrames(record);
  const int64_t count = static_cast<int64_t>(frames.size());
  std::printf("%s: frames %s of %s\n", dir.c_str(), FrameListText(frames).c_str(),
              record.outputs.front().c_str());
  std::printf("frames: %zu of %lld whole", survey.whole.size(), static_cast<long long>(count));
  if (!survey.missing.empty()) {
    std::printf(", %zu missing (%s)", survey.missing.size(), FrameListText(survey.missing).c_str());
  }
  if (!survey.broken_frames.empty()) {
    std::printf(", %zu unreadable (%s)", survey.broken_frames.size(),
                FrameListText(survey.broken_frames).c_str());
  }
  std::printf("\n");
  for (size_t i = 0; i < survey.broken.size() && i < MAX_LISTED; ++i) {
    std::printf("  unreadable: %s\n", survey.broken[i].c_str());
  }
}

// What status says of one array task.
struct TaskReport {
  std::string job;
  size_t task = 0;
  Chunk frames;
  TaskState s;
  int64_t missing = 0;  // its frames not whole
  std::string log;      // its log
  TaskLog run;          // what the log says of the last attempt, once it ran
  std::string advice;   // after a time limit: what would fit
};

enum class Group { kDone, kFailed, kRunning, kPending };

Group GroupOf(const std::string& state) {
  if (state == "COMPLETED" || state == "DONE") return Group::kDone;
  if (state == "PENDING" || state == "REQUEUED" || state == "REQUEUE_HOLD") return Group::kPending;
  return IsActive(state) ? Group::kRunning : Group::kFailed;
}

int64_t FrameCount(const Chunk& chunk) {
  int64_t n = 0;
  for (const FrameRange& r : chunk) n += r.last - r.first + 1;
  return n;
}

// The report of task `t` of `job` from its state and log; a task nobody
// knows of is judged by its frames (all whole: done).
TaskReport ReportTask(const FarmJob& job, size_t t, const TaskStates& states,
                      const std::set<int64_t>& whole, const std::string& dir) {
  TaskReport r;
  r.job = job.id;
  r.task = t;
  r.frames = job.chunks[t];
  const auto it = states.find(static_cast<int64_t>(t));
  if (it != states.end()) r.s = it->second;
  for (const FrameRange& range : r.frames) {
    for (int64_t f = range.first; f <= range.last; ++f) r.missing += whole.count(f) ? 0 : 1;
  }
  if (r.s.state.empty()) r.s.state = r.missing == 0 ? "DONE" : "UNKNOWN";
  if (r.s.node == "(null)") r.s.node.clear();
  r.log = (fs::path(dir) / "logs" / (job.id + "_" + std::to_string(t) + ".log")).string();
  if (GroupOf(r.s.state) != Group::kPending) r.run = ReadTaskLog(r.log);
  if (r.s.attempt == 0) r.s.attempt = r.run.attempts;
  if (r.s.state == "TIMEOUT") {
    int64_t limit = 0;
    if (!TimeLimitSeconds(r.s.time_limit, &limit)) limit = 0;
    r.advice = TimeoutAdvice(FrameCount(r.frames), SecondsPerFrame(r.run.frames), limit);
  }
  return r;
}

std::vector<TaskReport> ReportJob(const FarmJob& job, const TaskStates& states,
                                  const std::set<int64_t>& whole, const std::string& dir) {
  std::vector<TaskReport> reports;
  for (size_t t = 0; t < job.chunks.size(); ++t) {
    reports.push_back(ReportTask(job, t, states, whole, dir));
  }
  return reports;
}

// ", attempt 2 (requeued after NODE_FAIL)" for a task Slurm ran again.
std::string AttemptText(const TaskState& s) {
  if (s.attempt <= 1) return "";
  return ", attempt " + std::to_string(s.attempt) + " (requeued" +
         (s.requeued_after.empty() ? "" : " after " + s.requeued_after) + ")";
}

std::string TaskLine(const TaskReport& r) {
  std::string line = "  job " + r.job + " task " + std::to_string(r.task) + " (frames " +
                     RangesText(r.frames) + "): " + r.s.state;
  if (!r.s.node.empty()) line += " on " + r.s.node;
  if (!r.s.reason.empty()) line += " (" + r.s.reason + ")";
  line += AttemptText(r.s);
  if (!r.s.exit_code.empty() && r.s.exit_code != "0:0") line += ", exit " + r.s.exit_code;
  if (r.missing > 0) line += "; " + Count(r.missing, "frame", "frames") + " of it missing";
  const Group group = GroupOf(r.s.state);
  const double per_frame = SecondsPerFrame(r.run.frames);
  if (group == Group::kRunning && !r.run.frames.empty()) {
    char pace[64];
    std::snprintf(pace, sizeof pace, ", %.1f s a frame", per_frame);
    line += "; " + std::to_string(r.run.frames.size()) + " of " +
            std::to_string(FrameCount(r.frames)) + " done" + (per_frame > 0 ? pace : "");
  }
  if (group != Group::kFailed) return line;
  if (!r.run.last.empty()) line.append("\n    ").append(r.log).append(": ").append(r.run.last);
  if (!r.advice.empty()) {
    const std::vector<int64_t> finished = FrameNumbers(r.run.frames);
    line += "\n    finished " + (finished.empty() ? "no frame" : FrameListText(finished)) + "; " +
            r.advice;
  }
  return line;
}

// How fast the running tasks render, from the frames their logs say are
// done, and how long the frames still to come take at that pace.
struct Pace {
  double frames_per_minute = 0;
  int64_t to_go = 0;  // frames of tasks still running or waiting
  double minutes_left = -1;
};

Pace PaceOf(const std::vector<TaskReport>& reports) {
  Pace pace;
  for (const TaskReport& r : reports) {
    const Group g = GroupOf(r.s.state);
    if (g == Group::kRunning || g == Group::kPending) pace.to_go += r.missing;
    const double per_frame = SecondsPerFrame(r.run.frames);
    if (g == Group::kRunning && per_frame > 0) pace.frames_per_minute += 60 / per_frame;
  }
  if (pace.frames_per_minute > 0)
    pace.minutes_left = static_cast<double>(pace.to_go) / pace.frames_per_minute;
  return pace;
}

// The tasks of each job counted by state, then the failed ones, then those
// running, then how many wait.
void PrintTasks(const std::vector<FarmJob>& jobs, const std::vector<TaskReport>& reports) {
  for (const FarmJob& job : jobs) {
    std::map<std::string, size_t> counts;
    for (const TaskReport& r : reports) counts[r.s.state] += r.job == job.id ? 1 : 0;
    std::string summary;
    for (const auto& kv : counts) {
      if (kv.second == 0) continue;
      summary += (summary.empty() ? "" : ", ") + std::to_string(kv.second) + " " + kv.first;
    }
    std::printf("job %s: %s: %s\n", job.id.c_str(),
                Counted(job.chunks.size(), "task", "tasks").c_str(), summary.c_str());
    if (!job.note.empty()) std::printf("  resubmitted %s\n", job.note.c_str());
  }
  for (Group g : {Group::kFailed, Group::kRunning}) {
    size_t shown = 0, all = 0;
    for (const TaskReport& r : reports) {
      if (GroupOf(r.s.state) != g) continue;
      if (all++ == 0) std::printf("%s:\n", g == Group::kFailed ? "failed" : "running");
      if (shown < MAX_LISTED) std::printf("%s\n", TaskLine(r).c_str());
      shown += shown < MAX_LISTED ? 1 : 0;
    }
    if (all > shown) std::printf("  and %zu more\n", all - shown);
  }
  // Of those waiting, the ones Slurm requeued are named: they ran before.
  std::vector<const TaskReport*> requeued;
  size_t pending = 0;
  for (const TaskReport& r : reports) {
    if (GroupOf(r.s.state) != Group::kPending) continue;
    ++pending;
    if (r.s.attempt > 1) requeued.push_back(&r);
  }
  if (pending > 0) {
    std::printf(
        "pending: %s%s\n", Counted(pending, "task", "tasks").c_str(),
        requeued.empty() ? "" : (" (" + std::to_string(requeued.size()) + " requeued)").c_str());
  }
  for (size_t i = 0; i < requeued.size() && i < MAX_LISTED; ++i) {
    std::printf("%s\n", TaskLine(*requeued[i]).c_str());
  }
  const Pace pace = PaceOf(reports);
  if (pace.minutes_left >= 0) {
    std::printf("pace: %.1f frames a minute; %s to go, about %.0f min left\n",
                pace.frames_per_minute, Count(pace.to_go, "frame", "frames").c_str(),
                std::ceil(pace.minutes_left));
  }
}

// A temporary file of a write not finished, and the frame (or, for a task's
// copy of the scene, the task) it is of.
struct Temporary {
  std::string path;
  int64_t frame = -1;
  std::string job;
  size_t task = 0;
};

// Every temporary of the farm render: its frames' beside the outputs, its
// records', and the tasks' copies of the scene (logs/scene.JOB_TASK.XXXXXX).
std::vector<Temporary> Temporaries(const FrameSurvey& survey, const std::string& dir) {
  std::vector<Temporary> all;
  for (size_t i = 0; i < survey.leftovers.size(); ++i) {
    all.push_back(Temporary{survey.leftovers[i], survey.leftover_frames[i], "", 0});
  }
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(dir) / RECORDS_DIR, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path of = TargetOfTemp(it->path().filename().string());
    int64_t frame = 0;
    if (of.extension() == ".json" && ParseInt(of.stem().string(), 0, INT64_MAX, &frame)) {
      all.push_back(Temporary{it->path().string(), frame, "", 0});
    }
  }
  for (fs::directory_iterator it(fs::path(dir) / "logs", ec), end; !ec && it != end;
       it.increment(ec)) {
    // "scene.", the job and task, and mktemp's six characters.
    const std::vector<std::string> parts =
        OIIO::Strutil::splits(it->path().filename().string(), ".");
    const std::vector<std::string> ids =
        parts.size() == 3 ? OIIO::Strutil::splits(parts[1], "_") : std::vector<std::string>{};
    int64_t job = 0, task = 0;
    if (ids.size() == 2 && parts[0] == "scene" && parts[2].size() == 6 &&
        ParseInt(ids[0], 1, INT64_MAX, &job) && ParseInt(ids[1], 0, INT64_MAX, &task)) {
      all.push_back(Temporary{it->path().string(), -1, ids[0], static_cast<size_t>(task)});
    }
  }
  return all;
}

bool Holds(const Chunk& chunk, int64_t frame) {
  for (const FrameRange& r : chunk) {
    if (frame >= r.first && frame <= r.last) return true;
  }
  return false;
}

// Temporaries split by whether the task that writes them may be at it: a
// task of their frame (or theirs) that runs. While the queue cannot be asked,
// every one may be.
struct SortedTemporaries {
  std::vector<std::string> writing, recent, left, removed;
};

// Written to in the last minute: a render run by hand, which no queue
// knows of, may be writing it.
bool RecentlyWritten(const std::string& path) {
  constexpr std::chrono::seconds RECENT(60);
  std::error_code ec;
  const fs::file_time_type written = fs::last_write_time(path, ec);
  return !ec && fs::file_time_type::clock::now() - written < RECENT;
}

SortedTemporaries SortTemporaries(const std::vector<Temporary>& temporaries,
                                  const std::vector<TaskReport>& reports, bool states_known) {
  SortedTemporaries sorted;
  for (const Temporary& t : temporaries) {
    bool writing = !states_known;
    for (const TaskReport& r : reports) {
      const bool its =
          t.frame >= 0 ? Holds(r.frames, t.frame) : (r.job == t.job && r.task == t.task);
      writing = writing || (its && GroupOf(r.s.state) == Group::kRunning);
    }
    if (writing) {
      sorted.writing.push_back(t.path);
    } else {
      (RecentlyWritten(t.path) ? sorted.recent : sorted.left).push_back(t.path);
    }
  }
  return sorted;
}

// Removes the temporaries no task writes any more; one that cannot be
// removed is said, and stays listed.
void CleanTemporaries(SortedTemporaries* sorted) {
  std::vector<std::string> kept;
  for (const std::string& path : sorted->left) {
    std::error_code ec, gone;
    if (fs::remove(path, ec) || !fs::exists(fs::symlink_status(path, gone))) {
      sorted->removed.push_back(path);
    } else {
      Say("cannot remove " + path + ": " + ec.message());
      kept.push_back(path);
    }
  }
  sorted->left = kept;
}

void PrintTemporaries(const SortedTemporaries& t) {
  if (!t.writing.empty()) {
    std::printf("  %s of writes in progress (tasks running), e.g. %s\n",
                Counted(t.writing.size(), "temporary file", "temporary files").c_str(),
                t.writing.front().c_str());
  }
  if (!t.recent.empty()) {
    std::printf("  %s of tasks that ended written to in the last minute, kept, e.g. %s\n",
                Counted(t.recent.size(), "temporary file", "temporary files").c_str(),
                t.recent.front().c_str());
  }
  if (!t.left.empty()) {
    std::printf(
        "  %s left by tasks that ended (killed outright), e.g. %s: status --clean removes "
        "them\n",
        Counted(t.left.size(), "temporary file", "temporary files").c_str(),
        t.left.front().c_str());
  }
  if (!t.removed.empty()) {
    std::printf("  removed %s left by tasks that ended\n",
                Counted(t.removed.size(), "temporary file", "temporary files").c_str());
  }
}

nlohmann::json TaskJson(const TaskReport& r) {
  return {{"job", r.job},
          {"task", r.task},
          {"frames", RangesText(r.frames)},
          {"state", r.s.state},
          {"node", r.s.node},
          {"exit", r.s.exit_code},
          {"reason", r.s.reason},
          {"attempt", r.s.attempt},
          {"requeued_after", r.s.requeued_after},
          {"missing", r.missing},
          {"finished", FrameNumbers(r.run.frames)},
          {"seconds_per_frame", SecondsPerFrame(r.run.frames)},
          {"log", r.log},
          {"message", IsActive(r.s.state) ? "" : r.run.last},
          {"advice", r.advice}};
}

nlohmann::json StatusJson(const std::string& dir, const FarmRecord& record,
                          const FrameSurvey& survey, const std::vector<TaskReport>& reports,
                          const SortedTemporaries& temporaries, const std::string& note) {
  nlohmann::json tasks = nlohmann::json::array();
  for (const TaskReport& r : reports) tasks.push_back(TaskJson(r));
  nlohmann::json jobs = nlohmann::json::array();
  for (const FarmJob& job : record.jobs) jobs.push_back({{"id", job.id}, {"note", job.note}});
  const Pace pace = PaceOf(reports);
  return {{"folder", dir},
          {"outputs", record.outputs},
          {"first", record.first},
          {"last", record.last},
          {"frames",
           {{"count", RecordFrames(record).size()},
            {"whole", survey.whole.size()},
            {"missing", survey.missing},
            {"unreadable", survey.broken_frames},
            {"unreadable_files", survey.broken}}},
          {"jobs", jobs},
          {"retry_jobs", record.retry_jobs},
          {"tasks", tasks},
          {"pace",
           {{"frames_per_minute", pace.frames_per_minute},
            {"frames_to_go", pace.to_go},
            {"minutes_left", pace.minutes_left >= 0 ? nlohmann::json(pace.minutes_left)
                                                    : nlohmann::json(nullptr)}}},
          {"temporaries",
           {{"writing", temporaries.writing},
            {"recent", temporaries.recent},
            {"left", temporaries.left},
            {"removed", temporaries.removed}}},
          {"pending_submit", record.pending},
          {"states_unknown", note}};
}

void WriteRecord(const std::string& dir, const FarmRecord& record, const std::string& context) {
  std::string error;
  if (!WriteFileAtomic((fs::path(dir) / RECORD_FILE).string(), RecordToJson(record).dump(2) + "\n",
                       0644, &error)) {
    throw Failure(EXIT_FAILED, context + error);
  }
}

// The farm folder made, checked to be the user's alone, and locked.
std::unique_ptr<FolderLock> TakeFarmFolder(const FrozenScene& frozen) {
  MakePrivateFolders((fs::path(frozen.farm_dir) / "logs").string());
  MakePrivateFolders((fs::path(frozen.farm_dir) / RECORDS_DIR).string());
  // The tasks' copies of the scene go into logs/, what status trusts into
  // records/: no one else may place files there either.
  for (const fs::path& dir :
       {fs::path(frozen.output_dir), fs::path(frozen.farm_dir), fs::path(frozen.farm_dir) / "logs",
        fs::path(frozen.farm_dir) / RECORDS_DIR}) {
    CheckPrivateFolder(dir.string());
  }
  return std::make_unique<FolderLock>(frozen.farm_dir);
}

// A submit an earlier run left without knowing whether it made a job: the
// queue tells, or nothing more is submitted.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SettlePending(const std::string& dir, FarmRecord* record) {
  if (!record->pending) return;
  std::string job_id, error;
  if (!FindSubmitted(record->submit.job_name, record->submit.comment, &job_id, &error)) {
    throw Failure(EXIT_FAILED, "an earlier submit of these frames may have made a job (comment " +
                                   record->submit.comment + ") and the queue cannot tell: " +
                                   error + "; submit again once squeue answers");
  }
  if (!job_id.empty()) {
    record->jobs.push_back(FarmJob{job_id, record->submit.chunks, ""});
    Say("job " + job_id + " of an earlier submit, whose answer was lost, is in the queue");
  }
  // Not in the queue: a controller that was stopped or slow may still take
  // the request it holds until the request's credential expires.
  const int64_t wait = record->submit.since + PENDING_SECONDS - UnixNow();
  if (job_id.empty() && record->submit.since > 0 && wait > 0) {
    throw Failure(EXIT_FAILED,
                  "an earlier submit of these frames (comment " + record->submit.comment +
                      ") made no job the queue knows of yet, and a slow controller may still "
                      "make it: submit again in " +
                      std::to_string(wait) + " s");
  }
  record->pending = false;
  record->submit = PendingSubmit{};
  WriteRecord(dir, *record, "");
}

// sbatch's answer, or the queue's where it was lost; empty: sbatch refused.
std::string JobOf(const SubmitAnswer& answer, const JobScript& job) {
  if (answer.submitted != Submitted::kUnknown) return answer.job_id;
  std::string job_id, error;
  if (!FindSubmitted(job.job_name, job.comment, &job_id, &error)) {
    throw Failure(EXIT_FAILED, answer.error +
                                   "; whether a job was made is unknown, and the queue cannot "
                                   "tell (" +
                                   error + "): the next submit asks it again first");
  }
  // A slow controller may make the job after it was asked: the submit stays
  // pending for the next one to ask again.
  if (job_id.empty()) {
    throw Failure(EXIT_FAILED, answer.error +
                                   "; no job of it is in the queue yet: the next submit asks "
                                   "again before it submits anything");
  }
  return job_id;
}

// The id first, alone on standard output (or in a JSON document), whatever
// follows.
void PrintJob(const std::string& job_id, const JobScript& job, const FrameSurvey& survey,
              const std::string& dir, bool json) {
  if (json) {
    const nlohmann::json doc = {{"job", job_id},
                                {"tasks", job.chunks.size()},
                                {"frames", survey.missing},
                                {"whole", survey.whole.size()},
                                {"folder", dir}};
    std::printf("%s\n", doc.dump(2).c_str());
  } else {
    std::printf("%s\n", job_id.c_str());
  }
  std::fflush(stdout);
}

// A resubmit's job: which job's timed-out tasks, and how many resubmits
// may follow it.
struct RetryOf {
  std::string job;
  int left = 0;
};
// What is written down with a job, and how many resubmits may follow it.
struct Resubmit {
  std::string note;
  int left = 0;
};

// After a job is made, the job that resubmits its timed-out tasks: its id,
// or empty (said) when sbatch did not take it; the frames stay submitted.
std::string SubmitRetryJob(const JobScript& job, const std::string& job_id, int left,
                           const std::vector<std::string>& unset, const std::string& dir) {
  const SubmitAnswer answer = SubmitJob(dir, WriteRetryScript(job, job_id, left), unset);
  if (answer.submitted == Submitted::kYes) return answer.job_id;
  Say("tasks of job " + job_id + " that hit the time limit will not be resubmitted by " +
      "themselves (" + answer.error + "): submit again once the job ends");
  return "";
}

// Writes down the submit as pending, then submits and writes down what
// sbatch made, and the job that resubmits its timed-out tasks. Throws Failure.
int SubmitPlanned(const FrozenScene& frozen, const FrameSurvey& survey, JobScript job,
                  FarmRecord record, const Resubmit& then, bool json) {
  const std::string dir = frozen.farm_dir;
  const std::string scene_text = frozen.scene.dump(2) + "\n";
  job.scene_sha256 = Sha256Hex(scene_text);
  job.comment = UniqueComment();
  const std::string script = WriteJobScript(job);
  std::error_code ec;
  const bool had_record = fs::exists(fs::path(dir) / RECORD_FILE, ec);
  const FarmRecord before = record;
  std::string error;
  // The script is kept for people to read; sbatch is handed its bytes.
  if (!WriteFileAtomic(job.scene, scene_text, 0644, &error) ||
      !WriteFileAtomic((fs::path(dir) / SCRIPT_FILE).string(), script, 0644, &error)) {
    throw Failure(EXIT_FAILED, error);
  }
  record.plugin = frozen.plugin;
  record.outputs.clear();
  for (const FramePattern& p : frozen.outputs) record.outputs.push_back(p.text());
  record.first = frozen.parsed.first_frame;
  record.last = frozen.parsed.last_frame;
  const bool every = static_cast<int64_t>(frozen.frames.size()) == record.last - record.first + 1;
  record.frames = every ? std::vector<int64_t>{} : frozen.frames;
  record.scene_sha256 = job.scene_sha256;
  record.script_sha256 = Sha256Hex(script);
  record.pending = true;
  record.submit = PendingSubmit{job.job_name, job.comment, job.chunks, UnixNow()};
  std::vector<std::string> notes;
  const std::vector<std::string> unset = OverridingSlurmEnv(job.slurm, &notes);
  for (const std::string& note : notes) Say(note);
  const SignalsHeld held;  // what sbatch answers is written down
  WriteRecord(dir, record, "");
  const SubmitAnswer answer = SubmitJob(dir, script, unset);
  const std::string job_id = JobOf(answer, job);
  if (job_id.empty()) {
    if (had_record) WriteRecord(dir, before, "");
    if (!had_record) fs::remove(fs::path(dir) / RECORD_FILE, ec);
    throw Failure(EXIT_FAILED, answer.error);
  }
  PrintJob(job_id, job, survey, dir, json);
  record.pending = false;
  record.submit = PendingSubmit{};
  record.jobs.push_back(FarmJob{job_id, job.chunks, then.note});
  WriteRecord(dir, record, "job " + job_id + " was submitted, but ");
  if (then.left > 0) {
    const std::string retry_id = SubmitRetryJob(job, job_id, then.left, unset, dir);
    if (!retry_id.empty()) {
      record.retry_jobs.push_back(retry_id);
      WriteRecord(dir, record, "job " + retry_id + " was submitted, but ");
    }
  }
  Say("job " + job_id + ": " + Counted(job.chunks.size(), "task", "tasks") + " render " +
      Counted(survey.missing.size(), "frame", "frames") + " of " + frozen.parsed.output.text() +
      (survey.whole.empty() ? "" : " (" + std::to_string(survey.whole.size()) + " already whole)") +
      "; velltrace farm status " + dir);
  return EXIT_OK;
}

// Submit's flags as a scene holds them, and back: a resubmit asks Slurm what
// the submit asked.
nlohmann::json FlagsJson(const Options& flags) {
  nlohmann::json doc = nlohmann::json::object();
  for (const OptionSpec& o : SubmitOptions()) {
    const std::string name = o.name;
    if (flags.count(name) && name != "dry-run" && name != "json") {
      doc[name] = ToJson(o, flags.at(name));
    }
  }
  return doc;
}

Options FlagsOf(const nlohmann::json& doc) {
  Options flags;
  for (const OptionSpec& o : SubmitOptions()) {
    OptionValue value;
    std::string why;
    if (!doc.contains(o.name)) continue;
    if (!ReadJson(o, doc.at(o.name), &value, &why)) {
      throw Failure(EXIT_BAD_INPUT, std::string(RECORD_FILE) + ": flag " + o.name + ": " + why);
    }
    value.origin = std::string("--") + o.name;
    flags[o.name] = value;
  }
  return flags;
}

// The chunks that resubmit the missing frames of the tasks of job
// `retry.job` that hit their time limit, each task's as RetryAfterTimeout
// decides, and the longest limit any needs; `planned` holds those frames
// only, and `note` says what was done. False (said) when no task is to be
// resubmitted.
bool PlanRetry(const RetryOf& retry, const std::string& dir, const FarmRecord& record,
               const FrameSurvey& survey, JobScript* job, FrameSurvey* planned, std::string* note) {
  const auto of = std::find_if(record.jobs.begin(), record.jobs.end(),
                               [&](const FarmJob& j) { return j.id == retry.job; });
  if (of == record.jobs.end()) throw Failure(EXIT_BAD_INPUT, "no job " + retry.job + " in " + dir);
  const std::string log_path = CompletionLogPath(ReadConfig());
  std::string unknown;
  const std::set<int64_t> whole(survey.whole.begin(), survey.whole.end());
  const std::vector<TaskReport> reports = ReportJob(
      *of, JobStates(*of, log_path.empty() ? "" : ReadWhole(log_path), &unknown), whole, dir);
  job->chunks.clear();
  planned->missing.clear();
  int64_t limit = 0;
  for (const TaskReport& r : reports) {
    if (r.s.state != "TIMEOUT" || r.missing == 0) continue;
    int64_t was = 0;
    if (!TimeLimitSeconds(r.s.time_limit, &was)) was = 0;
    const double per_frame = SecondsPerFrame(r.run.frames);
    const TimeoutRetry decided = RetryAfterTimeout(per_frame, was, r.missing, FrameCount(r.frames));
    char pace[48] = "no frame finished";
    if (per_frame > 0) std::snprintf(pace, sizeof pace, "%.1f s a frame", per_frame);
    *note += std::string(note->empty() ? "" : "; ") + "task " + std::to_string(r.task) +
             " (frames " + RangesText(r.frames) + ", " + pace +
             "): " + Count(r.missing, "frame", "frames") + " " + decided.what;
    if (decided.chunk == 0) continue;
    std::vector<int64_t> frames;
    for (const FrameRange& range : r.frames) {
      for (int64_t f = range.first; f <= range.last; ++f) {
        if (!whole.count(f)) frames.push_back(f);
      }
    }
    for (const Chunk& c : PlanChunks(frames, decided.chunk)) job->chunks.push_back(c);
    planned->missing.insert(planned->missing.end(), frames.begin(), frames.end());
    limit = std::max({limit, decided.limit_seconds, was});
  }
  if (job->chunks.empty()) {
    Say("job " + retry.job + ": no task hit its time limit with frames left" +
        (note->empty() ? "" : " to resubmit (" + *note + ")") +
        (unknown.empty() ? "" : " (task states unknown: " + unknown + ")"));
    return false;
  }
  std::sort(planned->missing.begin(), planned->missing.end());
  job->slurm.time = SlurmTime(limit);
  *note = "after TIMEOUT of job " + retry.job + ": " + *note;
  Say(*note);
  return true;
}

// Submit itself, or with `retry` the resubmit of the tasks of a job that hit
// its time limit: the same checks, under the same lock, and the same record.
int SubmitFrames(const Options& flags, const Options& render, const std::optional<RetryOf>& retry) {
  const int64_t chunk = SubmitValue(flags, "chunk").integer;
  const bool dry_run = SubmitValue(flags, "dry-run").on;
  const SlurmRequest slurm = SlurmRequestOf(flags);
  const FrozenScene frozen = FreezeScene(render);
  const Scene& scene = frozen.parsed;
  // One submit at a time, from reading the record to writing it.
  std::unique_ptr<FolderLock> lock;
  if (!dry_run) lock = TakeFarmFolder(frozen);
  FarmRecord record = EarlierRecord(frozen);
  const FrameSurvey survey = SurveyFrames(frozen.outputs, frozen.frames, SurveyThreads());
  CheckNoneBroken(survey);
  if (survey.missing.empty()) {
    Say("all " + std::to_string(frozen.frames.size()) + " frames of " + scene.output.text() +
        " are whole; nothing to submit");
    if (SubmitValue(flags, "json").on) {
      const nlohmann::json doc = {{"job", nullptr},
                                  {"tasks", 0},
                                  {"frames", nlohmann::json::array()},
                                  {"whole", survey.whole.size()},
                                  {"folder", frozen.farm_dir}};
      std::printf("%s\n", doc.dump(2).c_str());
    }
    return EXIT_OK;
  }

  JobScript job;
  job.job_name = JobName(FarmName(scene.output));
  job.slurm = slurm;
  job.velltrace = frozen.velltrace;
  job.plugin = frozen.plugin;
  job.scene = (fs::path(frozen.farm_dir) / SCENE_FILE).string();
  job.inputs = frozen.inputs;
  job.output_dir = frozen.output_dir;
  job.pass_threads = !render.count("threads");
  job.retries = static_cast<int>(SubmitValue(flags, "retries").integer);
  job.chunks = PlanChunks(survey.missing, chunk);
  if (dry_run) {
    std::fputs(WriteJobScript(job).c_str(), stdout);
    Say("would freeze the scene to " + job.scene + " and submit " +
        Counted(job.chunks.size(), "task", "tasks") + " for " +
        Counted(survey.missing.size(), "frame", "frames") + " (" + FrameListText(survey.missing) +
        ")");
    return EXIT_OK;
  }
  FrameSurvey planned = survey;
  std::string note;
  if (retry && !PlanRetry(*retry, frozen.farm_dir, record, survey, &job, &planned, &note)) {
    return EXIT_OK;
  }
  CheckArraySize(job.chunks.size(), planned.missing.size());
  SettlePending(frozen.farm_dir, &record);
  CheckNoTaskActive(record, retry.has_value());
  record.flags = FlagsJson(flags);
  return SubmitPlanned(frozen, planned, job, record,
                       Resubmit{note, retry ? retry->left - 1 : job.retries},
                       SubmitValue(flags, "json").on);
}

}  // namespace

FarmCommand::FarmCommand(CLI::App* app) {
  farm_ = app->add_subcommand("farm", "render a sequence as a Slurm job array");
  submit_ = farm_->add_subcommand(
      "submit", "freeze the scene beside the outputs and submit the frames still missing");
  for (const OptionSpec& o : SubmitOptions()) BindOption(submit_, o, &given_);
  submit_->footer(
      "Each task runs velltrace render --frames A-B --no-clobber on the frozen scene, with\n"
      "--threads from its CPU allocation. Submit again to render only what is missing.\n"
      "Exit status: 0 submitted (the job id on standard output) or nothing left to render,\n"
      "1 sbatch failed, 2 bad input (nothing submitted).");
  status_ = farm_->add_subcommand("status", "which frames are whole, and how the tasks went");
  status_->add_option("target", target_, "the output folder, its NAME.farm folder, or a job id")
      ->type_name("DIR-OR-JOB")
      ->required();
  status_->add_flag("--verify", verify_,
                    "read every frame back, also those a task wrote down as finished");
  status_->add_flag("--failed", failed_only_, "list only the tasks that failed");
  status_->add_flag("--json", json_, "the frames and every task as JSON");
  status_->add_flag("--clean", clean_,
                    "remove the temporary files that tasks which ended left (never those of "
                    "writes in progress, nor any written to in the last minute)");
  status_->footer(
      "Exit status: 0 every frame is whole, 3 frames are missing or unreadable,\n"
      "2 no farm render there.");
  cancel_ =
      farm_->add_subcommand("cancel", "cancel the tasks of a farm render still queued or running");
  cancel_
      ->add_option("target", cancel_target_, "the output folder, its NAME.farm folder, or a job id")
      ->type_name("DIR-OR-JOB")
      ->required();
  cancel_->footer(
      "Exit status: 0 cancelled or nothing left to cancel, 1 scancel failed,\n"
      "2 no farm render there.");
  // What the job after a job runs: its tasks that hit the time limit
  // submitted again.
  retry_ = farm_->add_subcommand("retry", "");
  retry_->group("");
  retry_->add_option("dir", retry_dir_)->required();
  retry_->add_option("job", retry_job_)->required();
  retry_->add_option("left", retry_left_)->required()->check(CLI::Range(1, 100));
  // What each task runs after its frames: their records, for status.
  record_ = farm_->add_subcommand("record", "");
  record_->group("");
  record_->add_option("dir", record_dir_)->required();
  record_->add_option("frames", record_frames_)->required();
}

int FarmCommand::Submit(const Options& render) const {
  return SubmitFrames(given_, render, std::nullopt);
}

int FarmCommand::Status() const {
  std::string dir, error;
  if (!FindFarmFolder(target_, &dir, &error)) throw Failure(EXIT_BAD_INPUT, error);
  dir = Resolved(dir);  // its logs named wherever status runs
  FarmRecord record;
  if (!ReadRecord(dir, &record, &error)) throw Failure(EXIT_BAD_INPUT, error);
  // Frames the tasks wrote down are taken from their records unless asked.
  const std::string records = verify_ ? "" : (fs::path(dir) / RECORDS_DIR).string();
  const FrameSurvey survey =
      SurveyFrames(Patterns(record), RecordFrames(record), SurveyThreads(), records);
  const int64_t count = static_cast<int64_t>(RecordFrames(record).size());
  const int status = survey.whole.size() == static_cast<size_t>(count) ? EXIT_OK : EXIT_INCOMPLETE;

  const std::string log_path = CompletionLogPath(ReadConfig());
  const std::string log_text = log_path.empty() ? "" : ReadWhole(log_path);
  const std::set<int64_t> whole(survey.whole.begin(), survey.whole.end());
  std::string note;
  std::vector<TaskReport> reports;
  for (const FarmJob& job : record.jobs) {
    const std::vector<TaskReport> more =
        ReportJob(job, JobStates(job, log_text, &note), whole, dir);
    reports.insert(reports.end(), more.begin(), more.end());
  }
  SortedTemporaries temporaries = SortTemporaries(Temporaries(survey, dir), reports, note.empty());
  if (clean_) {
    if (!note.empty()) {
      throw Failure(EXIT_FAILED,
                    "nothing cleaned: which temporary files are of tasks still "
                    "running is unknown (" +
                        note + ")");
    }
    CleanTemporaries(&temporaries);
  }
  if (json_) {
    std::printf("%s\n",
                StatusJson(dir, record, survey, reports, temporaries, note).dump(2).c_str());
    return status;
  }
  if (failed_only_) {
    for (const TaskReport& r : reports) {
      if (GroupOf(r.s.state) == Group::kFailed) std::printf("%s\n", TaskLine(r).c_str());
    }
    return status;
  }
  PrintFrames(dir, record, survey);
  PrintTemporaries(temporaries);
  PrintTasks(record.jobs, reports);
  if (!note.empty()) std::printf("(task states unknown: %s)\n", note.c_str());
  if (record.pending) {
    std::printf(
        "a submit (comment %s) may have made a job its answer never named; the next "
        "submit asks the queue first\n",
        record.submit.comment.c_str());
  }
  return status;
}

int FarmCommand::Retry() const {
  FarmRecord record;
  std::string error;
  if (!ReadRecord(retry_dir_, &record, &error)) throw Failure(EXIT_BAD_INPUT, error);
  // The frozen scene, frozen again: the same render, checked as submit
  // checks it, with the frames the record asked for.
  Options render;
  if (!LoadSceneFile((fs::path(retry_dir_) / SCENE_FILE).string(), &render, &error)) {
    throw Failure(EXIT_BAD_INPUT, error);
  }
  render["plugin"] = OptionValue(record.plugin, "--plugin");
  if (!record.frames.empty()) {
    std::string list = RangesText(PlanChunks(record.frames, INT64_MAX).front());
    std::replace(list.begin(), list.end(), ' ', ',');
    render["frames"] = OptionValue(list, "--frames");
  }
  return SubmitFrames(FlagsOf(record.flags), render, RetryOf{retry_job_, retry_left_});
}

int FarmCommand::Record() const {
  FarmRecord record;
  std::string error;
  Chunk frames;
  if (!ParseRanges(record_frames_, &frames)) {
    throw Failure(EXIT_BAD_INPUT, "\"" + record_frames_ + "\" is not a list of frames");
  }
  if (!ReadRecord(record_dir_, &record, &error)) throw Failure(EXIT_BAD_INPUT, error);
  std::vector<int64_t> list;
  for (const FrameRange& r : frames) {
    for (int64_t f = std::max(r.first, record.first); f <= std::min(r.last, record.last); ++f) {
      list.push_back(f);  // a chunk's frames are all the render's
    }
  }
  const fs::path dir = fs::path(record_dir_) / RECORDS_DIR;
  std::error_code ec;
  fs::create_directory(dir, ec);  // farm folders of earlier versions have none
  if (WriteFrameRecords(dir.string(), Patterns(record), list, SurveyThreads(), &error) < 0) {
    throw Failure(EXIT_FAILED, error);
  }
  return EXIT_OK;
}

// The jobs of a farm render that still have tasks the queue may run: those
// of its record, and one an unsettled submit made.
std::vector<std::string> ActiveJobs(const FarmRecord& record) {
  std::vector<std::string> ids;
  std::string error;
  for (const FarmJob& job : record.jobs) {
    TaskStates states;
    if (!QueueStates(job.id, &states, &error)) throw Failure(EXIT_FAILED, error);
    for (const auto& kv : states) {
      if (IsActive(kv.second.state)) {
        ids.push_back(job.id);
        break;
      }
    }
  }
  for (const std::string& id : record.retry_jobs) {
    bool queued = false;
    if (!JobQueued(id, &queued, &error)) throw Failure(EXIT_FAILED, error);
    if (queued) ids.push_back(id);
  }
  std::string pending;
  if (record.pending &&
      !FindSubmitted(record.submit.job_name, record.submit.comment, &pending, &error)) {
    throw Failure(EXIT_FAILED,
                  "a submit of these frames may have made a job the queue cannot "
                  "name now: " +
                      error);
  }
  if (!pending.empty()) ids.push_back(pending);
  return ids;
}

int FarmCommand::Cancel() const {
  std::vector<std::string> ids;
  std::string dir, error;
  std::error_code ec;
  if (!fs::exists(cancel_target_, ec) && IsJobId(cancel_target_)) {
    ids.push_back(cancel_target_);  // that job only, farm render or not
  } else {
    if (!FindFarmFolder(cancel_target_, &dir, &error)) throw Failure(EXIT_BAD_INPUT, error);
    FarmRecord record;
    if (!ReadRecord(dir, &record, &error)) throw Failure(EXIT_BAD_INPUT, error);
    ids = ActiveJobs(record);
    if (ids.empty()) {
      Say("no job of " + dir + " has a task left to cancel");
      return EXIT_OK;
    }
  }
  for (const std::string& id : ids) {
    if (!CancelJob(id, &error)) throw Failure(EXIT_FAILED, error);
    Say("cancelled job " + id + "; its frames already whole stay, the rest are missing");
  }
  return EXIT_OK;
}

int FarmCommand::Run() const {
  if (record_->parsed()) return Record();
  if (retry_->parsed()) return Retry();
  if (cancel_->parsed()) return Cancel();
  return Status();
}

}  // namespace vcli
