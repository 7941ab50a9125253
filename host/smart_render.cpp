/*
 * Answers the calls an effect makes back to the host while it renders one frame. Pre-render
 * registers a SampleRequest under the effect's checkout id; render then trades that id for a
 * world, borrowed from the layer or rendered by it, and gives it up at check-in. The maps in Frame
 * carry this between commands, so an id must be registered before its pixels can be checked out.
 * CheckInLeftovers releases whatever is still held. Each callback finds its Command first and then
 * passes through Enter, whose fault, if any, ends a checkout or check-in with the fault's code.
 */
#include "host/smart_render.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "host/command.h"
#include "host/rect.h"

namespace vhost {
namespace {

// Extra row padding a world may get under HostOptions::vary_row_padding, in
// steps that keep every depth's pixels aligned.
constexpr int32_t PADDING_STEP = 4;
// Below(8) draws 0 to 7, so the extra padding runs from 0 to 28.
constexpr int32_t PADDING_STEPS = 8;

// A fingerprint of a world's pixels, for telling whether the effect wrote to
// a world it was lent to read.
uint64_t Checksum(const World& world) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  const PF_EffectWorld* record = world.get();
  // A world handed over without pixels has nothing to write to.
  if (!record || !record->data) return h;
  // Row padding is left out, so a write there does not change the sum. The clamp keeps a negative
  // width from turning into a huge size_t.
  const size_t row = static_cast<size_t>(std::max(0, record->width)) * PixelBytes(world.depth());
  for (int32_t y = 0; y < record->height; ++y) {
    const uint8_t* p =
        static_cast<const uint8_t*>(record->data) + static_cast<ptrdiff_t>(y) * record->rowbytes;
    // Multiplying by an odd number loses nothing modulo 2^64, so a change to one byte alone always
    // changes the result.
    for (size_t i = 0; i < row; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  }
  return h;
}

// A copy of the part of `full` that `rect` covers, placed at rect's origin.
World Crop(World& full, const PF_LRect& rect, int32_t padding) {
  const PF_EffectWorld& f = *full.get();
  World out(Width(rect), Height(rect), full.depth(), rect.left, rect.top, padding);
  const PF_LRect have = Intersect(
      rect, PF_LRect{f.origin_x, f.origin_y, f.origin_x + f.width, f.origin_y + f.height});
  const size_t px = PixelBytes(full.depth());
  // With full at origin_x 4 and a rect from 10 to 20 inside it, 10 pixels go from pixel 6 of
  // full's row to pixel 0 of out's. An empty overlap is all zeros and copies nothing.
  for (int32_t y = have.top; y < have.bottom; ++y) {
    std::memcpy(out.row_bytes(y - rect.top) + static_cast<size_t>(have.left - rect.left) * px,
                full.row_bytes(y - f.origin_y) + static_cast<size_t>(have.left - f.origin_x) * px,
                static_cast<size_t>(Width(have)) * px);
  }
  return out;
}

// What the layer source throws inside a callback stays on the host's side of
// it: the effect gets the host's error code, as from any failing callback,
// and the frame's report keeps the first cause for the one who asked.
template <typename Fn>
PF_Err AtTheBoundary(Frame& frame, Fn&& fn) {
  std::string cause;
  PF_Err err = PF_Err_INTERNAL_STRUCT_DAMAGED;
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    cause = "out of memory in the layer";
    err = PF_Err_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    cause = std::string("the layer failed: ") + e.what();
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
  } catch (...) {
    cause = "the layer failed (an unknown exception)";
  }
  // The cause is never empty once something was thrown, so an empty layer_failure means that no
  // failure has been noted yet.
  if (frame.report && frame.report->layer_failure.empty()) frame.report->layer_failure = cause;
  return err;
}

// Ends one checkout; `it` must point into the held map of the command's frame and is invalid
// afterwards. The guard and checksum tests come before GiveBack, while the world is still the
// host's to read.
void Release(Command& c, std::map<int32_t, Frame::Held>::iterator it) {
  Frame& frame = *c.frame;
  Frame::Held& held = it->second;
  if (held.world) {
    if (!held.world->GuardsIntact() && frame.report) frame.report->guards_intact = false;
    if (c.host.options.checksum_samples && Checksum(*held.world) != held.checksum) {
      c.Violate("a write to sample world " + std::to_string(it->first) + ", lent only to read",
                "checkin_layer_pixels");
    }
  }
  // A borrowed world goes back to the layer with the request it was borrowed for. One of the
  // host's own dies with the map entry erased below.
  if (held.world && held.world != &held.own && frame.layer) {
    frame.layer->GiveBack(frame.registered[it->first].request, held.world);
  }
  frame.checked_in.insert(it->first);
  frame.held.erase(it);
  // Balances the fetch_add in CheckoutLayerPixels, which also counts an entry without pixels.
  c.host.layers.outstanding.fetch_sub(1, std::memory_order_relaxed);
}

// Only announces a sample: it asks the layer for its bounds and stores the request, but makes no
// pixels. Layer index 0 is the only one accepted.
PF_Err CheckoutLayer(PF_ProgPtr ref, int32_t index, int32_t checkout_id,
                     const PF_RenderRequest* req, int32_t what_time, int32_t time_step,
                     uint32_t time_scale, PF_CheckoutResult* result) {
  Command* c = CommandOf(ref, "checkout_layer");
  if (!c) return PF_Err_BAD_CALLBACK_PARAM;
  if (auto fault = c->Enter("checkout_layer", true,
                            {index, checkout_id, what_time, time_step, time_scale})) {
    return fault->code;
  }
  Frame* frame = c->frame;
  if (!frame || !frame->layer || !req || !result || index != 0) return PF_Err_BAD_CALLBACK_PARAM;
  SampleRequest sr;
  sr.layer_index = index;
  sr.checkout_id = checkout_id;
  sr.what_time = what_time;
  sr.time_step = time_step;
  sr.time_scale = time_scale;
  sr.request = *req;
  sr.depth = frame->spec->depth;
  PF_LRect bounds{};
  const PF_Err err = AtTheBoundary(*frame, [&] {
    bounds = frame->layer->Bounds(sr);
    return PF_Err_NONE;
  });
  // When the layer threw, nothing is registered and the effect's result is left untouched.
  if (err) return err;
  *result = PF_CheckoutResult{};
  result->max_result_rect = bounds;
  // Bounds of 0 to 100 and a request for 50 to 150 give 50 to 100. The reference size below is
  // that of the whole bounds, not of this part.
  result->result_rect = Empty(req->rect) ? PF_LRect{0, 0, 0, 0} : Intersect(bounds, req->rect);
  result->ref_width = Width(bounds);
  result->ref_height = Height(bounds);
  // Registering an id again replaces its earlier request, while the report lists both.
  frame->registered[checkout_id] = Frame::Registered{sr, result->result_rect};
  if (frame->report) frame->report->checkouts.push_back(sr);
  return PF_Err_NONE;
}

// Turns a registered id into a world. Checking out an id that is still held returns the same world
// and counts nothing, so one check-in ends it however often it was asked for.
PF_Err CheckoutLayerPixels(PF_ProgPtr ref, int32_t checkout_id, PF_EffectWorld** pixels) {
  Command* c = CommandOf(ref, "checkout_layer_pixels");
  if (!c) return PF_Err_BAD_CALLBACK_PARAM;
  if (auto fault = c->Enter("checkout_layer_pixels", true, {checkout_id})) return fault->code;
  Frame* frame = c->frame;
  if (!pixels || !frame || !frame->layer) return PF_Err_BAD_CALLBACK_PARAM;
  auto reg = frame->registered.find(checkout_id);
  if (reg == frame->registered.end()) return PF_Err_BAD_CALLBACK_PARAM;
  auto held = frame->held.find(checkout_id);
  if (held != frame->held.end()) {
    *pixels = held->second.world ? held->second.world->get() : nullptr;
    return PF_Err_NONE;
  }
  const SampleRequest& request = reg->second.request;
  // Filled in place: the held world's address must not change.
  Frame::Held& entry = frame->held[checkout_id];
  const PF_Err err = AtTheBoundary(*frame, [&] {
    if (World* borrowed = frame->layer->Borrow(request)) {
      entry.world = borrowed;
      return PF_Err_NONE;
    }
    const PF_LRect b = frame->layer->Bounds(request);
    const bool crop = c->host.options.crop_samples;
    // The layer renders its whole bounds even when cropping. The padding is drawn for the world
    // the effect will see, so an intermediate one gets none.
    World full(Width(b), Height(b), request.depth, b.left, b.top, crop ? 0 : RowPadding(*c));
    // If Render returns false, the world stays null: the effect gets a null pointer without an
    // error, and the id still has to be checked in.
    if (frame->layer->Render(request, full)) {
      entry.own = crop ? Crop(full, reg->second.result_rect, RowPadding(*c)) : std::move(full);
      entry.world = &entry.own;
    }
    return PF_Err_NONE;
  });
  if (err) {
    // Left in place, the unfinished entry would make the next checkout of this id succeed with
    // null pixels.
    frame->held.erase(checkout_id);
    return err;
  }
  // Taken before the effect sees the pixels; Release compares against it.
  if (entry.world && c->host.options.checksum_samples) entry.checksum = Checksum(*entry.world);
  // An id may be checked out again after its check-in, so the old mark has to go.
  frame->checked_in.erase(checkout_id);
  *pixels = entry.world ? entry.world->get() : nullptr;
  LayerCounters& layers = c->host.layers;
  layers.outstanding.fetch_add(1, std::memory_order_relaxed);
  const int64_t in_frame = static_cast<int64_t>(frame->held.size());
  int64_t peak = layers.peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this frame's count is stored or another
  // thread has stored one at least as high.
  while (in_frame > peak &&
         !layers.peak.compare_exchange_weak(peak, in_frame, std::memory_order_relaxed)) {
  }
  return PF_Err_NONE;
}

PF_Err CheckinLayerPixels(PF_ProgPtr ref, int32_t checkout_id) {
  Command* c = CommandOf(ref, "checkin_layer_pixels");
  if (!c) return PF_Err_BAD_CALLBACK_PARAM;
  if (auto fault = c->Enter("checkin_layer_pixels", true, {checkout_id})) return fault->code;
  Frame* frame = c->frame;
  if (!frame) return PF_Err_BAD_CALLBACK_PARAM;
  auto it = frame->held.find(checkout_id);
  if (it == frame->held.end()) {
    // The call fails either way; checked_in only decides whether the message speaks of a second
    // check-in or of an id that is not out.
    c->Violate("checkin_layer_pixels of checkout " + std::to_string(checkout_id) +
                   (frame->checked_in.count(checkout_id) ? ", checked in already"
                                                         : ", which is not checked out"),
               "checkin_layer_pixels");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  Release(*c, it);
  return PF_Err_NONE;
}

// A null output world is still reported as success, and the report marks the output as checked out
// in that case too.
PF_Err CheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
  Command* c = CommandOf(ref, "checkout_output");
  if (!c) return PF_Err_BAD_CALLBACK_PARAM;
  if (auto fault = c->Enter("checkout_output", true)) return fault->code;
  Frame* frame = c->frame;
  if (!output || !frame) return PF_Err_BAD_CALLBACK_PARAM;
  *output = (frame->spec->null_output || !frame->output) ? nullptr : frame->output->get();
  if (frame->report) frame->report->output_checked_out = true;
  return PF_Err_NONE;
}

}  // namespace

