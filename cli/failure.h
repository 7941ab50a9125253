// How a command ends early: an exit status and one message for the user. The
// stages throw it; main prints it and returns the status.
#pragma once

#include <stdexcept>
#include <string>

namespace vcli {

enum ExitStatus : int {
  EXIT_OK = 0,
  EXIT_FAILED = 1,        // the effect or a file failed while rendering
  EXIT_BAD_INPUT = 2,     // a flag, key or input file was wrong; nothing was written
  EXIT_CANCELLED = 130,   // interrupted (Ctrl-C), as shells report SIGINT
  EXIT_TERMINATED = 143,  // stopped by SIGTERM (a job scheduler, kill), as shells report it
};

class Failure : public std::runtime_error {
 public:
  Failure(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace vcli
