/*
 * Brings an effect from a path to a state where its controls can be read, throwing Failure at the
 * first step that cannot go on. The steps depend on each other: the host needs the module's entry
 * point, the version and flags are read after global set-up, and the controls are described after
 * the effect has registered them. The caller owns the returned Effect, which keeps module and host
 * together.
 */
#include "cli/render/effect.h"

#include "cli/failure.h"
#include "media/text.h"

namespace vcli {
namespace {

void Check(PF_Err err, const char* what) {
  if (err) {
    throw Failure(EXIT_FAILED, std::string("the effect failed ") + what + " (error " +
                                   std::to_string(err) + ")");
  }
}

}  // namespace

// Without a descriptor this is false, the same answer as for a mismatch; have_descriptor tells the
// two apart.
bool Effect::DescriptorAgrees() const {
  return have_descriptor && descriptor.version == version && descriptor.out_flags == out_flags &&
         descriptor.out_flags2 == out_flags2;
}

std::unique_ptr<Effect> LoadEffect(const std::string& plugin, bool ask_about) {
  auto effect = std::make_unique<Effect>();
  std::string error;
  if (!plugin.empty() && !CheckPathText(plugin, &error)) {
    throw Failure(EXIT_BAD_INPUT, "--plugin: " + error);
  }
  if (!vhost::ResolvePlugin(plugin, &effect->files, &error)) throw Failure(EXIT_BAD_INPUT, error);
  const vhost::PluginFiles& files = effect->files;
  // A failed read is not fatal here: the reason stays in descriptor_error for the caller to show.
  effect->have_descriptor =
      vhost::ReadPluginDescriptor(files, &effect->descriptor, &effect->descriptor_error);
  // A Windows library is given for its descriptor: without one it is no effect.
  if (files.descriptor_from_library && !effect->have_descriptor) {
    throw Failure(EXIT_BAD_INPUT,
                  "--plugin " + files.descriptor_path + ": " + effect->descriptor_error);
  }
  effect->module = vhost::Module::Open(files.module_path, &error);
  if (!effect->module) {
    throw Failure(EXIT_BAD_INPUT, (plugin.empty() ? "" : "--plugin " + plugin + ": ") + error);
  }
  // The host uses the module's entry, so the module must stay loaded as long as the host lives.
  // Effect declares module before host, hence the host is destroyed first.
  effect->host = std::make_unique<vhost::Host>(effect->module->entry());
  vhost::Host& host = *effect->host;
  host.SetRecording(false);  // a long render would keep every call otherwise
  if (ask_about) Check(host.About(&effect->about), "About");
  Check(host.GlobalSetup(), "global set-up");
  effect->version = host.out_data().my_version;
  effect->out_flags = static_cast<uint32_t>(host.out_data().out_flags);
  effect->out_flags2 = static_cast<uint32_t>(host.out_data().out_flags2);
  const PF_Err err = host.ParamsSetup();
  if (err) {
    throw Failure(EXIT_FAILED,
                  "the effect failed to register its controls (error " + std::to_string(err) + ")");
  }
  effect->controls = DescribeControls(host.params());
  return effect;
}

}  // namespace vcli
