#include "cli/farm/frames.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "media/image_read.h"
#include "media/output_file.h"
#include "media/parallel.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;

enum class FileState { kAbsent, kWhole, kBroken };

}  // namespace

FrameSurvey SurveyFrames(const std::vector<FramePattern>& patterns, int64_t first, int64_t last,
                         int threads) {
  FrameSurvey survey;
  const int64_t count = last - first + 1;
  if (count <= 0 || patterns.empty()) return survey;
  const size_t files_per_frame = patterns.size();
  std::vector<FileState> states(static_cast<size_t>(count) * files_per_frame, FileState::kAbsent);
  std::vector<std::string> why(states.size());
  ForEachRowBand(static_cast<int>(states.size()), threads, [&](int i0, int i1) {
    for (int i = i0; i < i1; ++i) {
      const int64_t frame = first + i / static_cast<int>(files_per_frame);
      const std::string path = patterns[static_cast<size_t>(i) % files_per_frame].Format(frame);
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(path, ec))) continue;  // a dangling link is broken
      Image image;
      std::string error;
      if (ReadImage(path, &image, &error)) {
        states[static_cast<size_t>(i)] = FileState::kWhole;
      } else {
        states[static_cast<size_t>(i)] = FileState::kBroken;
        why[static_cast<size_t>(i)] = error;
      }
    }
  });
  for (int64_t f = 0; f < count; ++f) {
    bool all_whole = true, any_broken = false;
    for (size_t k = 0; k < files_per_frame; ++k) {
      const size_t i = static_cast<size_t>(f) * files_per_frame + k;
      all_whole = all_whole && states[i] == FileState::kWhole;
      if (states[i] == FileState::kBroken) {
        any_broken = true;
        survey.broken.push_back(why[i]);
      }
    }
    if (any_broken) {
      survey.broken_frames.push_back(first + f);
    } else if (all_whole) {
      survey.whole.push_back(first + f);
    } else {
      survey.missing.push_back(first + f);
    }
  }

  // What a writer killed part-way leaves: its temporary beside the frame.
  std::set<std::string> folders;
  for (const FramePattern& p : patterns) folders.insert(fs::path(p.Format(first)).parent_path());
  for (const std::string& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string of = TargetOfTemp(it->path().filename().string());
      if (of.empty()) continue;
      const std::string target = (fs::path(folder) / of).string();
      for (const FramePattern& p : patterns) {
        int64_t frame = 0;
        if (p.Match(target, &frame) && frame >= first && frame <= last) {
          survey.leftovers.push_back(it->path().string());
          break;
        }
      }
    }
  }
  std::sort(survey.leftovers.begin(), survey.leftovers.end());
  return survey;
}

}  // namespace vcli
