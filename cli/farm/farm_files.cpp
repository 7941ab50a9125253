/*
 * Turns a farm record into JSON and back, and holds the helpers used around it: the farm's name,
 * the comparison of two scenes, hashing, and reading and writing small files. RecordToJson leaves
 * out optional parts that hold nothing, and RecordFromJson, through OptionalFromJson, gives those
 * parts their defaults again. Chunks of frames travel as text such as "1-3 7" in both directions.
 * Reading checks job ids, frame bounds and output patterns before the caller's record is touched,
 * so a failed read leaves it as it was.
 */
#include "cli/farm/farm_files.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

#include "cli/options.h"
#include "media/output_file.h"

namespace vcli {

namespace fs = std::filesystem;

// For out/frame_####.png the pieces are "frame_" and, once ".png" is cut, "", which trim to
// "frame". The "0" added to the prefix keeps filename() from being empty when the prefix ends in a
// slash, and is dropped again below. A name of nothing but joiners, as from out/####.png, becomes
// "frames".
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
  // Takes its argument by value, so the callers' scenes keep their keys. Erasing a key that is not
  // there does nothing, so a scene with "threads" can equal one without it.
  auto strip = [](nlohmann::json j) {
    for (const char* key : {"frames", "threads", "quiet"}) j.erase(key);
    return j;
  };
  return strip(a) == strip(b);
}

