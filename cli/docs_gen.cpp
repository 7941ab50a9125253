// Writes velltrace(1) and the bash and zsh completions from the option table
// that --help is made of, so that none of them can fall behind a new flag.
// Run by the build:  velltrace_docs man|bash|zsh FILE
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cli/failure.h"
#include "cli/options.h"

namespace {

using vcli::OptionSpec;
using vcli::ValueKind;

// The commands besides render, and what render takes besides the table.
const char* const COMMANDS = "info render farm";
const char* const FARM_COMMANDS = "submit status";
// Bash() reads this list and EXTRA_FLAGS, while Zsh() spells out its own specs for info and
// --scene, so a flag added here has to be added there too.
const char* const INFO_FLAGS = "--plugin --json --help";
const char* const EXTRA_FLAGS = "--scene --help";

// The fixed choices of an option as a space-separated list, the form both compgen -W and a zsh (a
// b) action take: "a|b" becomes "a b". An empty result tells Bash() and Zsh() that the value is
// free-form.
std::string Words(const OptionSpec& o) {
  std::string words = o.words;
  for (char& c : words) {
    if (c == '|') c = ' ';
  }
  if (o.kind == ValueKind::kOnOff) words = "on off";
  return words;
}

// Text for roff: backslashes escaped, no line taken for a request.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      // \e prints a backslash; a bare one would start a roff escape.
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // Runs after the loop because \& itself must not be escaped. It has no width, so ".5" becomes
  // "\&.5" and prints as .5 instead of being read as a control line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string Man() {
  // The literals here are roff already and bypass Roff(); text from the option table goes through
  // it, or its backslashes and dashes would be read as markup.
  std::string m =
      ".TH VELLTRACE 1 \"\" \"velltrace\" \"User Commands\"\n"
      ".SH NAME\nvelltrace \\- render frames through the Velltrace motion-blur effect\n"
      ".SH SYNOPSIS\n.B velltrace render\n[\\fIOPTION\\fR]...\n.br\n"
      ".B velltrace info\n[\\fB\\-\\-plugin\\fR \\fIPATH\\fR] [\\fB\\-\\-json\\fR]\n.br\n"
      ".B velltrace farm submit\n[\\fIOPTION\\fR]...\n.br\n.B velltrace farm status\n"
      ".SH DESCRIPTION\n\\fBvelltrace render\\fR renders a layer (the test card, an image moved "
      "by keyframes, an image sequence or a movie) through the effect in velltrace's own host, "
      "as the compositing host drives it, to numbered image files or a movie. "
      "\\fBfarm submit\\fR renders the same on a Slurm cluster, as a job array. "
      "Every option is also a key of a JSON scene file given with \\fB\\-\\-scene\\fR.\n"
      ".SH OPTIONS\n.TP\n.BR \\-\\-scene \" \\fIFILE.json\\fR\"\n"
      "a JSON file whose keys are these options' names; options given on the command line win\n";
  for (const OptionSpec& o : vcli::RenderOptions()) {
    // .TP takes the next line as the tag and what follows as the indented body, so flags and value
    // name must stay on one line, with the help after the newline.
    m += ".TP\n.B ";
    if (o.short_flag[0]) m += Roff(o.short_flag) + ", ";
    m += Roff(std::string("--") + o.name);
    if (o.value_name[0]) m += " \\fI" + Roff(o.value_name) + "\\fR";
    m += "\n" + Roff(vcli::OptionHelp(o, nullptr)) + "\n";
  }
  m += ".SH EXIT STATUS\n.TP\n" + std::to_string(vcli::EXIT_OK) + "\ndone\n.TP\n" +
       std::to_string(vcli::EXIT_FAILED) + "\nthe effect or a file failed\n.TP\n" +
       std::to_string(vcli::EXIT_BAD_INPUT) + "\nbad input; nothing was written\n.TP\n" +
       std::to_string(vcli::EXIT_CANCELLED) +
       "\ncancelled with Ctrl\\-C; frames already written are whole\n.TP\n" +
       std::to_string(vcli::EXIT_TERMINATED) + "\nstopped by SIGTERM; the same\n" +
       ".SH SEE ALSO\n\\fBvelltrace render \\-\\-help\\fR, \\fBoiiotool\\fR(1)\n";
  return m;
}

