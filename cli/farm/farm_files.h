// A farm render's files beside its outputs, in NAME.farm/: the scene frozen
// at submit time (scene.json: every option as text, every path absolute), the
// job script, the record of the jobs (farm.json) and the tasks' logs. Nodes
// read the same files, so what they render cannot drift from what was
// submitted.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/farm/job_script.h"
#include "media/pattern.h"

namespace vcli {

// Whether two frozen scenes give the same pixels: which frames, how many
// threads and whether to print progress aside.
bool SameRender(const nlohmann::json& a, const nlohmann::json& b);

// "frame" for out/frame_####.png: the folder holds frame.farm.
std::string FarmName(const FramePattern& output);

// farm.json: what status needs without the effect, and every job submitted.
struct FarmJob {
  std::string id;
  std::vector<Chunk> chunks;  // array task i rendered chunks[i]
  std::string note;           // for a resubmit: of what, and how
};
// A submit begun and not yet known to have made a job or not: written
// before sbatch runs, so that a job made while its answer was lost is found
// in the queue by its name and comment instead of submitted twice.
struct PendingSubmit {
  std::string job_name;
  std::string comment;  // unique to the submit
  std::vector<Chunk> chunks;
  int64_t since = 0;  // when sbatch was asked, in seconds since 1970; 0: not known
};
struct FarmRecord {
  std::string plugin;                // the effect module every task loads
  std::vector<std::string> outputs;  // frame patterns
  int64_t first = 0, last = 0;
  std::vector<int64_t> frames;  // the frames of first..last asked for; empty: all
  std::vector<FarmJob> jobs;
  std::string scene_sha256;   // of scene.json as submitted, which every task checks
  std::string script_sha256;  // of the job script handed to sbatch
  bool pending = false;
  PendingSubmit submit;  // with `pending`
  // Submit's own flags, as a scene holds them: what a resubmit asks Slurm.
  nlohmann::json flags = nlohmann::json::object();
  // Jobs that resubmit, once a job has ended, the tasks that hit its time
  // limit.
  std::vector<std::string> retry_jobs;
};
nlohmann::json RecordToJson(const FarmRecord& record);
// The frames a record's render makes, ascending.
std::vector<int64_t> RecordFrames(const FarmRecord& record);
bool RecordFromJson(const nlohmann::json& doc, FarmRecord* record, std::string* error);

// The SHA-256 of `bytes` in lower-case hex.
std::string Sha256Hex(const std::string& bytes);

// Reads a whole JSON file; false with a message.
bool ReadJsonFile(const std::string& path, nlohmann::json* doc, std::string* error);
// Writes `text` to `path` whole or not at all (a temporary name, then a
// rename), with `mode` as its permission bits.
bool WriteFileAtomic(const std::string& path, const std::string& text, unsigned mode,
                     std::string* error);

}  // namespace vcli
