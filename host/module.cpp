/*
 * Ties a library's lifetime to a Module on either platform. Open passes the handle on only once
 * the entry function is found, and the destructor unloads the library, so the pointer from entry()
 * must not be called after its Module is gone.
 */
#include "host/module.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vhost {

std::unique_ptr<Module> Module::Open(const std::string& path, std::string* error) {
#if defined(_WIN32)
  HMODULE handle = LoadLibraryA(path.c_str());
  if (!handle) {
    if (error) *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  auto entry = reinterpret_cast<PF_EntryFunc>(
      reinterpret_cast<void*>(GetProcAddress(handle, PF_ENTRY_POINT_NAME)));
  if (!entry) {
    FreeLibrary(handle);
    if (error) *error = path + " has no entry function " + PF_ENTRY_POINT_NAME;
    return nullptr;
  }
  return std::unique_ptr<Module>(new Module(handle, entry, path));
#else
  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a later command.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message on reading, so one call is kept; it may return null.
    const char* why = dlerror();
    if (error) *error = "cannot load " + path + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  auto entry = reinterpret_cast<PF_EntryFunc>(dlsym(handle, PF_ENTRY_POINT_NAME));
  if (!entry) {
    dlclose(handle);
    if (error) *error = path + " has no entry function " + PF_ENTRY_POINT_NAME;
    return nullptr;
  }
  return std::unique_ptr<Module>(new Module(handle, entry, path));
#endif
}

Module::~Module() {
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
}

}  // namespace vhost
