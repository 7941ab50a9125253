// velltrace: renders motion-blurred frames with the Velltrace effect, driving
// it through MainEntry as the compositing host does. Here the command line is
// read into options; the commands do the rest.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/farm/farm_command.h"
#include "cli/options.h"
#include "media/text.h"

namespace {

constexpr int NAME_COLUMN = 28;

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

// Help whose descriptions wrap to the terminal instead of running past it.
class WrappingFormatter : public CLI::Formatter {
 public:
  WrappingFormatter() { column_width(NAME_COLUMN); }
  std::string make_option_desc(const CLI::Option* option) const override {
    const int width = std::max(30, vcli::TerminalWidth(STDOUT_FILENO) - NAME_COLUMN - 1);
    return vcli::Wrap(CLI::Formatter::make_option_desc(option), width);
  }
};

CLI::App* AddInfo(CLI::App& app, InfoArgs* args) {
  CLI::App* info = app.add_subcommand("info", "show what a host learns of the effect");
  info->add_option("--plugin", args->plugin,
                   "the effect module, or Mirevo.aex for its descriptor (default the Mirevo.so "
                   "beside velltrace)")
      ->type_name("PATH");
  info->add_flag("--json", args->json, "print one JSON document (default text)");
  return info;
}

// --scene and every render option, on render and on farm submit.
void AddRenderFlags(CLI::App* command, RenderArgs* args) {
  command->add_option("--scene", args->scene, "a JSON file whose keys are these flags' names")
      ->type_name("FILE.json");
  for (const vcli::OptionSpec& o : vcli::RenderOptions()) {
    const std::string flag = std::string("--") + o.name;
    if (o.value_name[0]) {
      args->given[o.name] =
          command->add_option(flag, args->values[o.name], o.help)->type_name(o.value_name);
    } else {
      args->given[o.name] = command->add_flag(flag, args->flags[o.name], o.help);
    }
  }
}

CLI::App* AddRender(CLI::App& app, RenderArgs* args) {
  CLI::App* render = app.add_subcommand("render", "render frames through the effect");
  AddRenderFlags(render, args);
  render->footer(
      "The effect's controls default to what it registers (see velltrace info).\n"
      "Keyframes: --position \"0:100,270 1:860,270\" --rotation \"0:0 1:360\" (seconds:value).\n"
      "Exit status: 0 done, 1 the effect or a file failed, 2 bad input (nothing written),\n"
      "130 cancelled with Ctrl-C, 143 stopped by SIGTERM (frames already written are whole).");
  return render;
}

// The long names of `app`'s flags, as typed: "--samples".
std::vector<std::string> FlagNames(const CLI::App& app) {
  std::vector<std::string> out;
  for (const CLI::Option* o : app.get_options()) {
    for (const std::string& n : o->get_lnames()) out.push_back("--" + n);
  }
  return out;
}

std::string Hint(const std::string& word, const std::vector<std::string>& known,
                 const std::string& quote = "") {
  const std::string near = vcli::Suggest(word, known);
  return near.empty() ? "" : " (did you mean " + quote + near + quote + "?)";
}

// The first subcommand or flag that velltrace does not have, named with the
// one most like it, before CLI11 reads the rest.
void CheckNames(int argc, char** argv, CLI::App& app) {
  const CLI::App* command = &app;
  std::string path = "velltrace";  // the subcommands so far, for the hint
  int i = 1;
  // Down the subcommands ("farm submit"), until one that has none.
  for (; i < argc && argv[i][0] != '-'; ++i) {
    const std::string name = argv[i];
    std::vector<std::string> names;
    for (const CLI::App* sub : command->get_subcommands([](const CLI::App*) { return true; })) {
      names.push_back(sub->get_name());
    }
    if (names.empty()) break;
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      throw vcli::Failure(vcli::EXIT_BAD_INPUT, "unknown subcommand \"" + vcli::Printable(name) +
                                                    "\"" + Hint(name, names, "\"") + "\n(see " +
                                                    path + " --help)");
    }
    command = command->get_subcommand(name);
    path += " " + name;
  }
  const std::vector<std::string> flags = FlagNames(*command);
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.rfind("--", 0) != 0) continue;
    const std::string flag = arg.substr(0, arg.find('='));
    if (std::find(flags.begin(), flags.end(), flag) == flags.end()) {
      throw vcli::Failure(vcli::EXIT_BAD_INPUT, "unknown flag " + vcli::Printable(flag) +
                                                    Hint(flag, flags) + "\n(see " + path +
                                                    " --help)");
    }
  }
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
  app.formatter(std::make_shared<WrappingFormatter>());
  app.set_version_flag("--version", "velltrace " VELLTRACE_VERSION);
  app.require_subcommand(1);
  InfoArgs info_args;
  RenderArgs render_args;
  CLI::App* info = AddInfo(app, &info_args);
  AddRender(app, &render_args);
  RenderArgs farm_args;
  vcli::FarmCommand farm(&app);
  AddRenderFlags(farm.submit(), &farm_args);
  try {
    CheckNames(argc, argv, app);
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::fprintf(stderr, "velltrace: %s\n(see velltrace --help, or velltrace render --help)\n",
                 e.what());
    return vcli::EXIT_BAD_INPUT;
  }
  if (info->parsed()) return vcli::RunInfo(info_args.plugin, info_args.json);
  if (farm.submit()->parsed()) return farm.Submit(RenderOptionsOf(farm_args));
  if (farm.parsed()) return farm.Status();
  return vcli::RunRender(RenderOptionsOf(render_args));
}

}  // namespace

// What escapes ends the run with a message and its status, never with an
// abort: a Failure says its own, running out of memory is said as such.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const vcli::Failure& f) {
    std::fprintf(stderr, "velltrace: %s\n", f.what());
    return f.status();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "velltrace: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velltrace: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "velltrace: unexpected failure\n");
  }
  return vcli::EXIT_FAILED;
}
