#include "shell/main_entry.h"

#include <cstdint>
#include <new>

#include "params/params.h"
#include "render/plan.h"
#include "shell/entry.h"

namespace velltrace {
namespace {

PF_Err Dispatch(uint32_t cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                void* extra) {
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
}  // namespace velltrace

PF_Err MainEntry(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                 PF_LayerDef* /*output*/, void* extra) {
  // No exception may cross into the host.
  try {
    return velltrace::Dispatch(static_cast<uint32_t>(cmd), in_data, out_data, params, extra);
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  } catch (PF_Err err) {
    return err;
  } catch (...) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
}
