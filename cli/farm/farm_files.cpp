#include "cli/farm/farm_files.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

#include "cli/options.h"
#include "media/output_file.h"

namespace vcli {

namespace fs = std::filesystem;

std::string FarmName(const FramePattern& output) {
  // The file name without its frame field and extension, trimmed of joiners.
  const std::string prefix = fs::path(output.prefix() + "0").filename().string();
  std::string suffix = output.suffix();
  const size_t dot = suffix.rfind('.');
  if (dot != std::string::npos) suffix.erase(dot);
  std::string name = prefix.substr(0, prefix.size() - 1) + suffix;
  const char* const joiners = "_-. ";
  const size_t b = name.find_first_not_of(joiners);
  const size_t e = name.find_last_not_of(joiners);
  return b == std::string::npos ? "frames" : name.substr(b, e - b + 1);
}

bool SameRender(const nlohmann::json& a, const nlohmann::json& b) {
  auto strip = [](nlohmann::json j) {
    for (const char* key : {"frames", "threads", "quiet"}) j.erase(key);
    return j;
  };
  return strip(a) == strip(b);
}

nlohmann::json RecordToJson(const FarmRecord& record) {
  nlohmann::json jobs = nlohmann::json::array();
  for (const FarmJob& job : record.jobs) {
    nlohmann::json chunks = nlohmann::json::array();
    for (const Chunk& c : job.chunks) chunks.push_back(RangesText(c));
    jobs.push_back({{"id", job.id}, {"chunks", chunks}});
  }
  return {{"plugin", record.plugin},
          {"outputs", record.outputs},
          {"first", record.first},
          {"last", record.last},
          {"jobs", jobs}};
}

bool RecordFromJson(const nlohmann::json& doc, FarmRecord* record, std::string* error) {
  // No composition rate has a frame shorter than 1000 units of its 32-bit
  // host time, so no render has more frames than this.
  constexpr int64_t MAX_FRAME = std::numeric_limits<int32_t>::max() / 1000;
  FarmRecord r;
  try {
    r.plugin = doc.at("plugin").get<std::string>();
    r.outputs = doc.at("outputs").get<std::vector<std::string>>();
    r.first = doc.at("first").get<int64_t>();
    r.last = doc.at("last").get<int64_t>();
    for (const nlohmann::json& j : doc.at("jobs")) {
      FarmJob job;
      job.id = j.at("id").get<std::string>();
      int64_t number = 0;
      if (!ParseInt(job.id, 1, INT64_MAX, &number) || job.id[0] == '+') {
        *error = "not a farm record (job \"" + job.id + "\" is not a job id)";
        return false;
      }
      for (const nlohmann::json& c : j.at("chunks")) {
        Chunk chunk;
        // Earlier jobs may have had other frames than the last: any of a render.
        bool frames = ParseRanges(c.get<std::string>(), &chunk);
        for (const FrameRange& range : chunk) frames = frames && range.last <= MAX_FRAME;
        if (!frames) {
          *error = "not a farm record (a chunk of job " + job.id + " is not a list of frames)";
          return false;
        }
        job.chunks.push_back(chunk);
      }
      r.jobs.push_back(job);
    }
  } catch (const nlohmann::json::exception& e) {
    *error = std::string("not a farm record (") + e.what() + ")";
    return false;
  }
  if (r.outputs.empty() || r.first < 0 || r.last < r.first || r.last > MAX_FRAME) {
    *error = "not a farm record (no outputs or no frames)";
    return false;
  }
  for (const std::string& o : r.outputs) {
    FramePattern p;
    std::string why;
    if (!FramePattern::Parse(o, &p, &why)) {
      *error = "its output \"" + o + "\" ";
      *error += why;
      return false;
    }
  }
  *record = std::move(r);
  return true;
}

bool ReadJsonFile(const std::string& path, nlohmann::json* doc, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (in) *doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!in.is_open() || doc->is_discarded()) {
    *error = path + (in.is_open() ? ": not valid JSON" : ": cannot be read");
    return false;
  }
  return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& text, unsigned mode,
                     std::string* error) {
  // Beside other people's files on shared storage: never a predictable name,
  // and never a folder made that was not there.
  const auto folder = std::make_shared<OutputFolder>(fs::path(path).parent_path(), false);
  const std::unique_ptr<OutputFile> file = OutputFile::Create(path, error, folder);
  if (!file) return false;
  file->WriteAt(text.data(), text.size(), 0);
  file->SetMode(mode);
  return file->Seal(nullptr, error) && file->Place(Placing(), error) == Placed::kPlaced;
}

}  // namespace vcli
