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

std::string DefaultModule() {
  std::error_code ec;
  const std::string dir = ExecutableDir();
  if (!dir.empty()) {
    const fs::path beside = fs::path(dir) / MODULE_FILE;
    if (fs::exists(beside, ec)) return beside.string();
  }
#ifdef VELLTRACE_DEFAULT_MODULE
  return VELLTRACE_DEFAULT_MODULE;
#else
  return dir.empty() ? std::string(MODULE_FILE) : (fs::path(dir) / MODULE_FILE).string();
#endif
}

std::string DefaultDescriptor(const std::string& module_path) {
  std::error_code ec;
  const fs::path beside = fs::path(module_path).parent_path() / "descriptor.bin";
  if (fs::exists(beside, ec)) return beside.string();
#ifdef VELLTRACE_DEFAULT_DESCRIPTOR
  if (fs::exists(VELLTRACE_DEFAULT_DESCRIPTOR, ec)) return VELLTRACE_DEFAULT_DESCRIPTOR;
#endif
  return "";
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
