// velltrace: renders motion-blurred frames with the Velltrace effect, driving
// it through MainEntry as the compositing host does.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <map>
#include <string>

#include "cli/commands.h"
#include "cli/scene.h"

namespace {

int Run(int argc, char** argv) {
  CLI::App app{"velltrace: renders motion-blurred frames with the Velltrace effect"};
  app.require_subcommand(1);

  CLI::App* info = app.add_subcommand("info", "show what a host learns of the effect");
  std::string info_plugin;
  bool info_json = false;
  info->add_option("--plugin", info_plugin, "the effect module, or Mirevo.aex for its descriptor")
      ->type_name("PATH");
  info->add_flag("--json", info_json, "print one JSON document");

  CLI::App* render = app.add_subcommand("render", "render frames through the effect");
  std::string scene_path;
  render->add_option("--scene", scene_path, "a JSON file whose keys are these flags' names")
      ->type_name("FILE.json");
  render->footer(
      "The effect's controls default to what it registers (see velltrace info).\n"
      "Keyframes: --position \"0:100,270 1:860,270\" --rotation \"0:0 1:360\" (seconds:value).\n"
      "Exit status: 0 done, 1 the effect or a file failed, 2 bad input (nothing written),\n"
      "130 cancelled with Ctrl-C (frames already written are whole).");
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
  std::map<std::string, CLI::Option*> given;
  for (const vcli::OptionSpec& o : vcli::RenderOptions()) {
    const std::string flag = std::string("--") + o.name;
    if (o.value_name[0]) {
      given[o.name] = render->add_option(flag, values[o.name], o.help)->type_name(o.value_name);
    } else {
      given[o.name] = render->add_flag(flag, flags[o.name], o.help);
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    std::fprintf(stderr, "velltrace: %s\n(see velltrace --help, or velltrace render --help)\n",
                 e.what());
    return vcli::EXIT_BAD_INPUT;
  }

  if (info->parsed()) return vcli::RunInfo(info_plugin, info_json);

  vcli::RawOptions raw;
  for (const vcli::OptionSpec& o : vcli::RenderOptions()) {
    if (given[o.name]->count() == 0) continue;
    const std::string text = o.value_name[0] ? values[o.name] : (flags[o.name] ? "on" : "off");
    raw[o.name] = vcli::RawValue{text, std::string("--") + o.name};
  }
  if (!scene_path.empty()) {
    std::string error;
    if (!vcli::LoadSceneFile(scene_path, &raw, &error)) {
      std::fprintf(stderr, "velltrace: %s\n", error.c_str());
      return vcli::EXIT_BAD_INPUT;
    }
  }
  return vcli::RunRender(raw);
}

}  // namespace

// What escapes (memory running out, mostly) ends the run with a message and
// the failure status instead of an abort.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velltrace: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "velltrace: unexpected failure\n");
  }
  return vcli::EXIT_FAILED;
}