// Adds a random step to the frame's own padding, with negatives taken as 0: a row_padding of 16
// and a draw of 3 give 28. Each call draws anew, so worlds of one frame can differ and the number
// of calls affects later seeded choices.
int32_t RowPadding(Command& command) {
  int32_t padding = command.frame ? std::max(0, command.frame->spec->row_padding) : 0;
  if (command.host.options.vary_row_padding) {
    padding += PADDING_STEP * static_cast<int32_t>(command.host.random.Below(PADDING_STEPS));
  }
  return padding;
}

// Needs a command with a frame. Release erases the entry, so begin() moves on to the next id and
// the loop ends; the id is noted first because the iterator does not survive.
void CheckInLeftovers(Command& command) {
  Frame& frame = *command.frame;
  while (!frame.held.empty()) {
    if (frame.report) frame.report->left_checked_out.push_back(frame.held.begin()->first);
    Release(command, frame.held.begin());
  }
}

// Hands out the one table shared by all callers; the callbacks find their own command through the
// reference passed to them.
PF_PreRenderCallbacks* PreRenderCallbacks() {
  static PF_PreRenderCallbacks cb{&CheckoutLayer};
  return &cb;
}

PF_SmartRenderCallbacks* SmartRenderCallbacks() {
  static PF_SmartRenderCallbacks cb{&CheckoutLayerPixels, &CheckinLayerPixels, &CheckoutOutput};
  return &cb;
}

}  // namespace vhost
