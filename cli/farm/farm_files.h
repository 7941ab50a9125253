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
};
struct FarmRecord {
  std::string plugin;                // the effect module every task loads
  std::vector<std::string> outputs;  // frame patterns
  int64_t first = 0, last = 0;
  std::vector<FarmJob> jobs;
};
nlohmann::json RecordToJson(const FarmRecord& record);
bool RecordFromJson(const nlohmann::json& doc, FarmRecord* record, std::string* error);

// Reads a whole JSON file; false with a message.
bool ReadJsonFile(const std::string& path, nlohmann::json* doc, std::string* error);
// Writes `text` to `path` whole or not at all (a temporary name, then a
// rename), with `mode` as its permission bits.
bool WriteFileAtomic(const std::string& path, const std::string& text, unsigned mode,
                     std::string* error);

}  // namespace vcli
