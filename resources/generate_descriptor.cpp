// Build-machine tool: writes the descriptor bytes, the resource script that
// puts them with the manifest into the Windows library, and the module
// definition that exports the entry function the descriptor names.
//
//   generate_descriptor <descriptor.bin> <resources.rc> <manifest> <exports.def>

#include <cstdio>
#include <fstream>
#include <string>

#include "resources/descriptor.h"

namespace {

using namespace veffect::descriptor;

// Resource scripts read backslashes as escapes.
std::string ScriptPath(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return "\"" + path + "\"";
}

// A language id is the primary language in bits 0-9 and the sub-language above.
std::string LanguageStatement(uint16_t language) {
  return "LANGUAGE " + std::to_string(language & 0x3FF) + ", " + std::to_string(language >> 10);
}

bool WriteDescriptor(const char* path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(DESCRIPTOR_BYTES.data()), DESCRIPTOR_BYTES.size());
  return bool(out);
}

bool WriteScript(const char* path, const char* descriptor_path, const char* manifest_path) {
  std::ofstream out(path, std::ios::trunc);
  out << "// Written by generate_descriptor from shell/identity.h.\n";
  out << LanguageStatement(RESOURCE_LANGUAGE) << "\n";
  out << RESOURCE_ID << " " << RESOURCE_TYPE << " " << ScriptPath(descriptor_path) << "\n";
  out << LanguageStatement(MANIFEST_LANGUAGE) << "\n";
  out << MANIFEST_ID << " " << MANIFEST_TYPE << " " << ScriptPath(manifest_path) << "\n";
  return bool(out);
}

bool WriteDefinition(const char* path) {
  std::ofstream out(path, std::ios::trunc);
  out << "; Written by generate_descriptor from shell/identity.h.\n";
  out << "EXPORTS\n    " << veffect::ENTRY_NAME << "\n";
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <descriptor.bin> <resources.rc> <manifest> <exports.def>\n",
                 argv[0]);
    return 2;
  }
  if (!WriteDescriptor(argv[1])) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  if (!WriteScript(argv[2], argv[1], argv[3])) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  if (!WriteDefinition(argv[4])) {
    std::fprintf(stderr, "cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
