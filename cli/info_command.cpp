// `velltrace info`: what a host learns of the effect, as text or one JSON
// document.
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/failure.h"
#include "cli/render/controls.h"
#include "cli/render/effect.h"
#include "media/colour.h"

namespace vcli {
namespace {

using nlohmann::json;

// One flag and its printed name. BitsOf compares the mask with a single bit, so an entry that
// combined several bits would never match.
struct BitName {
  int32_t mask;
  const char* name;
};

// The table need not be complete: a set bit that is missing here is still listed, as unnamed.
const std::vector<BitName>& OutFlagNames() {
  static const std::vector<BitName> names = {
      {PF_OutFlag_WIDE_TIME_INPUT, "PF_OutFlag_WIDE_TIME_INPUT"},
      {PF_OutFlag_I_USE_SHUTTER_ANGLE, "PF_OutFlag_I_USE_SHUTTER_ANGLE"},
      {PF_OutFlag_DEEP_COLOR_AWARE, "PF_OutFlag_DEEP_COLOR_AWARE"},
      {PF_OutFlag_SEND_UPDATE_PARAMS_UI, "PF_OutFlag_SEND_UPDATE_PARAMS_UI"},
  };
  return names;
}
// Kept apart from the first table because the same bit position has another meaning in the second
// flag word.
const std::vector<BitName>& OutFlag2Names() {
  static const std::vector<BitName> names = {
      {PF_OutFlag2_SUPPORTS_SMART_RENDER, "PF_OutFlag2_SUPPORTS_SMART_RENDER"},
      {PF_OutFlag2_FLOAT_COLOR_AWARE, "PF_OutFlag2_FLOAT_COLOR_AWARE"},
      {PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT, "PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT"},
      {PF_OutFlag2_SUPPORTS_THREADED_RENDERING, "PF_OutFlag2_SUPPORTS_THREADED_RENDERING"},
  };
  return names;
}
// These name the flags of a single control, not those of the effect.
const std::vector<BitName>& ParamFlagNames() {
  static const std::vector<BitName> names = {
      {PF_ParamFlag_CANNOT_TIME_VARY, "PF_ParamFlag_CANNOT_TIME_VARY"},
      {PF_ParamFlag_COLLAPSE_TWIRLY, "PF_ParamFlag_COLLAPSE_TWIRLY"},
      {PF_ParamFlag_SUPERVISE, "PF_ParamFlag_SUPERVISE"},
  };
  return names;
}

// The text takes "0x", eight digits and the closing null, 11 characters in all, so it fits the
// buffer.
std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// One set bit, ready for printing: its position, its value as a mask and its name.
struct Bit {
  int bit;
  uint32_t mask;
  std::string name;
};

// Every set bit with its host name; bits we have no name for say so.
std::vector<Bit> BitsOf(uint32_t word, const std::vector<BitName>& names) {
  std::vector<Bit> out;
  for (int b = 0; b < 32; ++b) {
    // The unsigned 1 keeps the shift to bit 31 well defined.
    const uint32_t mask = 1u << b;
    if (!(word & mask)) continue;
    // This name stands unless an entry in the table matches. For the word 0x5 the loop reports
    // bits 0 and 2, lowest first.
    std::string name = "(unnamed bit " + std::to_string(b) + ")";
    for (const BitName& n : names) {
      // The mask is stored signed, so it is cast before the comparison; otherwise bit 31 would be
      // held as a negative number.
      if (static_cast<uint32_t>(n.mask) == mask) name = n.name;
    }
    out.push_back(Bit{b, mask, name});
  }
  return out;
}

// The word is given twice: as hex text for people, since JSON has no hex numbers, and as a plain
// number for programs. A zero word has an empty list of bits.
json BitsJson(uint32_t word, const std::vector<BitName>& names) {
  json bits = json::array();
  for (const Bit& b : BitsOf(word, names)) {
    bits.push_back({{"bit", b.bit}, {"mask", Hex(b.mask)}, {"name", b.name}});
  }
  return json{{"word", Hex(word)}, {"value", word}, {"bits", bits}};
}

// The host's version packing.
struct Version {
  // The fields are ordered from the highest bits of the packed word to the lowest.
  uint32_t major, minor, bugfix, stage, build;
};
// From the low end: 9 bits of build, 2 of stage, 4 of bugfix, 4 of minor, and the rest is major.
// For example 0x00091E05 unpacks to major 1, minor 2, bugfix 3, stage 3 and build 5.
Version Unpack(uint32_t v) {
  return Version{v >> 19, (v >> 15) & 0xF, (v >> 11) & 0xF, (v >> 9) & 0x3, v & 0x1FF};
}
const char* StageName(uint32_t stage) {
  static const char* names[] = {"develop", "alpha", "beta", "release"};
  // The mask keeps the index inside the four names whatever the caller passes.
  return names[stage & 3];
}

// Splits at carriage returns, not at newlines. Empty text gives one empty line, and a return at
// the very end adds an empty last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t cr = text.find('\r', start);
    // Without another return, the rest of the text is the last line.
    out.push_back(text.substr(start, cr == std::string::npos ? std::string::npos : cr - start));
    if (cr == std::string::npos) break;
    start = cr + 1;
  }
  return out;
}

