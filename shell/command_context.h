// The per-command record of the UI and smart-render commands. It lives on the
// entry point's stack for one call and owns only its suites; every pointer in
// it is borrowed from the host for that call.
#pragma once

#include "hostapi/pf_api.h"
#include "shell/suite_cache.h"

namespace veffect {

struct CommandContext {
  // Throws PF_Err_BAD_CALLBACK_PARAM for a null pica_basicP, before any host
  // callback is made.
  CommandContext(PF_InData* in, PF_OutData* out, PF_ParamDef** param_list)
      : in_data(in), out_data(out), params(param_list), suites(in->pica_basicP) {}

  PF_InData* in_data;
  PF_OutData* out_data;
  PF_ParamDef** params;
  // Set together, once both smart-render checkouts succeeded and the output
  // proved non-empty.
  PF_EffectWorld* output_world = nullptr;
  PF_EffectWorld* input_world = nullptr;
  PF_SmartRenderExtra* extra = nullptr;
  SuiteCache suites;
  // "badf" until the render driver has asked the host.
  PF_PixelFormat pixel_format = PF_PixelFormat_INVALID;
};

}  // namespace veffect
