// The two commands of velltrace. Each returns the process's exit status, or
// throws Failure with the status and a message.
#pragma once

#include <string>

#include "cli/failure.h"
#include "cli/options.h"
#include "cli/render/effect.h"
#include "cli/scene.h"

namespace vcli {

// Renders frames with the effect; `raw` holds the flags and the scene file's
// keys merged.
int RunRender(const RawOptions& raw);

// Render's first stages, which farm submit runs too: the controls the options
// set (the effect must render by smart render, as this host does), and the
// scene checked against them and the effect's flags. Both throw Failure.
EffectControls RenderControls(const Effect& effect);
Scene CheckScene(const RawOptions& raw, const EffectControls& controls, const Effect& effect);

// Shows what a host learns of the effect.
int RunInfo(const std::string& plugin, bool json);

}  // namespace vcli
