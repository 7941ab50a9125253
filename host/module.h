// Loads an effect module the way a host does: open the library, look up the
// entry function by its name, nothing else.
#pragma once

#include <memory>
#include <string>

#include "hostapi/pf_api.h"

namespace vhost {

class Module {
 public:
  // Null with a message in *error when the file cannot be loaded or has no
  // entry function.
  static std::unique_ptr<Module> Open(const std::string& path, std::string* error);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  PF_EntryFunc entry() const { return entry_; }
  const std::string& path() const { return path_; }
  // The library's native handle (HMODULE on Windows, dlopen's handle elsewhere).
  void* native_handle() const { return handle_; }

 private:
  Module(void* handle, PF_EntryFunc entry, std::string path)
      : handle_(handle), entry_(entry), path_(std::move(path)) {}
  void* handle_;
  PF_EntryFunc entry_;
  std::string path_;
};

}  // namespace vhost
