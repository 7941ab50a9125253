#include "shell/main_entry.h"

#include <cstdint>
#include <new>

#include "params/params.h"
#include "render/plan.h"
#include "shell/entry.h"

namespace veffect {
namespace {

// Whether the host handed over every record the command reads, checked before
// anything is read or written: a missing record must not take the host down.
bool ControlsReadable(const PF_InData* in_data, PF_ParamDef* params[]) {
  // The UI commands read the checkbox and the control it enables.
  return params && in_data->num_params > PARAM_SHUTTER_ANGLE && params[PARAM_OVERRIDE_SHUTTER] &&
         params[PARAM_SHUTTER_ANGLE];
}

bool RecordsReadable(uint32_t cmd, const PF_InData* in_data, const PF_OutData* out_data,
                     PF_ParamDef* params[], const void* extra) {
  switch (cmd) {
    case PF_Cmd_ABOUT:
    case PF_Cmd_PARAMS_SETUP:
      return in_data && in_data->utils && out_data;
    case PF_Cmd_GLOBAL_SETUP:
      return out_data != nullptr;
    case PF_Cmd_USER_CHANGED_PARAM:
    case PF_Cmd_UPDATE_PARAMS_UI:
      return in_data && ControlsReadable(in_data, params);
    case PF_Cmd_SMART_PRE_RENDER: {
      // Planning checks out every control, the last index included.
      const auto* pre = static_cast<const PF_PreRenderExtra*>(extra);
      return in_data && in_data->num_params >= PARAM_COUNT && pre && pre->input && pre->output &&
             pre->cb;
    }
    case PF_Cmd_SMART_RENDER: {
      const auto* render = static_cast<const PF_SmartRenderExtra*>(extra);
      return in_data && in_data->utils && render && render->input && render->cb;
    }
    default:
      return true;
  }
}

PF_Err Dispatch(uint32_t cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                void* extra) {
  if (!RecordsReadable(cmd, in_data, out_data, params, extra)) return PF_Err_BAD_CALLBACK_PARAM;
  switch (cmd) {
    case PF_Cmd_ABOUT:
      return About(in_data, out_data);
    case PF_Cmd_GLOBAL_SETUP:
      return GlobalSetup(out_data);
    case PF_Cmd_PARAMS_SETUP:
      return ParamsSetup(in_data, out_data);
    case PF_Cmd_USER_CHANGED_PARAM:
    case PF_Cmd_UPDATE_PARAMS_UI: {
      CommandContext context(in_data, out_data, params);
      return UpdateShutterAngleUI(context);
    }
    case PF_Cmd_SMART_PRE_RENDER:
      return SmartPreRender(in_data, out_data, static_cast<PF_PreRenderExtra*>(extra));
    case PF_Cmd_SMART_RENDER: {
      CommandContext context(in_data, out_data, params);
      return SmartRender(context, static_cast<PF_SmartRenderExtra*>(extra));
    }
    default:
      // Global set-down, the plain render and everything else ask nothing of
      // us; the unsigned reading also sends "negative" selectors here.
      return PF_Err_NONE;
  }
}

}  // namespace
}  // namespace veffect

PF_Err MainEntry(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                 PF_LayerDef* /*output*/, void* extra) {
  // No exception may cross into the host.
  try {
    return veffect::Dispatch(static_cast<uint32_t>(cmd), in_data, out_data, params, extra);
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  } catch (PF_Err err) {
    return err;
  } catch (...) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
}
