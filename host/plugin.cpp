#include "host/plugin.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace vhost {
namespace {

namespace fs = std::filesystem;

const char* const MODULE_FILE = "Mirevo.so";
const char* const DESCRIPTOR_FILE = "descriptor.bin";

bool IsWindowsLibrary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {0, 0};
  in.read(magic, 2);
  return in && magic[0] == 'M' && magic[1] == 'Z';
}

std::string ExecutableDir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

// The first of `candidates` that exists, normalized; empty if none does.
std::string FirstExisting(const std::vector<fs::path>& candidates) {
  std::error_code ec;
  for (const fs::path& p : candidates) {
    if (fs::exists(p, ec)) return p.lexically_normal().string();
  }
  return "";
}

// A module dropped beside the executable comes first, then the one an install
// put beside it (VELLTRACE_INSTALLED_*: relative to the executable's folder),
// and only then the one in the build tree, which a moved or packaged copy
// must not depend on.
std::string DefaultModule() {
  const std::string dir = ExecutableDir();
  if (!dir.empty()) {
    std::vector<fs::path> candidates = {fs::path(dir) / MODULE_FILE};
#ifdef VELLTRACE_INSTALLED_MODULE_DIR
    candidates.push_back(fs::path(dir) / VELLTRACE_INSTALLED_MODULE_DIR / MODULE_FILE);
#endif
    const std::string found = FirstExisting(candidates);
    if (!found.empty()) return found;
  }
#ifdef VELLTRACE_DEFAULT_MODULE
  return VELLTRACE_DEFAULT_MODULE;
#else
  return dir.empty() ? std::string(MODULE_FILE) : (fs::path(dir) / MODULE_FILE).string();
#endif
}

// The one beside the module, then the installed one, then the build tree's.
std::string DefaultDescriptor(const std::string& module_path) {
  std::vector<fs::path> candidates = {fs::path(module_path).parent_path() / DESCRIPTOR_FILE};
#ifdef VELLTRACE_INSTALLED_DATA_DIR
  const std::string dir = ExecutableDir();
  if (!dir.empty())
    candidates.push_back(fs::path(dir) / VELLTRACE_INSTALLED_DATA_DIR / DESCRIPTOR_FILE);
#endif
#ifdef VELLTRACE_DEFAULT_DESCRIPTOR
  candidates.emplace_back(VELLTRACE_DEFAULT_DESCRIPTOR);
#endif
  return FirstExisting(candidates);
}

}  // namespace

bool ResolvePlugin(const std::string& requested, PluginFiles* files, std::string* error) {
  PluginFiles f;
  std::error_code ec;
  if (!requested.empty()) {
    if (!fs::is_regular_file(requested, ec)) {
      *error = "--plugin: " + requested +
               (fs::exists(requested, ec) ? " is not a file" : " does not exist");
      return false;
    }
    if (IsWindowsLibrary(requested)) {
      f.descriptor_path = requested;
      f.descriptor_from_library = true;
      f.module_path = DefaultModule();
      f.note = requested +
               " is a Windows library, which cannot be loaded here: its descriptor is "
               "read from the file and the commands run with " +
               f.module_path;
    } else {
      // By its absolute path: a bare name would make the loader search its
      // own path and could load another library of that name.
      f.module_path = fs::absolute(requested, ec).lexically_normal().string();
      f.descriptor_path = DefaultDescriptor(f.module_path);
    }
  } else {
    f.module_path = DefaultModule();
    f.descriptor_path = DefaultDescriptor(f.module_path);
  }
  if (!fs::exists(f.module_path, ec)) {
    *error = "the effect module " + f.module_path +
             " does not exist (build the Mirevo target, or give --plugin PATH)";
    return false;
  }
  *files = std::move(f);
  return true;
}

bool ReadPluginDescriptor(const PluginFiles& files, Descriptor* descriptor, std::string* error) {
  if (files.descriptor_path.empty()) {
    *error = "no descriptor found beside " + files.module_path;
    return false;
  }
  std::vector<uint8_t> bytes;
  if (files.descriptor_from_library) {
    if (!ReadLibraryDescriptor(files.descriptor_path, &bytes, error)) return false;
  } else {
    std::ifstream in(files.descriptor_path, std::ios::binary);
    if (!in) {
      *error = "cannot read " + files.descriptor_path;
      return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return ParseDescriptor(bytes.data(), bytes.size(), descriptor, error);
}

}  // namespace vhost
