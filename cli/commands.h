// The two commands of velltrace. Each returns the process's exit status, or
// throws Failure with the status and a message.
#pragma once

#include <string>

#include "cli/failure.h"
#include "cli/options.h"
#include "cli/render/effect.h"
#include "cli/scene.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vcli {

// Adds `spec` to `command` as "--name": each value is read and checked as
// it is parsed into `given` (a bad one throws Failure naming the flag), and
// its help is the table's.
CLI::Option* BindOption(CLI::App* command, const OptionSpec& spec, Options* given);

// Renders frames with the effect; `given` holds the flags and the scene
// file's keys merged.
int RunRender(const Options& given);

// Render's first stages, which farm submit runs too: the controls the options
// set (the effect must render by smart render, as this host does), and the
// scene checked against them and the effect's flags. Both throw Failure.
EffectControls RenderControls(const Effect& effect);
Scene CheckScene(const Options& raw, const EffectControls& controls, const Effect& effect);

// Shows what a host learns of the effect.
int RunInfo(const std::string& plugin, bool json);

}  // namespace vcli