namespace {

// The order of the array is kept, because a chunk's position is the number of the array task that
// renders it.
nlohmann::json ChunksToJson(const std::vector<Chunk>& chunks) {
  nlohmann::json out = nlohmann::json::array();
  for (const Chunk& c : chunks) out.push_back(RangesText(c));
  return out;
}

// No composition rate has a frame shorter than 1000 units of its 32-bit
// host time, so no render has more frames than this.
constexpr int64_t MAX_FRAME = std::numeric_limits<int32_t>::max() / 1000;

// Earlier jobs may have had other frames than the last: any of a render.
bool ChunksFromJson(const nlohmann::json& doc, std::vector<Chunk>* chunks) {
  for (const nlohmann::json& c : doc) {
    Chunk chunk;
    bool frames = ParseRanges(c.get<std::string>(), &chunk);
    // ParseRanges already ensures 0 <= first <= last, so bounding `last` bounds the whole range.
    // The highest frame accepted is 2147483.
    for (const FrameRange& range : chunk) frames = frames && range.last <= MAX_FRAME;
    if (!frames) return false;
    chunks->push_back(chunk);
  }
  return true;
}

// Ascending frames as runs.
Chunk RunsOf(const std::vector<int64_t>& frames) {
  // With room for every frame in one chunk, PlanChunks returns at most one: 1 2 3 7 becomes the
  // runs 1-3 and 7. No frames give no chunk, hence the test before front().
  const std::vector<Chunk> one = PlanChunks(frames, static_cast<int64_t>(frames.size()));
  return one.empty() ? Chunk{} : one.front();
}

// What later versions added to a record: the frames asked for, the digests
// and a pending submit. Throws nlohmann::json::exception.
bool OptionalFromJson(const nlohmann::json& doc, FarmRecord* r, std::string* error) {
  if (doc.contains("frames")) {
    Chunk runs;
    if (!ParseRanges(doc.at("frames").get<std::string>(), &runs)) {
      *error = "not a farm record (its frames are not a list of frames)";
      return false;
    }
    for (const FrameRange& range : runs) {
      // Clipped before it is expanded, since RecordFromJson checks first and last only after this
      // returns; MAX_FRAME keeps a huge range from filling memory. With first 10 and last 20,
      // "5-12" adds 10, 11 and 12.
      const int64_t end = std::min({range.last, r->last, MAX_FRAME});
      for (int64_t f = std::max(range.first, r->first); f <= end; ++f) r->frames.push_back(f);
    }
    // Ranges in the text may overlap or be out of order, while the users of the list expect it
    // ascending without repeats.
    std::sort(r->frames.begin(), r->frames.end());
    r->frames.erase(std::unique(r->frames.begin(), r->frames.end()), r->frames.end());
    // An empty list means every frame of first..last, so a list that clips to nothing must be
    // refused rather than stored.
    if (r->frames.empty()) {
      *error = "not a farm record (none of its frames is between its first and last)";
      return false;
    }
  }
  // Records of earlier versions hold no digests.
  r->scene_sha256 = doc.value("scene_sha256", "");
  r->script_sha256 = doc.value("script_sha256", "");
  r->flags = doc.value("flags", nlohmann::json::object());
  for (const nlohmann::json& j : doc.value("retry_jobs", nlohmann::json::array())) {
    const std::string id = j.get<std::string>();
    int64_t number = 0;
    // The id is kept as its text and the parsed number is dropped, so a leading '+' has to be
    // refused separately.
    if (!ParseInt(id, 1, INT64_MAX, &number) || id[0] == '+') {
      *error = "not a farm record (retry job \"" + id + "\" is not a job id)";
      return false;
    }
    r->retry_jobs.push_back(id);
  }
  if (doc.contains("pending_submit")) {
    const nlohmann::json& p = doc.at("pending_submit");
    // The key's presence alone marks a submit as pending. Its name, comment and chunks are then
    // required: at() throws without them, and RecordFromJson turns that into its message.
    r->pending = true;
    r->submit.job_name = p.at("job_name").get<std::string>();
    r->submit.comment = p.at("comment").get<std::string>();
    r->submit.since = p.value("since", int64_t{0});  // records of earlier versions hold none
    if (!ChunksFromJson(p.at("chunks"), &r->submit.chunks)) {
      *error = "not a farm record (a chunk of the pending submit is not a list of frames)";
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<int64_t> RecordFrames(const FarmRecord& record) {
  if (!record.frames.empty()) return record.frames;
  std::vector<int64_t> frames;
  for (int64_t f = record.first; f <= record.last; ++f) frames.push_back(f);
  return frames;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* const hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    // The high four bits come first, so byte 0x3a gives "3a"; the 32 bytes of a SHA-256 make 64
    // characters.
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

nlohmann::json RecordToJson(const FarmRecord& record) {
  nlohmann::json jobs = nlohmann::json::array();
  for (const FarmJob& job : record.jobs) {
    jobs.push_back({{"id", job.id}, {"chunks", ChunksToJson(job.chunks)}});
    if (!job.note.empty()) jobs.back()["note"] = job.note;
  }
  nlohmann::json doc = {{"plugin", record.plugin},
                        {"outputs", record.outputs},
                        {"first", record.first},
                        {"last", record.last},
                        {"jobs", jobs},
                        {"scene_sha256", record.scene_sha256},
                        {"script_sha256", record.script_sha256}};
  // Stored as runs to keep the file short. The list must be ascending for neighbours to join into
  // a run.
  if (!record.frames.empty()) doc["frames"] = RangesText(RunsOf(record.frames));
  if (!record.flags.empty()) doc["flags"] = record.flags;
  if (!record.retry_jobs.empty()) doc["retry_jobs"] = record.retry_jobs;
  if (record.pending) {
    doc["pending_submit"] = {{"job_name", record.submit.job_name},
                             {"comment", record.submit.comment},
                             {"since", record.submit.since},
                             {"chunks", ChunksToJson(record.submit.chunks)}};
  }
  return doc;
}

bool RecordFromJson(const nlohmann::json& doc, FarmRecord* record, std::string* error) {
  // Filled apart from the caller's record and moved there only after the last check.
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
      if (!ChunksFromJson(j.at("chunks"), &job.chunks)) {
        *error = "not a farm record (a chunk of job " + job.id + " is not a list of frames)";
        return false;
      }
      job.note = j.value("note", "");
      r.jobs.push_back(job);
    }
    if (!OptionalFromJson(doc, &r, error)) return false;
  } catch (const nlohmann::json::exception& e) {
    *error = std::string("not a farm record (") + e.what() + ")";
    return false;
  }
  // RecordFrames expands first..last one by one, so these bounds also limit that list to 2147484
  // frames.
  if (r.outputs.empty() || r.first < 0 || r.last < r.first || r.last > MAX_FRAME) {
    *error = "not a farm record (no outputs or no frames)";
    return false;
  }
  // Parsed only to prove that each output is a valid pattern; the record keeps the text.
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
  // With exceptions off, bad JSON, an empty file included, gives a discarded value, which the next
  // test turns into a message. When the file does not open, `doc` keeps what the caller had in it.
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
  // The mode is set before Place gives the file its final name, so it does not appear there with
  // other permissions first.
  file->SetMode(mode);
  return file->Seal(nullptr, error) && file->Place(Placing(), error) == Placed::kPlaced;
}

}  // namespace vcli
