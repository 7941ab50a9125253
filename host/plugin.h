// Finding the effect the way a host does: a module to load for its entry
// function, and a descriptor resource to read before any code runs.
#pragma once

#include <memory>
#include <string>

#include "host/descriptor.h"
#include "host/module.h"

namespace vhost {

struct PluginFiles {
  std::string module_path;               // what we dlopen
  std::string descriptor_path;           // where the descriptor came from; empty if none
  bool descriptor_from_library = false;  // read from a Windows library's resources
  std::string note;                      // said once to the user, if not empty
};

// `requested` empty: the module next to the executable, else the one built
// beside it. A Windows library (.aex) cannot be loaded here: its descriptor is
// read from it and the commands go to the native module.
bool ResolvePlugin(const std::string& requested, PluginFiles* files, std::string* error);

// The descriptor of `files`: the descriptor resource of the Windows library,
// or the resource bytes the build wrote for it. False with a message when
// there is none or it does not decode.
bool ReadPluginDescriptor(const PluginFiles& files, Descriptor* descriptor, std::string* error);

}  // namespace vhost
