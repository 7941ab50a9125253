#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/controls.h"
#include "cli/plugin.h"
#include "host/host.h"

namespace vcli {
namespace {

using nlohmann::json;

struct BitName {
  int32_t mask;
  const char* name;
};

const std::vector<BitName>& OutFlagNames() {
  static const std::vector<BitName> names = {
      {PF_OutFlag_WIDE_TIME_INPUT, "PF_OutFlag_WIDE_TIME_INPUT"},
      {PF_OutFlag_I_USE_SHUTTER_ANGLE, "PF_OutFlag_I_USE_SHUTTER_ANGLE"},
      {PF_OutFlag_DEEP_COLOR_AWARE, "PF_OutFlag_DEEP_COLOR_AWARE"},
      {PF_OutFlag_SEND_UPDATE_PARAMS_UI, "PF_OutFlag_SEND_UPDATE_PARAMS_UI"},
  };
  return names;
}
const std::vector<BitName>& OutFlag2Names() {
  static const std::vector<BitName> names = {
      {PF_OutFlag2_SUPPORTS_SMART_RENDER, "PF_OutFlag2_SUPPORTS_SMART_RENDER"},
      {PF_OutFlag2_FLOAT_COLOR_AWARE, "PF_OutFlag2_FLOAT_COLOR_AWARE"},
      {PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT, "PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT"},
      {PF_OutFlag2_SUPPORTS_THREADED_RENDERING, "PF_OutFlag2_SUPPORTS_THREADED_RENDERING"},
  };
  return names;
}
const std::vector<BitName>& ParamFlagNames() {
  static const std::vector<BitName> names = {
      {PF_ParamFlag_CANNOT_TIME_VARY, "PF_ParamFlag_CANNOT_TIME_VARY"},
      {PF_ParamFlag_COLLAPSE_TWIRLY, "PF_ParamFlag_COLLAPSE_TWIRLY"},
      {PF_ParamFlag_SUPERVISE, "PF_ParamFlag_SUPERVISE"},
  };
  return names;
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

struct Bit {
  int bit;
  uint32_t mask;
  std::string name;
};

// Every set bit with its host name; bits we have no name for say so.
std::vector<Bit> BitsOf(uint32_t word, const std::vector<BitName>& names) {
  std::vector<Bit> out;
  for (int b = 0; b < 32; ++b) {
    const uint32_t mask = 1u << b;
    if (!(word & mask)) continue;
    std::string name = "(unnamed bit " + std::to_string(b) + ")";
    for (const BitName& n : names) {
      if (static_cast<uint32_t>(n.mask) == mask) name = n.name;
    }
    out.push_back(Bit{b, mask, name});
  }
  return out;
}

json BitsJson(uint32_t word, const std::vector<BitName>& names) {
  json bits = json::array();
  for (const Bit& b : BitsOf(word, names)) {
    bits.push_back({{"bit", b.bit}, {"mask", Hex(b.mask)}, {"name", b.name}});
  }
  return json{{"word", Hex(word)}, {"value", word}, {"bits", bits}};
}

// The host's version packing.
struct Version {
  uint32_t major, minor, bugfix, stage, build;
};
Version Unpack(uint32_t v) {
  return Version{v >> 19, (v >> 15) & 0xF, (v >> 11) & 0xF, (v >> 9) & 0x3, v & 0x1FF};
}
const char* StageName(uint32_t stage) {
  static const char* names[] = {"develop", "alpha", "beta", "release"};
  return names[stage & 3];
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t cr = text.find('\r', start);
    out.push_back(text.substr(start, cr == std::string::npos ? std::string::npos : cr - start));
    if (cr == std::string::npos) break;
    start = cr + 1;
  }
  return out;
}

std::string Decimal(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Whole numbers as JSON integers, the rest (a fixed slider's fractions) as is.
json Num(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) return json(static_cast<int64_t>(v));
  return json(v);
}

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "velltrace: %s\n", message.c_str());
  return status;
}

}  // namespace

