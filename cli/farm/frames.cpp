/*
 * Finds out which frames are complete by decoding their files, and writes a record of each
 * complete frame so that a later survey can skip the decoding. SurveyFrames spreads the frames
 * over threads, which first try MatchesRecord and otherwise call ReadBack, each filling its own
 * slots of two shared arrays. Once the threads are done, Classify sorts the frames into lists and
 * FindLeftovers looks for temporary files beside them. WriteFrameRecords makes the records through
 * RecordOf, which accepts a frame only if its files did not change while they were read.
 */
#include "cli/farm/frames.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include "cli/farm/farm_files.h"
#include "media/image_read.h"
#include "media/output_file.h"
#include "media/parallel.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;

// kAbsent means nothing is at the path; kBroken means something is there that does not decode as
// an image.
enum class FileState { kAbsent, kWhole, kBroken };

// What a record holds of a file: enough to tell it was replaced or changed
// since it was read back whole.
struct Stamp {
  // No real file has size -1, so a stamp never filled in matches none.
  int64_t size = -1;
  int64_t mtime_ns = 0;
  bool operator==(const Stamp& o) const { return size == o.size && mtime_ns == o.mtime_ns; }
};

bool StampOf(const std::string& path, Stamp* stamp) {
  // stat follows links, so a linked frame is stamped by the file it points to. Folders, pipes and
  // dangling links give false.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  stamp->size = st.st_size;
  // Widened to 64 bits before multiplying: 5 s and 20 ns make 5000000020.
  stamp->mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

std::string RecordPath(const std::string& dir, int64_t frame) {
  return (fs::path(dir) / (std::to_string(frame) + ".json")).string();
}

// Whether every file of `frame` is as its record says: the same paths, none
// changed since.
bool MatchesRecord(const std::string& dir, const std::vector<FramePattern>& patterns,
                   int64_t frame) {
  nlohmann::json doc;
  std::string error;
  // A record that is absent or unreadable is no error for the survey; the frame is simply decoded,
  // so the message is dropped.
  if (!ReadJsonFile(RecordPath(dir, frame), &doc, &error)) return false;
  try {
    const nlohmann::json& files = doc.at("files");
    // Files are compared by position, so the patterns must come in the order they had when the
    // record was written. A record of one file does not match once a second pattern is asked for.
    if (doc.at("frame").get<int64_t>() != frame || files.size() != patterns.size()) return false;
    for (size_t k = 0; k < patterns.size(); ++k) {
      const std::string path = patterns[k].Format(frame);
      Stamp now, then;
      then.size = files[k].at("size").get<int64_t>();
      then.mtime_ns = files[k].at("mtime_ns").get<int64_t>();
      if (files[k].at("path").get<std::string>() != path || !StampOf(path, &now) ||
          !(now == then)) {
        return false;
      }
    }
  } catch (const nlohmann::json::exception&) {
    return false;  // not a record: the frame is read back
  }
  return true;
}

FileState ReadBack(const std::string& path, std::string* why) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return FileState::kAbsent;  // dangling: broken
  Image image;
  return ReadImage(path, &image, why) ? FileState::kWhole : FileState::kBroken;
}

// The record of `frame` read back whole now, or null when it is not.
nlohmann::json RecordOf(const std::vector<FramePattern>& patterns, int64_t frame) {
  nlohmann::json files = nlohmann::json::array();
  for (const FramePattern& p : patterns) {
    const std::string path = p.Format(frame);
    Stamp before, after;
    std::string why;
    // This stamp is taken before the decoding and compared after the second read below, so it
    // covers both the pixels checked and the bytes hashed. One file that fails leaves the whole
    // frame without a record.
    if (!StampOf(path, &before) || ReadBack(path, &why) != FileState::kWhole) return nullptr;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file replaced while it was read is not the file read.
    if (in.bad() || !StampOf(path, &after) || !(after == before) ||
        static_cast<int64_t>(bytes.size()) != before.size) {
      return nullptr;
    }
    files.push_back({{"path", path},
                     {"size", before.size},
                     {"mtime_ns", before.mtime_ns},
                     {"sha256", Sha256Hex(bytes)}});
  }
  return {{"frame", frame}, {"files", files}};
}

// Each frame whole, missing or broken by the states of its files.
void Classify(const std::vector<int64_t>& frames, size_t files_per_frame,
              const std::vector<FileState>& states, const std::vector<std::string>& why,
              FrameSurvey* survey) {
  for (size_t f = 0; f < frames.size(); ++f) {
    bool all_whole = true, any_broken = false;
    for (size_t k = 0; k < files_per_frame; ++k) {
      // The files of a frame lie side by side: with two files a frame, the frame at index 3 has
      // slots 6 and 7.
      const size_t i = f * files_per_frame + k;
      all_whole = all_whole && states[i] == FileState::kWhole;
      if (states[i] == FileState::kBroken) {
        any_broken = true;
        survey->broken.push_back(why[i]);
      }
    }
    // Broken wins over missing: one broken and one absent file make a broken frame, one whole and
    // one absent file a missing one. `broken` gets an entry for each bad file, `broken_frames` one
    // for each frame, so their lengths can differ.
    if (any_broken) {
      survey->broken_frames.push_back(frames[f]);
    } else if (all_whole) {
      survey->whole.push_back(frames[f]);
    } else {
      survey->missing.push_back(frames[f]);
    }
  }
}

