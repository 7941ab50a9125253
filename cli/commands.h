// The two commands of velltrace. Each returns the process's exit status, or
// throws Failure with the status and a message.
#pragma once

#include <string>

#include "cli/failure.h"
#include "cli/options.h"

namespace vcli {

// Renders frames with the effect; `raw` holds the flags and the scene file's
// keys merged.
int RunRender(const RawOptions& raw);

// Shows what a host learns of the effect.
int RunInfo(const std::string& plugin, bool json);

}  // namespace vcli
