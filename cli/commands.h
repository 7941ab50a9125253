// The two commands of velltrace. Each returns the process's exit status.
#pragma once

#include <string>

#include "cli/scene.h"

namespace vcli {

enum ExitStatus : int {
  EXIT_OK = 0,
  EXIT_FAILED = 1,       // the effect or a file failed while rendering
  EXIT_BAD_INPUT = 2,    // a flag, key or input file was wrong; nothing was written
  EXIT_CANCELLED = 130,  // interrupted (Ctrl-C), as shells report SIGINT
};

// Renders frames with the effect; `raw` holds the flags and the scene file's
// keys merged.
int RunRender(const RawOptions& raw);

// Shows what a host learns of the effect.
int RunInfo(const std::string& plugin, bool json);

}  // namespace vcli