// What a writer not finished leaves: its temporary beside the frame, in
// order of their paths, with the frame each is of.
void FindLeftovers(const std::vector<FramePattern>& patterns, const std::vector<int64_t>& frames,
                   FrameSurvey* survey) {
  std::vector<std::pair<std::string, int64_t>> leftovers;
  std::set<std::string> folders;
  const std::set<int64_t> asked(frames.begin(), frames.end());
  for (const FramePattern& p : patterns) {
    // front() needs at least one frame, which SurveyFrames ensures by returning early. The set
    // lists a folder shared by several patterns once, so its leftovers are not reported twice.
    folders.insert(fs::path(p.Format(frames.front())).parent_path());
  }
  for (const std::string& folder : folders) {
    std::error_code ec;
    // A pattern without a folder is looked up in ".", as an empty path cannot be listed. A folder
    // that cannot be read ends the loop instead of throwing.
    for (fs::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string of = TargetOfTemp(it->path().filename().string());
      if (of.empty()) continue;
      // Built from the folder as the pattern spells it, not from ".", so that "frame_1.png" is
      // matched rather than "./frame_1.png".
      const std::string target = (fs::path(folder) / of).string();
      for (const FramePattern& p : patterns) {
        int64_t frame = 0;
        if (p.Match(target, &frame) && asked.count(frame)) {
          leftovers.emplace_back(it->path().string(), frame);
          break;
        }
      }
    }
  }
  // A directory is listed in no set order. Sorting the pairs before splitting them keeps each path
  // and its frame at the same index in both lists.
  std::sort(leftovers.begin(), leftovers.end());
  for (const auto& l : leftovers) {
    survey->leftovers.push_back(l.first);
    survey->leftover_frames.push_back(l.second);
  }
}

}  // namespace

FrameSurvey SurveyFrames(const std::vector<FramePattern>& patterns, int64_t first, int64_t last,
                         int threads, const std::string& records_dir) {
  std::vector<int64_t> frames;
  // With first above last the list stays empty, and so does the survey.
  for (int64_t f = first; f <= last; ++f) frames.push_back(f);
  return SurveyFrames(patterns, frames, threads, records_dir);
}

FrameSurvey SurveyFrames(const std::vector<FramePattern>& patterns,
                         const std::vector<int64_t>& frames, int threads,
                         const std::string& records_dir) {
  FrameSurvey survey;
  const int64_t count = static_cast<int64_t>(frames.size());
  if (count <= 0 || patterns.empty()) return survey;
  const size_t files_per_frame = patterns.size();
  // Each thread writes only the slots of its own frames, so neither array needs a lock.
  std::vector<FileState> states(static_cast<size_t>(count) * files_per_frame, FileState::kAbsent);
  std::vector<std::string> why(states.size());
  std::atomic<int64_t> decoded{0};
  ForEachRowBand(static_cast<int>(count), threads, [&](int f0, int f1) {
    for (int f = f0; f < f1; ++f) {
      const size_t at = static_cast<size_t>(f) * files_per_frame;
      if (!records_dir.empty() && MatchesRecord(records_dir, patterns, frames[f])) {
        std::fill_n(states.begin() + static_cast<std::ptrdiff_t>(at), files_per_frame,
                    FileState::kWhole);
        continue;
      }
      // Counts frames, not files, and only those whose record did not settle the matter.
      decoded.fetch_add(1);
      for (size_t k = 0; k < files_per_frame; ++k) {
        states[at + k] = ReadBack(patterns[k].Format(frames[f]), &why[at + k]);
      }
    }
  });
  // Read right after the call, as are the arrays, so ForEachRowBand must not return before its
  // last band is done.
  survey.decoded = decoded.load();
  Classify(frames, files_per_frame, states, why, &survey);
  FindLeftovers(patterns, frames, &survey);
  return survey;
}

int64_t WriteFrameRecords(const std::string& records_dir, const std::vector<FramePattern>& patterns,
                          const std::vector<int64_t>& frames, int threads, std::string* error) {
  std::atomic<int64_t> written{0};
  std::mutex failed;
  std::string first_error;
  ForEachRowBand(static_cast<int>(frames.size()), threads, [&](int i0, int i1) {
    for (int i = i0; i < i1; ++i) {
      const nlohmann::json doc = RecordOf(patterns, frames[static_cast<size_t>(i)]);
      if (doc.is_null()) continue;  // not whole: no record
      std::string why;
      // The folder has to exist already, since WriteFileAtomic makes none.
      if (WriteFileAtomic(RecordPath(records_dir, doc.at("frame").get<int64_t>()),
                          doc.dump() + "\n", 0644, &why)) {
        written.fetch_add(1);
      } else {
        const std::lock_guard<std::mutex> hold(failed);
        // Keeps one message, from whichever thread gets the lock first; the other frames are still
        // tried.
        if (first_error.empty()) first_error = why;
      }
    }
  });
  // A single failed write gives -1, though records written by then stay in place. Frames that are
  // not whole are no failure and only lower the count.
  if (!first_error.empty()) {
    *error = first_error;
    return -1;
  }
  return written.load();
}

}  // namespace vcli