int RunInfo(const std::string& plugin, bool as_json) {
  PluginFiles files;
  std::string error;
  if (!ResolvePlugin(plugin, &files, &error)) return Fail(EXIT_BAD_INPUT, error);
  vhost::Descriptor descriptor;
  std::string descriptor_error;
  const bool have_descriptor = ReadPluginDescriptor(files, &descriptor, &descriptor_error);
  if (files.descriptor_from_library && !have_descriptor) {
    return Fail(EXIT_BAD_INPUT, "--plugin " + files.descriptor_path + ": " + descriptor_error);
  }
  auto module = vhost::Module::Open(files.module_path, &error);
  if (!module) return Fail(EXIT_BAD_INPUT, error);

  vhost::Host host(module->entry());
  std::string about;
  PF_Err err = host.About(&about);
  if (err) return Fail(EXIT_FAILED, "the effect failed About (error " + std::to_string(err) + ")");
  err = host.GlobalSetup();
  if (err)
    return Fail(EXIT_FAILED, "the effect failed global set-up (error " + std::to_string(err) + ")");
  const uint32_t version = host.out_data().my_version;
  const uint32_t out_flags = static_cast<uint32_t>(host.out_data().out_flags);
  const uint32_t out_flags2 = static_cast<uint32_t>(host.out_data().out_flags2);
  err = host.ParamsSetup();
  if (err)
    return Fail(EXIT_FAILED,
                "the effect failed to register its controls (error " + std::to_string(err) + ")");
  const std::vector<ControlDesc> controls = DescribeControls(host.params());
  const bool agrees = have_descriptor && descriptor.version == version &&
                      descriptor.out_flags == out_flags && descriptor.out_flags2 == out_flags2;
  const Version v = Unpack(version);

  if (as_json) {
    json doc;
    doc["module"] = files.module_path;
    if (!files.note.empty()) doc["note"] = files.note;
    if (have_descriptor) {
      doc["descriptor"] = {
          {"source", files.descriptor_path},
          {"from_library", files.descriptor_from_library},
          {"kind", vhost::FourCCText(descriptor.kind)},
          {"name", descriptor.name},
          {"category", descriptor.category},
          {"entry_point_win64", descriptor.entry_point_win64},
          {"descriptor_version", std::to_string(descriptor.descriptor_version_major) + "." +
                                     std::to_string(descriptor.descriptor_version_minor)},
          {"interface_version", std::to_string(descriptor.interface_version_major) + "." +
                                    std::to_string(descriptor.interface_version_minor)},
          {"version", Hex(descriptor.version)},
          {"info_flags", descriptor.info_flags},
          {"out_flags", BitsJson(descriptor.out_flags, OutFlagNames())},
          {"out_flags2", BitsJson(descriptor.out_flags2, OutFlag2Names())},
          {"match_name", descriptor.match_name},
          {"agrees_with_global_setup", agrees},
      };
    } else {
      doc["descriptor"] = nullptr;
      doc["descriptor_error"] = descriptor_error;
    }
    doc["about"] = about;
    doc["about_lines"] = Lines(about);
    doc["global_setup"] = {
        {"my_version",
         {{"word", Hex(version)},
          {"value", version},
          {"major", v.major},
          {"minor", v.minor},
          {"bugfix", v.bugfix},
          {"stage", StageName(v.stage)},
          {"build", v.build}}},
        {"out_flags", BitsJson(out_flags, OutFlagNames())},
        {"out_flags2", BitsJson(out_flags2, OutFlag2Names())},
    };
    json list = json::array();
    for (const ControlDesc& c : controls) {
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
      if (c.type == PF_Param_CHECKBOX) j["label"] = c.label;
      if (c.type == PF_Param_POPUP) j["choices"] = c.choices;
      if (c.type == PF_Param_FIX_SLIDER) {
        j["stored"] = {{"default", Hex(static_cast<uint32_t>(c.raw_default))},
                       {"valid_min", Hex(static_cast<uint32_t>(c.raw_valid_min))},
                       {"valid_max", Hex(static_cast<uint32_t>(c.raw_valid_max))},
                       {"slider_min", Hex(static_cast<uint32_t>(c.raw_slider_min))},
                       {"slider_max", Hex(static_cast<uint32_t>(c.raw_slider_max))}};
      }
      list.push_back(j);
    }
    doc["controls"] = list;
    std::printf("%s\n", doc.dump(2).c_str());
    return EXIT_OK;
  }

  std::printf("module       %s\n", files.module_path.c_str());
  if (!files.note.empty()) std::printf("note         %s\n", files.note.c_str());
  if (have_descriptor) {
    std::printf("descriptor   %s%s\n", files.descriptor_path.c_str(),
                files.descriptor_from_library ? " (PIPL resource 16000)"
                                              : " (the resource built for Mirevo.aex)");
    std::string text = vhost::DescribeDescriptor(descriptor);
    size_t start = 0;
    while (start < text.size()) {
      const size_t nl = text.find('\n', start);
      std::printf(
          "  %s\n",
          text.substr(start, nl == std::string::npos ? std::string::npos : nl - start).c_str());
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    std::printf("  %s\n", agrees ? "agrees with global set-up (version and both flag words)"
                                 : "DISAGREES with global set-up");
  } else {
    std::printf("descriptor   none (%s)\n", descriptor_error.c_str());
  }
  std::printf("\nAbout\n");
  for (const std::string& line : Lines(about)) std::printf("  %s\n", line.c_str());
  std::printf("\nGlobal set-up\n");
  std::printf("  my_version  %s  (%u.%u, fix %u, %s, build %u)\n", Hex(version).c_str(), v.major,
              v.minor, v.bugfix, StageName(v.stage), v.build);
  const struct {
    const char* label;
    uint32_t word;
    const std::vector<BitName>& names;
  } words[] = {{"out_flags ", out_flags, OutFlagNames()},
               {"out_flags2", out_flags2, OutFlag2Names()}};
  for (const auto& w : words) {
    std::printf("  %s  %s\n", w.label, Hex(w.word).c_str());
    for (const Bit& b : BitsOf(w.word, w.names)) {
      std::printf("    bit %2d  %s  %s\n", b.bit, Hex(b.mask).c_str(), b.name.c_str());
    }
  }
  std::printf("\nControls\n");
  for (const ControlDesc& c : controls) {
    std::printf("  %d  %-12s \"%s\"  id %d", c.index, c.type_name.c_str(), c.name.c_str(), c.id);
    if (c.type == PF_Param_CHECKBOX) {
      std::printf("  label \"%s\"  default %s", c.label.c_str(), c.raw_default ? "on" : "off");
    } else if (c.type == PF_Param_POPUP) {
      std::printf("  default %d", c.raw_default);
      if (c.raw_default >= 1 && c.raw_default <= static_cast<int32_t>(c.choices.size())) {
        std::printf(" \"%s\"", c.choices[static_cast<size_t>(c.raw_default - 1)].c_str());
      }
      std::printf("  choices");
      for (size_t i = 0; i < c.choices.size(); ++i) {
        std::printf("%s %zu \"%s\"", i ? "," : "", i + 1, c.choices[i].c_str());
      }
    } else {
      std::printf("  default %s  range %s to %s  slider %s to %s", Decimal(c.default_value).c_str(),
                  Decimal(c.valid_min).c_str(), Decimal(c.valid_max).c_str(),
                  Decimal(c.slider_min).c_str(), Decimal(c.slider_max).c_str());
    }
    if (c.flags) {
      std::printf("  flags %s", Hex(static_cast<uint32_t>(c.flags)).c_str());
      for (const Bit& b : BitsOf(static_cast<uint32_t>(c.flags), ParamFlagNames())) {
        std::printf(" %s", b.name.c_str());
      }
    }
    std::printf("\n");
  }
  return EXIT_OK;
}

}  // namespace vcli
