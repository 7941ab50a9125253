// velltrace: renders motion-blurred frames with the Velltrace effect, driving
// it through MainEntry as the compositing host does. Here the command line is
// read into options; the commands do the rest.
#include <malloc.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/farm/farm_command.h"
#include "cli/options.h"
#include "media/text.h"

namespace {

// CLI11's words for a flag given more than once say what it counted, not
// what to do.
std::string Reworded(const std::string& message) {
  static const std::regex twice("At Most 1 required but received ([0-9]+)");
  return std::regex_replace(message, twice, "given $1 times; give it once");
}

constexpr int NAME_COLUMN = 28;
// Buffers of this size and larger are mapped apiece (see main).
constexpr int MMAP_THRESHOLD = 4 << 20;

struct InfoArgs {
  std::string plugin;
  bool json = false;
};

// Render's options as they are read, typed, on render and on farm submit.
struct RenderArgs {
  std::string scene;
  vcli::Options given;
};

// The controls of the effect these options load, for help; null when it
// cannot be loaded.
const vcli::EffectControls* ControlsFor(const vcli::Options& given) {
  static std::map<std::string, std::unique_ptr<vcli::EffectControls>> loaded;
  const auto it = given.find("plugin");
  const std::string plugin = it == given.end() ? "" : it->second.text;
  if (!loaded.count(plugin)) {
    try {
      const std::unique_ptr<vcli::Effect> effect = vcli::LoadEffect(plugin, false);
      loaded[plugin] = std::make_unique<vcli::EffectControls>(vcli::RenderControls(*effect));
    } catch (const std::exception&) {
      loaded[plugin] = nullptr;  // help says where the defaults come from instead
    }
  }
  return loaded[plugin].get();
}

// Help whose descriptions wrap to the terminal instead of running past it,
// and show the effect's controls as the effect registered them.
class WrappingFormatter : public CLI::Formatter {
 public:
  using Controls = std::function<const vcli::EffectControls*()>;
  explicit WrappingFormatter(Controls controls) : controls_(std::move(controls)) {
    column_width(NAME_COLUMN);
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    const int width = std::max(30, vcli::TerminalWidth(STDOUT_FILENO) - NAME_COLUMN - 1);
    std::string desc = CLI::Formatter::make_option_desc(option);
    const std::vector<std::string>& names = option->get_lnames();
    const vcli::OptionSpec* spec = names.empty() ? nullptr : vcli::FindOption(names.front());
    if (spec && spec->control) desc = vcli::OptionHelp(*spec, controls_());
    return vcli::Wrap(desc, width);
  }

 private:
  Controls controls_;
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
    vcli::BindOption(command, o, &args->given);
  }
}