// %g keeps six significant digits and drops trailing zeros, so 0.50 prints as 0.5. Only the text
// output uses it; JSON goes through Num.
std::string Decimal(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Whole numbers as JSON integers, the rest (a fixed slider's fractions) as is.
json Num(double v) {
  // The limit keeps the cast in range and exact, as a double holds every whole number of that
  // size. 3.0 becomes 3 and 0.5 stays 0.5; infinity fails the second test and so never reaches the
  // cast.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return json(static_cast<int64_t>(v));
  return json(v);
}

// Reads e.descriptor without a check, so callers must test have_descriptor first, as PrintJson
// does.
json DescriptorJson(const Effect& e) {
  const vhost::Descriptor& d = e.descriptor;
  return {
      {"source", e.files.descriptor_path},
      {"from_library", e.files.descriptor_from_library},
      {"kind", vhost::FourCCText(d.kind)},
      {"name", d.name},
      {"category", d.category},
      {"entry_point_win64", d.entry_point_win64},
      {"descriptor_version", std::to_string(d.descriptor_version_major) + "." +
                                 std::to_string(d.descriptor_version_minor)},
      {"interface_version",
       std::to_string(d.interface_version_major) + "." + std::to_string(d.interface_version_minor)},
      {"version", Hex(d.version)},
      {"info_flags", d.info_flags},
      {"out_flags", BitsJson(d.out_flags, OutFlagNames())},
      {"out_flags2", BitsJson(d.out_flags2, OutFlag2Names())},
      {"match_name", d.match_name},
      {"agrees_with_global_setup", e.DescriptorAgrees()},
  };
}

// These values come from the effect itself, not from its descriptor, so the two sections can be
// compared; both use the same flag tables.
json GlobalSetupJson(const Effect& e) {
  const Version v = Unpack(e.version);
  return {
      {"my_version",
       {{"word", Hex(e.version)},
        {"value", e.version},
        {"major", v.major},
        {"minor", v.minor},
        {"bugfix", v.bugfix},
        {"stage", StageName(v.stage)},
        {"build", v.build}}},
      {"out_flags", BitsJson(e.out_flags, OutFlagNames())},
      {"out_flags2", BitsJson(e.out_flags2, OutFlag2Names())},
  };
}

// The keys in this first block are present for every control. The numbers pass through Num, so
// whole values appear without a decimal point.
json ControlJson(const ControlDesc& c) {
  json j = {{"index", c.index},
            {"id", c.id},
            {"type", c.type_name},
            {"param_type", c.type},
            {"name", c.name},
            {"flags", BitsJson(static_cast<uint32_t>(c.flags), ParamFlagNames())},
            {"ui_flags", Hex(static_cast<uint32_t>(c.ui_flags))},
            {"default", Num(c.default_value)},
            {"value", Num(c.value)},
            {"valid_min", Num(c.valid_min)},
            {"valid_max", Num(c.valid_max)},
            {"slider_min", Num(c.slider_min)},
            {"slider_max", Num(c.slider_max)}};
  // The keys from here on exist only for their own control type, so a program reading the JSON
  // must test for them.
  if (c.type == PF_Param_CHECKBOX) j["label"] = c.label;
  if (c.type == PF_Param_POPUP) j["choices"] = c.choices;
  // A fixed slider also shows its stored words in hex, next to the converted numbers above, so the
  // exact bits can be seen.
  if (c.type == PF_Param_FIX_SLIDER) {
    j["stored"] = {{"default", Hex(static_cast<uint32_t>(c.raw_default))},
                   {"valid_min", Hex(static_cast<uint32_t>(c.raw_valid_min))},
                   {"valid_max", Hex(static_cast<uint32_t>(c.raw_valid_max))},
                   {"slider_min", Hex(static_cast<uint32_t>(c.raw_slider_min))},
                   {"slider_max", Hex(static_cast<uint32_t>(c.raw_slider_max))}};
  }
  return j;
}

// The colour spaces of the config a render would use ($OCIO, else ours).
json ColourJson() {
  std::string error;
  const auto config = ColourConfig::Load("", &error);
  // A config that cannot be loaded does not end the command: the result is a null config with the
  // reason, and PrintColour tests for that null.
  if (!config) return {{"config", nullptr}, {"error", error}};
  json spaces = json::array();
  for (const std::string& s : config->Spaces()) {
    spaces.push_back(
        {{"name", s}, {"about", config->Describe(s)}, {"linear", config->IsLinear(s)}});
  }
  return {{"config", config->path()},
          {"working_space", config->Find(DEFAULT_WORKING_SPACE)},
          {"spaces", spaces}};
}

void PrintColour() {
  // Built from the same JSON as the other output form, so both show the same spaces.
  const json c = ColourJson();
  if (c["config"].is_null()) {
    std::printf("\nColour spaces\n  none (%s)\n", c["error"].get<std::string>().c_str());
    return;
  }
  std::printf("\nColour spaces  (config %s)\n", c["config"].get<std::string>().c_str());
  // Compared by name in the loop below to mark one entry of the list.
  const std::string working = c["working_space"];
  for (const json& s : c["spaces"]) {
    const std::string name = s["name"];
    std::printf("  %-14s %s%s\n", name.c_str(), s["about"].get<std::string>().c_str(),
                name == working ? "  (the default working space)" : "");
  }
}

void PrintJson(const Effect& e) {
  json doc;
  doc["module"] = e.files.module_path;
  // The key is left out when there is no note.
  if (!e.files.note.empty()) doc["note"] = e.files.note;
  if (e.have_descriptor) {
    doc["descriptor"] = DescriptorJson(e);
  } else {
    // The descriptor key is there in both cases; null sends the reader to descriptor_error.
    doc["descriptor"] = nullptr;
    doc["descriptor_error"] = e.descriptor_error;
  }
  doc["about"] = e.about;
  // The same text as above, already split, so that a program need not know the line separator.
  doc["about_lines"] = Lines(e.about);
  doc["global_setup"] = GlobalSetupJson(e);
  json list = json::array();
  for (const ControlDesc& c : e.controls) list.push_back(ControlJson(c));
  doc["controls"] = list;
  doc["colour"] = ColourJson();
  // The document is printed in one go after it is complete, indented by two spaces.
  std::printf("%s\n", doc.dump(2).c_str());
}

void PrintDescriptor(const Effect& e) {
  // A missing descriptor is reported and the rest of the text output still follows.
  if (!e.have_descriptor) {
    std::printf("descriptor   none (%s)\n", e.descriptor_error.c_str());
    return;
  }
  std::printf("descriptor   %s%s\n", e.files.descriptor_path.c_str(),
              e.files.descriptor_from_library ? " (PIPL resource 16000)"
                                              : " (the resource built for Mirevo.aex)");
  const std::string text = vhost::DescribeDescriptor(e.descriptor);
  size_t start = 0;
  // Prints the description line by line to indent it. Since the loop stops once start reaches the
  // end, a final newline adds no blank line: "a\nb\n" gives two lines.
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    std::printf(
        "  %s\n",
        text.substr(start, nl == std::string::npos ? std::string::npos : nl - start).c_str());
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Reached only with a descriptor present, as the early return above has dealt with the other
  // case.
  std::printf("  %s\n", e.DescriptorAgrees()
                            ? "agrees with global set-up (version and both flag words)"
                            : "DISAGREES with global set-up");
}

void PrintGlobalSetup(const Effect& e) {
  const Version v = Unpack(e.version);
  std::printf("\nGlobal set-up\n");
  std::printf("  my_version  %s  (%u.%u, fix %u, %s, build %u)\n", Hex(e.version).c_str(), v.major,
              v.minor, v.bugfix, StageName(v.stage), v.build);
  const struct {
    const char* label;
    uint32_t word;
    // A reference is enough, because the tables are static inside their functions and outlive this
    // array.
    const std::vector<BitName>& names;
  } words[] = {{"out_flags ", e.out_flags, OutFlagNames()},
               {"out_flags2", e.out_flags2, OutFlag2Names()}};
  for (const auto& w : words) {
    std::printf("  %s  %s\n", w.label, Hex(w.word).c_str());
    // Each word is followed by its set bits, one to a line; a zero word has none.
    for (const Bit& b : BitsOf(w.word, w.names)) {
      std::printf("    bit %2d  %s  %s\n", b.bit, Hex(b.mask).c_str(), b.name.c_str());
    }
  }
}

void PrintControl(const ControlDesc& c) {
  std::printf("  %d  %-12s \"%s\"  id %d", c.index, c.type_name.c_str(), c.name.c_str(), c.id);
  // The middle of the line depends on the type: a checkbox shows on or off, a popup its choices,
  // and everything else is printed as a number with ranges.
  if (c.type == PF_Param_CHECKBOX) {
    std::printf("  label \"%s\"  default %s", c.label.c_str(), c.raw_default ? "on" : "off");
  } else if (c.type == PF_Param_POPUP) {
    std::printf("  default %d", c.raw_default);
    // Popup values count from 1, so default 2 names choices[1]. A default outside the list is
    // printed as a bare number, without reading past the vector.
    if (c.raw_default >= 1 && c.raw_default <= static_cast<int32_t>(c.choices.size())) {
      std::printf(" \"%s\"", c.choices[static_cast<size_t>(c.raw_default - 1)].c_str());
    }
    std::printf("  choices");
    for (size_t i = 0; i < c.choices.size(); ++i) {
      // The printed numbers also start at 1, to agree with the default above; the comma goes
      // before every choice but the first.
      std::printf("%s %zu \"%s\"", i ? "," : "", i + 1, c.choices[i].c_str());
    }
  } else {
    std::printf("  default %s  range %s to %s  slider %s to %s", Decimal(c.default_value).c_str(),
                Decimal(c.valid_min).c_str(), Decimal(c.valid_max).c_str(),
                Decimal(c.slider_min).c_str(), Decimal(c.slider_max).c_str());
  }
  // Controls without flags get no flags part at all.
  if (c.flags) {
    std::printf("  flags %s", Hex(static_cast<uint32_t>(c.flags)).c_str());
    for (const Bit& b : BitsOf(static_cast<uint32_t>(c.flags), ParamFlagNames())) {
      std::printf(" %s", b.name.c_str());
    }
  }
  // Ends the line that the pieces above have built up.
  std::printf("\n");
}

void PrintText(const Effect& e) {
  std::printf("module       %s\n", e.files.module_path.c_str());
  if (!e.files.note.empty()) std::printf("note         %s\n", e.files.note.c_str());
  PrintDescriptor(e);
  std::printf("\nAbout\n");
  // Each line is printed separately, as a raw carriage return would send the terminal back to the
  // start of the line.
  for (const std::string& line : Lines(e.about)) std::printf("  %s\n", line.c_str());
  PrintGlobalSetup(e);
  std::printf("\nControls\n");
  for (const ControlDesc& c : e.controls) PrintControl(c);
  PrintColour();
}

}  // namespace

int RunInfo(const std::string& plugin, bool as_json) {
  // The effect is owned here and lives until the printing is done; the print functions only borrow
  // it.
  const std::unique_ptr<Effect> effect = LoadEffect(plugin, true);
  if (as_json) {
    PrintJson(*effect);
  } else {
    PrintText(*effect);
  }
  // A missing descriptor or colour config is part of the report and does not change the exit
  // status.
  return EXIT_OK;
}

}  // namespace vcli
