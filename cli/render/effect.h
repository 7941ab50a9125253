// Loading the effect as a host does, one way for every command: find its
// module and descriptor, load the module, ask About if wanted, run global
// set-up, and let the effect register its controls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/render/controls.h"
#include "host/host.h"
#include "host/module.h"
#include "host/plugin.h"

namespace vcli {

struct Effect {
  vhost::PluginFiles files;
  bool have_descriptor = false;
  vhost::Descriptor descriptor;
  std::string descriptor_error;  // why there is none
  std::string about;             // when asked for
  std::unique_ptr<vhost::Module> module;
  std::unique_ptr<vhost::Host> host;
  // What global set-up answered.
  uint32_t version = 0;
  uint32_t out_flags = 0;
  uint32_t out_flags2 = 0;
  std::vector<ControlDesc> controls;

  // Whether the descriptor read agrees with what global set-up answered.
  bool DescriptorAgrees() const;
};

// Throws Failure: bad input for a module or descriptor that cannot be found or
// read, a failure for an effect that fails a command.
std::unique_ptr<Effect> LoadEffect(const std::string& plugin, bool ask_about);

}  // namespace vcli