std::string Bash() {
  std::string flags = EXTRA_FLAGS, cases;
  for (const OptionSpec& o : vcli::RenderOptions()) {
    const std::string flag = std::string("--") + o.name;
    flags += " " + flag;
    if (o.short_flag[0]) flags += std::string(" ") + o.short_flag;
    // A switch takes no value, so it gets no arm: the word after it falls through to the list of
    // flags.
    if (o.kind == ValueKind::kFlag) continue;
    if (o.path) {
      cases += "  " + flag + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    } else if (!Words(o).empty()) {
      cases +=
          "  " + flag + ") COMPREPLY=($(compgen -W \"" + Words(o) + "\" -- \"$cur\")); return ;;\n";
    } else {
      // Returns with COMPREPLY still empty, so no flags are offered where a free-form value is
      // expected.
      cases += "  " + flag + ") return ;;\n";
    }
  }
  // The script narrows down by position: word 1 is the command, info is answered at once, and farm
  // goes on only past submit. What is left, render and farm submit, shares the arms on the
  // previous word, then the flag list. An arm must return, or the flag list would overwrite its
  // answer.
  return std::string("# bash completion for velltrace, made from its option table\n") +
         "_velltrace() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  COMPREPLY=()\n"
         "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
         "    COMPREPLY=($(compgen -W \"" +
         COMMANDS +
         " --help --version\" -- \"$cur\")); return\n"
         "  fi\n"
         "  case ${COMP_WORDS[1]} in\n"
         "  info) COMPREPLY=($(compgen -W \"" +
         INFO_FLAGS +
         "\" -- \"$cur\")); return ;;\n"
         "  farm)\n"
         "    if [ \"$COMP_CWORD\" -eq 2 ]; then\n"
         "      COMPREPLY=($(compgen -W \"" +
         FARM_COMMANDS +
         "\" -- \"$cur\")); return\n"
         "    fi\n"
         "    [ \"${COMP_WORDS[2]}\" = submit ] || return ;;\n"
         "  render) ;;\n"
         "  *) return ;;\n"
         "  esac\n"
         "  case $prev in\n"
         "  --scene) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n" +
         cases +
         "  esac\n"
         "  COMPREPLY=($(compgen -W \"" +
         flags +
         "\" -- \"$cur\"))\n"
         "}\n"
         "complete -F _velltrace velltrace\n";
}

// A zsh description: the help's first clause, without what _arguments reads.
std::string ZshText(const std::string& help) {
  std::string out;
  // With none of these characters present, find_first_of gives npos and substr keeps the whole
  // help. "rate (per second)" is cut to "rate ", and the trailing space is trimmed below.
  for (char c : help.substr(0, help.find_first_of(";:("))) {
    // Brackets delimit the description in an _arguments spec, and a single quote would end the
    // shell string around it.
    if (c == '[' || c == ']' || c == '\'' || c == '\\') continue;
    out += c;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == ',')) out.pop_back();
  return out;
}

std::string Zsh() {
  // --scene is not taken from the table, so its spec is written by hand. It sits in single quotes,
  // hence no apostrophe in the text.
  std::string specs =
      "    '--scene=[a JSON file whose keys are these options names]:file:_files'\n";
  for (const OptionSpec& o : vcli::RenderOptions()) {
    const std::string text = ZshText(o.help);
    // Stays empty for a switch, which is also what leaves the "=" off its flag below.
    std::string action;
    if (o.path) {
      action = ":file:_files";
    } else if (!Words(o).empty()) {
      action = std::string(":") + o.value_name + ":(" + Words(o) + ")";
    } else if (o.kind != ValueKind::kFlag) {
      // An action of one space makes _arguments ask for a value, showing its name, without
      // offering matches.
      action = std::string(":") + o.value_name + ": ";
    }
    // The "=" lets the value follow in the same word or as the next one. A choice option ends up
    // as '--x=[text]:N:(a b)'.
    const std::string flag = std::string("--") + o.name + (action.empty() ? "" : "=");
    specs += "    '" + flag + "[" + text + "]" + action + "'\n";
    if (o.short_flag[0]) specs += std::string("    '") + o.short_flag + "[" + text + "]'\n";
  }
  // zsh counts words from 1, so CURRENT == 2 is the command, the place bash calls COMP_CWORD 1.
  // Each spec is one quoted element of render_flags, which render and farm submit share.
  return std::string(
             "#compdef velltrace\n# zsh completion for velltrace, made from its option table\n") +
         "local -a render_flags\nrender_flags=(\n" + specs +
         ")\n"
         "if (( CURRENT == 2 )); then\n  _values command " +
         COMMANDS +
         "\n  return\nfi\n"
         "case $words[2] in\n"
         "render) _arguments -s $render_flags ;;\n"
         "info) _arguments '--plugin=[the effect module]:file:_files' '--json[one JSON document]' "
         ";;\n"
         "farm)\n"
         "  if (( CURRENT == 3 )); then _values command " +
         FARM_COMMANDS +
         "; return; fi\n"
         "  [[ $words[3] == submit ]] && _arguments -s $render_flags ;;\n"
         "esac\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // Three arguments count the program's own name. Checking the kind here lets the choice below
  // treat whatever is neither man nor bash as zsh.
  if (args.size() != 3 || (args[1] != "man" && args[1] != "bash" && args[1] != "zsh")) {
    std::fprintf(stderr, "usage: velltrace_docs man|bash|zsh FILE\n");
    return 2;
  }
  const std::string text = args[1] == "man" ? Man() : args[1] == "bash" ? Bash() : Zsh();
  std::ofstream out(args[2], std::ios::binary);
  out << text;
  // Closed before the test because buffered text may reach the disk only now; the stream keeps its
  // failure state, so one check covers opening, writing and closing.
  out.close();
  if (!out) {
    std::fprintf(stderr, "velltrace_docs: cannot write %s\n", args[2].c_str());
    return 1;
  }
  return 0;
}
