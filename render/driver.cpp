#include "render/driver.h"

#include <cstdint>
#include <cstring>

#include "render/kernels.h"
#include "render/plan.h"

namespace veffect {
namespace {

// Host arithmetic on 32-bit values, wrapping rather than undefined when a
// hostile world pushes it out of range.
int32_t WrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
int32_t WrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// The accumulation buffer's handle, disposed of on every way out.
class AccumBuffer {
 public:
  AccumBuffer(PF_UtilCallbacks* utils, uint64_t size)
      : utils_(utils), handle_(utils->host_new_handle(size)) {}
  ~AccumBuffer() { Free(); }
  AccumBuffer(const AccumBuffer&) = delete;
  AccumBuffer& operator=(const AccumBuffer&) = delete;

  PF_Handle handle() const { return handle_; }
  void Free() {
    if (handle_) utils_->host_dispose_handle(handle_);
    handle_ = nullptr;
  }

 private:
  PF_UtilCallbacks* utils_;
  PF_Handle handle_;
};

// Places the world being accumulated on the output and tells whether every
// one of its pixels falls inside the buffer, so that the pass can run without
// a test per pixel.
bool PlaceSample(AccumRefcon& refcon, const PF_EffectWorld& sample, const PF_EffectWorld& output) {
  refcon.offset_x = WrapSub(sample.origin_x, output.origin_x);
  refcon.offset_y = WrapSub(sample.origin_y, output.origin_y);
  return refcon.offset_x >= 0 && refcon.offset_y >= 0 &&
         static_cast<int64_t>(refcon.offset_x) + sample.width <= refcon.buffer_width &&
         static_cast<int64_t>(refcon.offset_y) + sample.height <= refcon.buffer_height;
}

// A world without a pixel address counts as missing, first sample or later.
bool HasPixels(const PF_EffectWorld& world) {
  return world.width > 0 && world.height > 0 && world.data;
}

// The sample count the pre-render stored in the handle it carries to the
// render.
PF_Err ReadSampleCount(const CommandContext& context, int32_t* sample_count) {
  auto pre_render_data = static_cast<PF_Handle>(context.extra->input->pre_render_data);
  if (!pre_render_data) return PF_Err_OUT_OF_MEMORY;
  // A handle without a block is the host's fault, not a lack of memory.
  if (!*pre_render_data) return PF_Err_BAD_CALLBACK_PARAM;
  std::memcpy(sample_count, *pre_render_data, sizeof *sample_count);
  // Planning never stores anything else; a count outside would divide by
  // zero or overflow the 8-bit sums.
  if (*sample_count < 1 || *sample_count > MAX_SAMPLES) return PF_Err_BAD_CALLBACK_PARAM;
  return PF_Err_NONE;
}

// Sets the buffer from the first sample, already checked out by the render
// command, and checks it in before the next sample is asked for, so at most
// one sample world is held at a time.
template <class Pixel>
PF_Err SetFromFirstSample(CommandContext& context, AccumRefcon& refcon, int32_t progress_final) {
  PF_InData* in_data = context.in_data;
  PF_EffectWorld* first = context.input_world;
  if (!first) return PF_Err_NONE;
  if (HasPixels(*first)) {
    const AccumPass pass = PlaceSample(refcon, *first, *context.output_world)
                               ? AccumPass::kSet
                               : AccumPass::kSetClipped;
    if (PF_Err err = IteratePass<Pixel>(in_data, 0, progress_final, first, &refcon,
                                        Accum<Pixel>(pass).function, first)) {
      return err;
    }
  }
  return context.extra->cb->checkin_layer_pixels(in_data->effect_ref, FIRST_SAMPLE_CHECKOUT_ID);
}

// Adds every later sample, each checked out and in around its pass; *last_base
// is the progress base of the last sample added.
template <class Pixel>
PF_Err AddLaterSamples(CommandContext& context, AccumRefcon& refcon, AccumBuffer& buffer,
                       int32_t progress_final, int32_t* last_base) {
  PF_InData* in_data = context.in_data;
  const int32_t height = context.output_world->height;
  for (int32_t i = 1; i < refcon.sample_count; ++i) {
    LayerCheckout sample(context, FIRST_SAMPLE_CHECKOUT_ID + i);
    if (PF_Err err = sample.Checkout()) return err;
    PF_EffectWorld* world = sample.World();
    if (!world || !HasPixels(*world)) continue;
    *last_base = WrapMul(i, height);
    const AccumPass pass = PlaceSample(refcon, *world, *context.output_world)
                               ? AccumPass::kAdd
                               : AccumPass::kAddClipped;
    if (PF_Err err = IteratePass<Pixel>(in_data, *last_base, progress_final, world, &refcon,
                                        Accum<Pixel>(pass).function, world)) {
      // Freed first, then the sample checked in: the order a return gets
      // when it leaves the check-in to the guard's destructor, made explicit
      // here, where a pass failed with a sample held.
      buffer.Free();
      sample.Checkin();
      return err;
    }
  }
  return PF_Err_NONE;
}

template <class Pixel>
PF_Err RenderPasses(CommandContext& context) {
  using Entry = typename DepthTraits<Pixel>::Entry;
  PF_InData* in_data = context.in_data;
  PF_EffectWorld* output = context.output_world;
  const int32_t width = output->width;
  const int32_t height = output->height;
  if (width <= 0 || height <= 0 || !context.extra) return PF_Err_NONE;

  int32_t sample_count = 0;
  if (PF_Err err = ReadSampleCount(context, &sample_count)) return err;
  const int32_t progress_final = WrapMul(sample_count, height);

  const uint64_t entries = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  // A size that wraps would buy a small block for a huge output.
  if (entries > UINT64_MAX / sizeof(Entry)) return PF_Err_OUT_OF_MEMORY;
  AccumBuffer buffer(in_data->utils, entries * sizeof(Entry));
  if (!buffer.handle()) return PF_Err_OUT_OF_MEMORY;
  std::memset(*buffer.handle(), 0, entries * sizeof(Entry));

  AccumRefcon refcon{sample_count,        buffer.handle(), width, height, 0, 0,
                     in_data->effect_ref, in_data};
  int32_t last_base = 0;
  PF_Err err = SetFromFirstSample<Pixel>(context, refcon, progress_final);
  if (!err) err = AddLaterSamples<Pixel>(context, refcon, buffer, progress_final, &last_base);
  if (!err) {
    err = IteratePass<Pixel>(in_data, last_base, progress_final, nullptr, &refcon,
                             Accum<Pixel>(AccumPass::kNormalise).function, output);
  }
  buffer.Free();
  return err;
}

}  // namespace

PF_Err LayerCheckout::Checkout() {
  PF_EffectWorld* pixels = nullptr;
  const PF_Err err = context_->extra->cb->checkout_layer_pixels(context_->in_data->effect_ref,
                                                                checkout_id_, &pixels);
  if (pixels) world_ = *pixels;
  if (err == PF_Err_NONE) checked_out_ = true;
  return err;
}

PF_EffectWorld* LayerCheckout::World() {
  return checked_out_ && world_.data ? &world_ : nullptr;
}

PF_Err LayerCheckout::Checkin() {
  if (!checked_out_) return PF_Err_NONE;
  const PF_Err err =
      context_->extra->cb->checkin_layer_pixels(context_->in_data->effect_ref, checkout_id_);
  world_ = PF_EffectWorld{};
  checked_out_ = false;
  return err;
}

PF_PixelFormat GetOutputPixelFormat(CommandContext& context) {
  if (context.pixel_format != PF_PixelFormat_INVALID) return context.pixel_format;
  SPBasicSuite* pica = context.in_data->pica_basicP;
  const void* suite = nullptr;
  // Only a successful acquisition is given back: a host may leave anything in
  // the pointer of a failed one.
  const bool acquired =
      pica->AcquireSuite(kPFWorldSuite, kPFWorldSuiteVersion2, &suite) == kSPNoError && suite;
  if (acquired) {
    static_cast<const PF_WorldSuite2*>(suite)->PF_GetPixelFormat(context.output_world,
                                                                 &context.pixel_format);
  } else {
    // Without the suite the world's flags tell 16-bit from 8-bit; float is
    // never chosen.
    context.pixel_format = (context.output_world->world_flags & PF_WorldFlag_DEEP)
                               ? PF_PixelFormat_ARGB64
                               : PF_PixelFormat_ARGB32;
  }
  if (acquired) pica->ReleaseSuite(kPFWorldSuite, kPFWorldSuiteVersion2);
  return context.pixel_format;
}

PF_Err RenderFrame(CommandContext& context) {
  switch (GetOutputPixelFormat(context)) {
    case PF_PixelFormat_ARGB128:
      return RenderPassesF(context);
    case PF_PixelFormat_ARGB64:
      return RenderPasses16(context);
    case PF_PixelFormat_ARGB32:
      return RenderPasses8(context);
    default:
      return PF_Err_BAD_CALLBACK_PARAM;
  }
}

PF_Err RenderPasses8(CommandContext& context) {
  return RenderPasses<PF_Pixel>(context);
}
PF_Err RenderPasses16(CommandContext& context) {
  return RenderPasses<PF_Pixel16>(context);
}
PF_Err RenderPassesF(CommandContext& context) {
  return RenderPasses<PF_PixelFloat>(context);
}

PF_Err IterateFloat(PF_InData* in_data, int32_t progress_base, int32_t progress_final,
                    PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                    PF_IteratePixelFloatFunc pix_fn, PF_EffectWorld* dst) {
  // A cache of its own: the suite is taken and given back once per pass.
  SuiteCache suites(in_data->pica_basicP);
  using Routine = PF_PixelIterate<PF_PixelFloat>;
  return (suites.Get<Routine::Holder>().*Routine::ROUTINE)(in_data, progress_base, progress_final,
                                                           src, area, refcon, pix_fn, dst);
}

}  // namespace veffect
