// velltrace farm: a sequence rendered as a Slurm job array. `submit` freezes
// the scene beside the outputs and submits one task per chunk of the frames
// still missing; `status` tells which frames are whole and how the tasks
// went.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "cli/options.h"

namespace vcli {

// farm status: frames are still missing (or unreadable).
constexpr int EXIT_INCOMPLETE = 3;

class FarmCommand {
 public:
  // Adds "farm submit" and "farm status" to `app`; submit's own flags only,
  // the caller adds render's.
  explicit FarmCommand(CLI::App* app);
  bool parsed() const { return farm_->parsed(); }
  CLI::App* submit() const { return submit_; }

  // After parsing, each returns the process's exit status. `render`:
  // render's options as given to submit, the scene file's keys merged.
  int Submit(const Options& render) const;
  // status, cancel, the tasks' own record of their frames, or the resubmit
  // of those that hit their time limit.
  int Run() const;

 private:
  CLI::App* farm_ = nullptr;
  CLI::App* submit_ = nullptr;
  CLI::App* status_ = nullptr;
  CLI::App* record_ = nullptr;
  CLI::App* cancel_ = nullptr;
  std::string cancel_target_;
  Options given_;  // submit's own flags, read by the table in farm_command.cpp
  std::string target_;
  bool verify_ = false, failed_only_ = false, json_ = false, clean_ = false;
  std::string record_dir_, record_frames_;
  CLI::App* retry_ = nullptr;
  std::string retry_dir_, retry_job_;
  int retry_left_ = 0;

  int Status() const;
  int Record() const;
  int Retry() const;
  int Cancel() const;
};

}  // namespace vcli
