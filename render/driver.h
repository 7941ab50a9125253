// The render driver: picks the depth from the output's pixel format and runs
// the set, add and normalise passes over the accumulation buffer, streaming
// the samples one at a time.
#pragma once

#include <cstdint>
#include <type_traits>

#include "hostapi/pf_api.h"
#include "hostapi/pf_iterate.h"
#include "shell/command_context.h"

namespace veffect {

// Scoped checkout of one later sample: checked in when it goes out of scope
// on every path. It never owns pixels.
class LayerCheckout {
 public:
  LayerCheckout(CommandContext& context, int32_t checkout_id)
      : context_(&context), checkout_id_(checkout_id) {}
  ~LayerCheckout() { Checkin(); }
  LayerCheckout(const LayerCheckout&) = delete;
  LayerCheckout& operator=(const LayerCheckout&) = delete;

  PF_Err Checkout();
  // The sample's world, or null when the host gave no pixels.
  PF_EffectWorld* World();
  PF_Err Checkin();

 private:
  bool checked_out_ = false;
  CommandContext* context_;
  int32_t checkout_id_;
  PF_EffectWorld world_{};
};

// Selector 24 after both checkouts: renders the frame into output_world.
PF_Err RenderFrame(CommandContext& context);
// The output's pixel format, asked of the host once per command.
PF_PixelFormat GetOutputPixelFormat(CommandContext& context);
PF_Err RenderPasses8(CommandContext& context);
PF_Err RenderPasses16(CommandContext& context);
PF_Err RenderPassesF(CommandContext& context);
// The float counterpart of the host's iterate16, through the float suite.
PF_Err IterateFloat(PF_InData* in_data, int32_t progress_base, int32_t progress_final,
                    PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                    PF_IteratePixelFloatFunc pix_fn, PF_EffectWorld* dst);

// One pass over the whole of dst with the iterate routine of Pixel's depth:
// the host's iterate or iterate16, or IterateFloat.
template <class Pixel>
PF_Err IteratePass(PF_InData* in_data, int32_t progress_base, int32_t progress_final,
                   PF_EffectWorld* src, void* refcon, PF_IteratePixelFunc<Pixel> pix_fn,
                   PF_EffectWorld* dst) {
  using Routine = PF_PixelIterate<Pixel>;
  if constexpr (std::is_same_v<typename Routine::Holder, PF_UtilCallbacks>) {
    return (in_data->utils->*Routine::ROUTINE)(in_data, progress_base, progress_final, src, nullptr,
                                               refcon, pix_fn, dst);
  } else {
    return IterateFloat(in_data, progress_base, progress_final, src, nullptr, refcon, pix_fn, dst);
  }
}

}  // namespace veffect
