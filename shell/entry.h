// The command handlers of the entry point. MainEntry itself is declared in
// shell/main_entry.h, the one symbol the module exports.
#pragma once

#include "hostapi/pf_api.h"
#include "shell/command_context.h"

namespace veffect {

// Writes the About text into out_data->return_msg; always 0.
PF_Err About(PF_InData* in_data, PF_OutData* out_data);
// Stores the version and ORs in both flag words; always 0.
PF_Err GlobalSetup(PF_OutData* out_data);
// Selectors 13 and 14: Shutter Angle follows the override checkbox.
PF_Err UpdateShutterAngleUI(CommandContext& context);
// Selector 24: checks out the first sample and the output, then renders.
PF_Err SmartRender(CommandContext& context, PF_SmartRenderExtra* extra);

}  // namespace veffect