CLI::App* AddRender(CLI::App& app, RenderArgs* args) {
  CLI::App* render = app.add_subcommand("render", "render frames through the effect");
  AddRenderFlags(render, args);
  render->footer(
      "The effect's controls default to what it registers (see velltrace info).\n"
      "Keyframes: --position \"0:100,270 1:860,270\" --rotation \"0:0 1:360\" (seconds:value,\n"
      "or 24f:value for a composition frame).\n"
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

// What CLI11 left over in one command: an unknown flag or subcommand named
// with the one most like it, or a word no command takes.
void CheckLeftOver(const CLI::App& command, const std::string& path) {
  const std::vector<std::string> left = command.remaining(false);
  if (left.empty()) return;
  const std::string see = "\n(see " + path + " --help)";
  const std::string& arg = left.front();
  if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
    const std::string flag = arg.substr(0, arg.find('='));
    throw vcli::Failure(vcli::EXIT_BAD_INPUT, "unknown flag " + vcli::Printable(flag) +
                                                  Hint(flag, FlagNames(command)) + see);
  }
  std::vector<std::string> names;
  for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  if (!names.empty() && command.get_subcommands().empty()) {
    throw vcli::Failure(vcli::EXIT_BAD_INPUT, "unknown subcommand \"" + vcli::Printable(arg) +
                                                  "\"" + Hint(arg, names, "\"") + see);
  }
  throw vcli::Failure(vcli::EXIT_BAD_INPUT,
                      "unexpected argument \"" + vcli::Printable(arg) + "\"" + see);
}

// Down the subcommands parsed ("farm submit"): nothing left over, and one
// that has subcommands was given one.
void CheckNames(const CLI::App& app) {
  const CLI::App* command = &app;
  std::string path = "velltrace";
  for (;;) {
    CheckLeftOver(*command, path);
    const std::vector<CLI::App*> parsed = command->get_subcommands();
    if (parsed.empty()) break;
    command = parsed.front();
    path += " " + command->get_name();
  }
  if (!command->get_subcommands([](const CLI::App*) { return true; }).empty()) {
    throw vcli::Failure(vcli::EXIT_BAD_INPUT,
                        path + " needs a subcommand\n(see " + path + " --help)");
  }
}

// The flags given, then the scene file's keys that no flag overrides.
vcli::Options RenderOptionsOf(const RenderArgs& args) {
  vcli::Options given = args.given;
  std::string error;
  if (!args.scene.empty() && !vcli::CheckPathText(args.scene, &error)) {
    throw vcli::Failure(vcli::EXIT_BAD_INPUT, "--scene: " + error);
  }
  if (!args.scene.empty() && !vcli::LoadSceneFile(args.scene, &given, &error)) {
    throw vcli::Failure(vcli::EXIT_BAD_INPUT, error);
  }
  return given;
}

int Run(int argc, char** argv) {
  CLI::App app{"velltrace: renders motion-blurred frames with the Velltrace effect"};
  InfoArgs info_args;
  RenderArgs render_args, farm_args;
  vcli::FarmCommand* farm_command = nullptr;
  app.formatter(std::make_shared<WrappingFormatter>([&]() {
    const bool farm = farm_command && farm_command->submit()->parsed();
    return ControlsFor(farm ? farm_args.given : render_args.given);
  }));
  app.set_version_flag("--version", "velltrace " VELLTRACE_VERSION);
  // Left-over words are named by CheckNames, with a did-you-mean.
  app.allow_extras();
  CLI::App* info = AddInfo(app, &info_args);
  AddRender(app, &render_args);
  vcli::FarmCommand farm(&app);
  farm_command = &farm;
  AddRenderFlags(farm.submit(), &farm_args);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    CheckNames(app);  // a slip in a name explains more than what it caused
    std::fprintf(stderr, "velltrace: %s\n(see velltrace --help, or velltrace render --help)\n",
                 Reworded(e.what()).c_str());
    return vcli::EXIT_BAD_INPUT;
  } catch (const vcli::Failure&) {
    CheckNames(app);  // a bad value, but a flag's name is wrong first
    throw;
  }
  CheckNames(app);
  if (info->parsed()) return vcli::RunInfo(info_args.plugin, info_args.json);
  if (farm.submit()->parsed()) return farm.Submit(RenderOptionsOf(farm_args));
  if (farm.parsed()) return farm.Run();
  return vcli::RunRender(RenderOptionsOf(render_args));
}

}  // namespace

namespace vcli {

CLI::Option* BindOption(CLI::App* command, const OptionSpec& spec, Options* given) {
  const std::string flag = std::string("--") + spec.name;
  const OptionSpec* s = &spec;  // the table lives as long as the program
  const auto read = [s, given, flag](const std::string& text) {
    OptionValue v;
    std::string why;
    if (!ReadText(*s, text, &v, &why)) throw Failure(EXIT_BAD_INPUT, flag + ": " + why);
    v.origin = flag;
    (*given)[s->name] = std::move(v);
  };
  // A flag reads "true" when given bare, or what follows "--quiet=".
  const std::string help = OptionHelp(spec, nullptr);
  CLI::Option* option =
      spec.kind == ValueKind::kFlag
          ? command->add_flag(spec.short_flag + std::string(spec.short_flag[0] ? "," : "") + flag,
                              help)
          : command->add_option(flag, help)->type_name(spec.value_name);
  return option->each(read);
}

}  // namespace vcli

// What escapes ends the run with a message and its status, never with an
// abort: a Failure says its own, running out of memory is said as such.
int main(int argc, char** argv) {
  // Frames come and go in buffers of megabytes on every thread. Mapped for
  // each and unmapped when freed, they are not kept in the free lists of
  // each thread's heap, which would otherwise hold several frames apiece
  // (a third of a 1080p render's peak memory).
  mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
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
