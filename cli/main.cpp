// velltrace: renders motion-blurred frames with the Velltrace effect, driving
// it through MainEntry as the compositing host does. Here the command line is
// read into options; the commands do the rest.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <map>
#include <new>
#include <string>

#include "cli/commands.h"
#include "cli/options.h"

namespace {

struct InfoArgs {
  std::string plugin;
  bool json = false;
};

// Where CLI11 leaves each render option: a value, or a flag's presence.
struct RenderArgs {
  std::string scene;
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
  std::map<std::string, CLI::Option*> given;
};

CLI::App* AddInfo(CLI::App& app, InfoArgs* args) {
  CLI::App* info = app.add_subcommand("info", "show what a host learns of the effect");
  info->add_option("--plugin", args->plugin, "the effect module, or Mirevo.aex for its descriptor")
      ->type_name("PATH");
  info->add_flag("--json", args->json, "print one JSON document");
  return info;
}

CLI::App* AddRender(CLI::App& app, RenderArgs* args) {
  CLI::App* render = app.add_subcommand("render", "render frames through the effect");
  render->add_option("--scene", args->scene, "a JSON file whose keys are these flags' names")
      ->type_name("FILE.json");
  render->footer(
      "The effect's controls default to what it registers (see velltrace info).\n"
      "Keyframes: --position \"0:100,270 1:860,270\" --rotation \"0:0 1:360\" (seconds:value).\n"
      "Exit status: 0 done, 1 the effect or a file failed, 2 bad input (nothing written),\n"
      "130 cancelled with Ctrl-C, 143 stopped by SIGTERM (frames already written are whole).");
  for (const vcli::OptionSpec& o : vcli::RenderOptions()) {
    const std::string flag = std::string("--") + o.name;
    if (o.value_name[0]) {
      args->given[o.name] =
          render->add_option(flag, args->values[o.name], o.help)->type_name(o.value_name);
    } else {
      args->given[o.name] = render->add_flag(flag, args->flags[o.name], o.help);
    }
  }
  return render;
}

// The flags given, then the scene file's keys that no flag overrides.
vcli::RawOptions RenderOptionsOf(const RenderArgs& args) {
  vcli::RawOptions raw;
  for (const vcli::OptionSpec& o : vcli::RenderOptions()) {
    if (args.given.at(o.name)->count() == 0) continue;
    const std::string text =
        o.value_name[0] ? args.values.at(o.name) : (args.flags.at(o.name) ? "on" : "off");
    raw[o.name] = vcli::RawValue{text, std::string("--") + o.name};
  }
  std::string error;
  if (!args.scene.empty() && !vcli::CheckPathText(args.scene, &error)) {
    throw vcli::Failure(vcli::EXIT_BAD_INPUT, "--scene: " + error);
  }
  if (!args.scene.empty() && !vcli::LoadSceneFile(args.scene, &raw, &error)) {
    throw vcli::Failure(vcli::EXIT_BAD_INPUT, error);
  }
  return raw;
}

int Run(int argc, char** argv) {
  CLI::App app{"velltrace: renders motion-blurred frames with the Velltrace effect"};
  app.require_subcommand(1);
  InfoArgs info_args;
  RenderArgs render_args;
  CLI::App* info = AddInfo(app, &info_args);
  AddRender(app, &render_args);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    std::fprintf(stderr, "velltrace: %s\n(see velltrace --help, or velltrace render --help)\n",
                 e.what());
    return vcli::EXIT_BAD_INPUT;
  }
  try {
    if (info->parsed()) return vcli::RunInfo(info_args.plugin, info_args.json);
    return vcli::RunRender(RenderOptionsOf(render_args));
  } catch (const vcli::Failure& f) {
    std::fprintf(stderr, "velltrace: %s\n", f.what());
    return f.status();
  }
}

}  // namespace

// What escapes ends the run with a message and the failure status, never
// with an abort.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "velltrace: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velltrace: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "velltrace: unexpected failure\n");
  }
  return vcli::EXIT_FAILED;
}
