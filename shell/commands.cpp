#include "params/params.h"
#include "render/driver.h"
#include "render/plan.h"
#include "shell/entry.h"

namespace veffect {

PF_Err UpdateShutterAngleUI(CommandContext& context) {
  // Whatever parameter changed, the control follows the checkbox as the host
  // holds it now; no checkout is needed for the current value.
  if (context.params[PARAM_OVERRIDE_SHUTTER]->u.bd.value != 0) {
    return EnableParamUI(context, PARAM_SHUTTER_ANGLE);
  }
  return DisableParamUI(context, PARAM_SHUTTER_ANGLE);
}

PF_Err SmartRender(CommandContext& context, PF_SmartRenderExtra* extra) {
  PF_ProgPtr effect_ref = context.in_data->effect_ref;
  PF_EffectWorld* input = nullptr;
  if (PF_Err err = extra->cb->checkout_layer_pixels(effect_ref, FIRST_SAMPLE_CHECKOUT_ID, &input)) {
    return err;
  }
  PF_EffectWorld* output = nullptr;
  if (PF_Err err = extra->cb->checkout_output(effect_ref, &output)) return err;
  if (!output || output->width <= 0 || output->height <= 0) return PF_Err_NONE;

  // From here the driver answers for the first sample and the output.
  context.output_world = output;
  context.input_world = input;
  context.extra = extra;
  return RenderFrame(context);
}

}  // namespace veffect
