// Drives MainEntry through our host with a script of commands that the fuzzer
// writes: the host's strict modes (handles that move, poisoned suites, sample
// worlds cropped to the result rectangle, row padding per world, iterate in
// shuffled blocks on several threads, no parameter array for the smart
// commands, checksummed samples), selectors, control values, the
// composition's times and shutter, rectangles, world sizes, origins and row
// strides, pixel data, the host's return_msg, faults in the host's callbacks
// (iterate passes cut short among them), aborts, pre-render data the host
// forges, empties or reuses, sample worlds that share one world or come in
// another depth (wider or narrower, which the host's iterate refuses),
// renders without a pre-render and frames rendered at once on several
// threads.
//
// After every command the effect must have given back everything it took,
// broken no rule of the host's contract, written nothing outside the worlds
// it was handed, and returned exactly the code that the host's faults and
// refusals call for, found by walking the host's call log through the steps
// the effect takes. Every frame that succeeds must hold, bit for bit, what an
// independent reference computes from the sample worlds the effect was
// handed. Any breach aborts, which libFuzzer keeps as a crash.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/reference_render.h"
#include "host/host.h"
#include "host/world.h"
#include "shell/main_entry.h"

namespace {

using fuzzing::FuzzInput;
using vhost::CallRecord;
using vhost::Depth;

[[noreturn]] void Finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\n==== finding: %s %s\n", what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}
#define REQUIRE(cond, detail)              \
  do {                                     \
    if (!(cond)) Finding(#cond, (detail)); \
  } while (0)

constexpr int32_t FIRST_ID = 1000;  // the checkout id of sample 0
constexpr int32_t MAX_SAMPLES = 255;

// The callbacks the host can fail, as it records them.
const char* const FAILABLE[] = {"*",
                                "checkout_param",
                                "checkin_param",
                                "add_param",
                                "ansi.sprintf",
                                "ansi.strcpy",
                                "host_new_handle",
                                "host_lock_handle",
                                "iterate",
                                "iterate16",
                                "iterateFloat",
                                "PF_UpdateParamUI",
                                "PF_GetPixelFormat",
                                "AcquireSuite",
                                "checkout_layer",
                                "checkout_layer_pixels",
                                "checkin_layer_pixels",
                                "checkout_output"};

struct SuiteId {
  const char* name;
  int32_t version;
};
const SuiteId SUITES[] = {{kPFParamUtilsSuite, kPFParamUtilsSuiteVersion2},
                          {kPFHandleSuite, kPFHandleSuiteVersion2},
                          {kPFWorldSuite, kPFWorldSuiteVersion2},
                          {kPFIterateFloatSuite, kPFIterateFloatSuiteVersion1}};

const PF_PixelFormat FORMATS[] = {PF_PixelFormat_ARGB32, PF_PixelFormat_ARGB64,
                                  PF_PixelFormat_ARGB128, PF_PixelFormat_INVALID};

// ---- What the effect was handed ----------------------------------------------

// A sample world as the effect received it at checkout: its record and a copy
// of its bytes, since the host may free the world at check-in.
struct SeenWorld {
  PF_EffectWorld record{};
  Depth depth = Depth::k8;
  std::vector<uint8_t> bytes;
  fuzzing::RefWorld Ref() const {
    fuzzing::RefWorld r = fuzzing::RefOf(record);
    r.data = bytes.data();
    return r;
  }
};

// The sample worlds of the frame rendering on this thread, by checkout id; a
// checkout that came without a world maps to null.
struct SeenWorlds {
  std::map<int32_t, std::unique_ptr<SeenWorld>> by_id;
  const SeenWorld* At(int32_t id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second.get();
  }
};
thread_local SeenWorlds* tl_seen = nullptr;
thread_local PF_SmartRenderCallbacks* tl_host_callbacks = nullptr;

PF_Err SeeLayerPixels(PF_ProgPtr ref, int32_t id, PF_EffectWorld** pixels) {
  const PF_Err err = tl_host_callbacks->checkout_layer_pixels(ref, id, pixels);
  if (err == PF_Err_NONE && tl_seen && pixels) {
    std::unique_ptr<SeenWorld>& seen = tl_seen->by_id[id];
    seen.reset();
    const PF_EffectWorld* w = *pixels;
    if (w) {
      seen = std::make_unique<SeenWorld>();
      seen->record = *w;
      REQUIRE(vhost::World::DepthOfRecord(w, &seen->depth), "a sample world of no depth");
      if (w->data && w->width > 0 && w->height > 0 && w->rowbytes > 0) {
        const auto* from = static_cast<const uint8_t*>(w->data);
        seen->bytes.assign(from, from + size_t(w->rowbytes) * size_t(w->height));
      }
    }
  }
  return err;
}
PF_Err PassCheckin(PF_ProgPtr ref, int32_t id) {
  return tl_host_callbacks->checkin_layer_pixels(ref, id);
}
PF_Err PassCheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
  return tl_host_callbacks->checkout_output(ref, output);
}

// The effect's entry as the host calls it, with the smart render's callbacks
// passed through a table that notes every sample world handed over, so that
// the reference sees exactly what the effect saw, however the host made it.
PF_Err SeeingEntry(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                   PF_LayerDef* output, void* extra) {
  if (cmd != PF_Cmd_SMART_RENDER || !extra) {
    return MainEntry(cmd, in_data, out_data, params, output, extra);
  }
  PF_SmartRenderExtra seeing = *static_cast<PF_SmartRenderExtra*>(extra);
  PF_SmartRenderCallbacks callbacks{&SeeLayerPixels, &PassCheckin, &PassCheckoutOutput};
  PF_SmartRenderCallbacks* previous = tl_host_callbacks;
  tl_host_callbacks = seeing.cb;
  seeing.cb = &callbacks;
  const PF_Err err = MainEntry(cmd, in_data, out_data, params, output, &seeing);
  tl_host_callbacks = previous;
  return err;
}

// ---- The host --------------------------------------------------------------------

// The host's strict modes, one bit each, as the script's first byte chooses.
vhost::HostOptions OptionsOf(uint8_t modes) {
  vhost::HostOptions o;
  o.seed = modes;
  o.relocate_handles = (modes & 0x01) != 0;
  o.poison_suites = (modes & 0x02) != 0;
  o.crop_samples = (modes & 0x04) != 0;
  o.vary_row_padding = (modes & 0x08) != 0;
  o.shuffle_iterate = (modes & 0x10) != 0;
  o.null_render_params = (modes & 0x20) != 0;
  o.checksum_samples = (modes & 0x40) != 0;
  return o;
}

// One host per choice of modes, kept for the process: making one starts its
// thread pool, which would dominate the cost of a run. Its seeded choices
// (paddings, iterate orders) therefore go on from one script to the next;
// nothing checked may depend on them.
vhost::Host& HostFor(uint8_t modes) {
  static std::map<uint8_t, std::unique_ptr<vhost::Host>> hosts;
  std::unique_ptr<vhost::Host>& host = hosts[modes];
  if (!host) {
    const vhost::HostOptions options = OptionsOf(modes);
    host = std::make_unique<vhost::Host>(&SeeingEntry, options);
    // Shuffled passes spread over up to three threads; otherwise one.
    host->SetThreads(options.shuffle_iterate ? 3 : 1);
  }
  return *host;
}

// ---- Faults --------------------------------------------------------------------

// What the host was told to do wrong for the current command.
struct Faults {
  std::vector<vhost::Fault> calls;  // in the order injected
  const char* suite = nullptr;      // a suite missing or null
  bool pica_null = false;
  bool forced_format = false;  // PF_GetPixelFormat names no known depth

  bool SuiteFails(const std::string& name) const { return suite && name == suite; }
};
Faults g_faults;

void ReadFaults(FuzzInput& in, vhost::Host& host, bool part_way = true) {
  host.ClearFaults();
  g_faults = Faults{};
  const uint8_t plan = in.U8();
  const int count = plan % 4 == 3 ? 1 + (plan >> 6) : 0;
  static constexpr PF_Err CODES[] = {PF_Err_OUT_OF_MEMORY, PF_Err_BAD_CALLBACK_PARAM,
                                     PF_Interrupt_CANCEL, PF_Err_INTERNAL_STRUCT_DAMAGED, 7};
  for (int i = 0; i < count; ++i) {
    vhost::Fault f;
    const uint8_t callback = in.U8();
    f.callback = FAILABLE[(callback & 0x7F) % (sizeof FAILABLE / sizeof FAILABLE[0])];
    // An iterate routine may run part of its rows before it fails.
    f.part_way = part_way && (callback & 0x80) != 0;
    f.nth = in.Range(1, 48);
    const uint8_t c = in.U8();
    f.code = c < 200 ? CODES[c % 5] : in.I32();
    if (f.code == 0) f.code = 1;
    g_faults.calls.push_back(f);
    host.InjectFault(f);
  }
  const uint8_t suite = in.U8();
  if (suite >= 240) {
    const SuiteId& s = SUITES[suite % 4];
    host.SetSuiteFault(s.name, s.version,
                       suite & 4 ? vhost::SuiteFault::kNull : vhost::SuiteFault::kMissing);
    g_faults.suite = s.name;
  }
  const uint8_t other = in.U8();
  if (other >= 250) {
    host.SetPicaNull(true);
    g_faults.pica_null = true;
  }
  if (other >= 236 && other < 250) {
    // A host that names another depth than the world's own would hand the
    // effect a world of the wrong size: only unknown codes are its faults.
    PF_PixelFormat code = other < 245 ? PF_PixelFormat_INVALID : in.U32();
    for (PF_PixelFormat valid : FORMATS) {
      if (code == valid) code = PF_PixelFormat_INVALID;
    }
    host.ForcePixelFormat(true, code);
    g_faults.forced_format = true;
  }
}

bool FaultFired(const std::vector<CallRecord>& calls) {
  for (const CallRecord& r : calls) {
    if (r.failed) return true;
  }
  return false;
}

// The code each recorded call failed with, found as the host matches faults:
// the first fault, in the order injected, that names the call and its count
// of calls by that name, or that names any failable call and the count of
// those. `part_way`, if given, tells which of them ran part of a pass first.
std::vector<PF_Err> FaultCodes(const std::vector<CallRecord>& calls,
                               std::vector<bool>* part_way = nullptr) {
  std::vector<PF_Err> codes(calls.size(), PF_Err_NONE);
  if (part_way) part_way->assign(calls.size(), false);
  std::map<std::string, int64_t> by_name;
  int64_t failable = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const CallRecord& r = calls[i];
    const int64_t nth = ++by_name[r.name];
    const int64_t any_nth = r.failable ? ++failable : 0;
    if (!r.failed) continue;
    for (const vhost::Fault& f : g_faults.calls) {
      const bool any = f.callback.empty() || f.callback == "*";
      if ((!any && f.callback == r.name && f.nth == nth) ||
          (any && r.failable && f.nth == any_nth)) {
        codes[i] = f.code;
        if (part_way) (*part_way)[i] = f.part_way;
        break;
      }
    }
    REQUIRE(codes[i] != PF_Err_NONE, "call " + r.name + " failed without a fault");
  }
  return codes;
}

// The call log walked in the order the effect must make its calls. Calls that
// cannot fail (releases, disposals) are passed over.
class Replay {
 public:
  explicit Replay(const vhost::Host& host)
      : calls_(host.Calls()), codes_(FaultCodes(calls_, &part_way_)) {}

  const std::vector<CallRecord>& calls() const { return calls_; }
  void CancelLastIterate() {
    for (size_t i = calls_.size(); i-- > 0;) {
      const std::string& n = calls_[i].name;
      if (n == "iterate" || n == "iterate16" || n == "iterateFloat") {
        if (!calls_[i].failed) codes_[i] = PF_Interrupt_CANCEL;
        return;
      }
    }
  }
  bool AtEnd() {
    Skip();
    return at_ == calls_.size();
  }
  bool NextIs(const char* name) { return !AtEnd() && calls_[at_].name == name; }
  // The next call, which must be `name`; its fault code, 0 if it succeeded.
  PF_Err Next(const char* name, const CallRecord** record = nullptr) {
    if (AtEnd()) {
      Dump();
      Finding("the effect stopped before calling", name);
    }
    const CallRecord& r = calls_[at_];
    if (r.name != name) {
      Dump();
      Finding("unexpected call", r.name + " where the effect must call " + name);
    }
    if (record) *record = &r;
    return codes_[at_++];
  }
  // The iterate pass that must come next. A world of another depth than the
  // routine's is refused with 516 before any row runs; only a fault that
  // fails the call outright comes first.
  PF_Err Pass(const char* name, bool other_depth) {
    const bool outright = !AtEnd() && calls_[at_].failed && !part_way_[at_];
    const PF_Err code = Next(name);
    return other_depth && !outright ? PF_Err_BAD_CALLBACK_PARAM : code;
  }
  // The suite acquisition that must come next: 516 if it fails or gives no
  // suite.
  PF_Err Acquire(const char* suite) {
    const CallRecord* r = nullptr;
    const PF_Err err = Next("AcquireSuite", &r);
    REQUIRE(r->text == suite, "acquired " + r->text + " where " + suite + " was due");
    return (err || g_faults.SuiteFails(suite)) ? PF_Err_BAD_CALLBACK_PARAM : PF_Err_NONE;
  }

 private:
  // The log as the finding's evidence, the place of the mismatch marked.
  void Dump() const {
    for (size_t i = 0; i < calls_.size(); ++i) {
      const CallRecord& r = calls_[i];
      std::fprintf(stderr, "%s %3zu %s %s%s", i == at_ ? ">" : " ", i, r.name.c_str(),
                   r.text.c_str(), r.failed ? " (failed)" : "");
      for (int64_t a : r.args) std::fprintf(stderr, " %lld", static_cast<long long>(a));
      std::fprintf(stderr, "\n");
    }
  }
  void Skip() {
    while (at_ < calls_.size() && !calls_[at_].failable) ++at_;
  }
  std::vector<CallRecord> calls_;
  std::vector<bool> part_way_;  // filled with codes_, so made before it
  std::vector<PF_Err> codes_;
  size_t at_ = 0;
};

// For the commands with few calls: the code of the first failure that the
// effect passes on, in log order; `suite` is the suite whose loss gives 516.
PF_Err FirstPassedOn(const std::vector<CallRecord>& calls,
                     std::initializer_list<const char*> passed_on, const char* suite) {
  const std::vector<PF_Err> codes = FaultCodes(calls);
  for (size_t i = 0; i < calls.size(); ++i) {
    const CallRecord& r = calls[i];
    if (r.name == "AcquireSuite" && r.text == suite && (r.failed || g_faults.SuiteFails(suite))) {
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    if (!r.failed) continue;
    for (const char* name : passed_on) {
      if (r.name == name) return codes[i];
    }
  }
  return PF_Err_NONE;
}

void CheckCode(PF_Err result, PF_Err expected, const char* command) {
  if (result == expected) return;
  Finding("unexpected result", std::string(command) + " returned " + std::to_string(result) +
                                   ", the host's faults call for " + std::to_string(expected));
}

// Every command ends with its suites released, no handle alive, every
// parameter checkout paired with a check-in and no layer held.
void CheckBalanced(const vhost::Host& host, const char* command) {
  const vhost::Counters c = host.counters();
  REQUIRE(c.suites_outstanding == 0, command);
  REQUIRE(host.SuiteBalance().empty(), command);
  REQUIRE(c.handles_alive == 0, command);
  REQUIRE(c.layer_checkouts_outstanding == 0, command);
  if (c.violations != 0) {
    for (const vhost::Violation& v : host.Violations()) {
      std::fprintf(stderr, "violation: %s (in %s)\n", v.what.c_str(), v.during.c_str());
    }
    Finding("contract violations", command);
  }
  int64_t out = 0, in = 0;
  for (const CallRecord& r : host.Calls()) {
    REQUIRE(r.name != "exception escaped MainEntry", command);
    if (r.name == "checkout_param") ++out;
    if (r.name == "checkin_param") ++in;
  }
  REQUIRE(out == in, command);
}

// ---- The layer -----------------------------------------------------------------

// One way a checkout can come back; checkout i uses shape i modulo their count.
struct SampleShape {
  PF_LRect bounds{};  // what the host reports as the layer's rectangle
  bool pixels = true;
  int32_t width = 0, height = 0;
  int32_t origin_x = 0, origin_y = 0;
  bool float_specials = false;
  std::vector<uint8_t> blob;
  // The world handed over for the checkout before, when it had pixels.
  bool same_as_previous = false;
  // A world of another depth than the frame's, the one other_pick chooses:
  // a host that mixes depths.
  bool other_depth = false;
  bool other_pick = false;
  int32_t row_padding = 0;  // on top of the frame's
  bool small_bounds = false;
  // Drawn by the host into a world of its own (of the layer's bounds, or
  // under cropping of the checkout's result rectangle) instead of lent.
  bool host_drawn = false;
};

float Special(uint8_t b) {
  static const float VALUES[] = {0.0f,      -0.0f, 1.0f,    0.5f,        NAN,      INFINITY,
                                 -INFINITY, -1.0f, FLT_MAX, FLT_MIN / 4, -FLT_MAX, 2.0f,
                                 1e-30f,    0.25f, 3.0e38f, -0.5f};
  return VALUES[b % 16];
}

// One of the two other depths: from 8 bits both wider, from 16 one wider and
// one narrower, from float both narrower.
Depth OtherDepth(Depth d, bool pick) {
  switch (d) {
    case Depth::k8:
      return pick ? Depth::k32 : Depth::k16;
    case Depth::k16:
      return pick ? Depth::k8 : Depth::k32;
    case Depth::k32:
      return pick ? Depth::k16 : Depth::k8;
  }
  return d;
}

// The sample worlds are the layer's own, handed over without copying, so
// that after the frame they can be checked: pixels unchanged, guards intact.
class FuzzLayer : public vhost::LayerSource {
 public:
  FuzzLayer(std::vector<SampleShape> shapes, int32_t row_padding)
      : shapes_(std::move(shapes)), row_padding_(row_padding) {}

  PF_LRect Bounds(const vhost::SampleRequest& request) override { return Shape(request).bounds; }
  bool Render(const vhost::SampleRequest& request, vhost::World& into) override {
    const SampleShape& s = Shape(request);
    if (!s.host_drawn) return false;
    Fill(into, s);
    return true;
  }
  vhost::World* Borrow(const vhost::SampleRequest& request) override {
    const int32_t id = request.checkout_id;
    const SampleShape& s = Shape(request);
    if (s.host_drawn) return nullptr;
    vhost::World* world = nullptr;
    if (s.same_as_previous && Handed(id - 1)) {
      world = handed_[id - 1];
    } else if (s.pixels) {
      auto& made = worlds_[id];
      if (made.world.empty()) {
        const Depth depth = s.other_depth ? OtherDepth(request.depth, s.other_pick) : request.depth;
        made.world = vhost::World(s.width, s.height, depth, s.origin_x, s.origin_y,
                                  row_padding_ + s.row_padding);
        Fill(made.world, s);
        made.packed = made.world.PackedBytes();
      }
      world = &made.world;
    }
    handed_[id] = world;
    return world;
  }

  void CheckUntouched() const {
    for (const auto& kv : worlds_) {
      REQUIRE(kv.second.world.GuardsIntact(), "sample world " + std::to_string(kv.first));
      REQUIRE(kv.second.world.PackedBytes() == kv.second.packed,
              "sample world " + std::to_string(kv.first) + " was written");
    }
  }

 private:
  struct Made {
    vhost::World world;
    std::vector<uint8_t> packed;
  };
  const vhost::World* Handed(int32_t id) const {
    auto it = handed_.find(id);
    return it == handed_.end() ? nullptr : it->second;
  }
  const SampleShape& Shape(const vhost::SampleRequest& request) const {
    const uint32_t i = static_cast<uint32_t>(request.checkout_id - FIRST_ID);
    return shapes_[i % shapes_.size()];
  }
  static void Fill(vhost::World& world, const SampleShape& s) {
    if (s.blob.empty() || world.width() <= 0) return;
    size_t k = 0;
    for (int32_t y = 0; y < world.height(); ++y) {
      uint8_t* row = world.row_bytes(y);
      const size_t bytes = static_cast<size_t>(world.width()) * vhost::PixelBytes(world.depth());
      if (s.float_specials && world.depth() == Depth::k32) {
        for (size_t b = 0; b + 4 <= bytes; b += 4) {
          const float v = Special(s.blob[k++ % s.blob.size()]);
          std::memcpy(row + b, &v, 4);
        }
      } else {
        for (size_t b = 0; b < bytes; ++b) row[b] = s.blob[k++ % s.blob.size()];
      }
    }
  }

  std::vector<SampleShape> shapes_;
  int32_t row_padding_;
  std::map<int32_t, Made> worlds_;
  std::map<int32_t, vhost::World*> handed_;
};

PF_LRect ReadRect(FuzzInput& in, bool small) {
  if (small) {
    return PF_LRect{in.Range(-48, 48), in.Range(-48, 48), in.Range(-48, 48), in.Range(-48, 48)};
  }
  return PF_LRect{in.Value(), in.Value(), in.Value(), in.Value()};
}

// ---- Pre-render data -----------------------------------------------------------

// What the render is handed as its pre-render data.
enum class Carried { kOwn, kNone, kNullBlock, kForged, kReused };

// A block in the layout the render reads (the sample count first), behind a
// handle, as a host would hand over data that it made up or kept.
struct ForgedData {
  alignas(8) uint8_t block[16] = {};
  void* address = block;
  void* Handle() { return &address; }
};

// The sample count of the last frame whose pre-render stored one, which a
// later frame may be handed again.
int32_t g_last_count = 0;

// ---- Frames --------------------------------------------------------------------

struct FrameSetup {
  vhost::FrameSpec spec;
  std::vector<SampleShape> shapes;
  Carried carried = Carried::kOwn;
  int32_t forged_count = 0;
  // Progress reports of the frame before the user aborts; -1 for none, 0 for
  // an abort asked for before the frame.
  int32_t abort_after = -1;
};

FrameSetup ReadFrame(FuzzInput& in) {
  FrameSetup setup;
  vhost::FrameSpec& spec = setup.spec;
  spec.current_time = in.Value();
  spec.time_step = in.Value();
  spec.time_scale = static_cast<uint32_t>(in.Value());
  spec.shutter_angle = in.Value();
  spec.shutter_phase = in.Value();
  static constexpr Depth DEPTHS[] = {Depth::k8, Depth::k16, Depth::k32};
  spec.depth = DEPTHS[in.U8() % 3];
  // The result rectangle is clamped into the request, which keeps the output
  // world small whatever the layer reports.
  spec.request_rect = ReadRect(in, true);
  spec.request_field = in.Value();
  spec.channel_mask = in.Value();
  spec.preserve_rgb_of_zero_alpha = in.U8();
  spec.initial_max_result_rect = ReadRect(in, in.Bit());
  spec.initial_result_rect = ReadRect(in, in.Bit());
  const uint8_t output = in.U8();
  spec.output_override = (output & 1) != 0;
  spec.null_output = (output & 0x0E) == 0x0E;
  spec.skip_render = (output & 0x70) == 0x70;
  if (output == 0xFF) setup.carried = Carried::kNone;
  if (spec.output_override) {
    spec.output_width = in.Range(-2, 40);
    spec.output_height = in.Range(-2, 40);
    spec.output_origin_x = in.Bit() ? in.Range(-48, 48) : in.Value();
    spec.output_origin_y = in.Bit() ? in.Range(-48, 48) : in.Value();
  }
  // Whole channels, as a real host pads its rows.
  spec.row_padding = 4 * in.Range(0, 10);
  spec.output_fill = in.U8();

  setup.shapes.resize(1 + in.U8() % 4);
  for (SampleShape& s : setup.shapes) {
    const bool small_bounds = in.Bit();
    const uint8_t kind = in.U8();
    s.pixels = kind % 8 != 0;
    // Without pixels the host makes a blank world of the reported bounds,
    // which must stay small enough to allocate.
    s.small_bounds = small_bounds || !s.pixels;
    s.bounds = ReadRect(in, s.small_bounds);
    s.float_specials = (kind & 0x10) != 0;
    s.width = in.Range(-1, 24);
    s.height = in.Range(-1, 24);
    if (kind & 0x20) {
      s.origin_x = in.Value();
      s.origin_y = in.Value();
    } else {
      s.origin_x = in.Range(-48, 48);
      s.origin_y = in.Range(-48, 48);
    }
    s.blob = in.Bytes(1 + in.U8() % 64);
  }
  return setup;
}

// What a frame adds to the script after its faults, so that a script without
// it renders as before.
void ReadFrameHostileness(FuzzInput& in, FrameSetup& setup) {
  const uint8_t carried = in.U8();
  if (setup.carried == Carried::kOwn) {
    switch (carried % 8) {
      case 4:
        setup.carried = Carried::kNullBlock;
        break;
      case 5:
        setup.carried = Carried::kNone;
        break;
      case 6:
        setup.carried = Carried::kForged;
        setup.forged_count = in.Bit() ? in.Range(-2, 260) : in.Value();
        break;
      case 7:
        setup.carried = Carried::kReused;
        break;
      default:
        break;
    }
  }
  for (SampleShape& s : setup.shapes) {
    const uint8_t flags = in.U8();
    s.same_as_previous = (flags & 1) != 0;
    s.other_depth = (flags & 2) != 0;
    s.row_padding = 4 * ((flags >> 2) & 7);
    // Only a small layer can be drawn into a world of its bounds.
    s.host_drawn = (flags & 0x20) != 0 && s.small_bounds;
    s.other_pick = (flags & 0x40) != 0;
  }
  // An abort the user asks for before the frame or after some rows.
  const uint8_t abort = in.U8();
  if (abort >= 224) setup.abort_after = abort - 224;
}

// Everything one frame needs while it runs and when it is checked.
struct FrameRun {
  explicit FrameRun(const FrameSetup& s) : setup(s), layer(s.shapes, s.spec.row_padding) {
    vhost::FrameSpec& spec = setup.spec;
    switch (setup.carried) {
      case Carried::kOwn:
        break;
      case Carried::kNone:
        spec.override_pre_render_data = true;
        spec.pre_render_data = nullptr;
        break;
      case Carried::kNullBlock:
        forged.address = nullptr;
        spec.override_pre_render_data = true;
        spec.pre_render_data = forged.Handle();
        break;
      case Carried::kForged:
      case Carried::kReused:
        count = setup.carried == Carried::kForged ? setup.forged_count : g_last_count;
        std::memcpy(forged.block, &count, sizeof count);
        spec.override_pre_render_data = true;
        spec.pre_render_data = forged.Handle();
        break;
    }
  }
  void Run(vhost::Host& host) {
    tl_seen = &seen;
    result = host.RenderFrame(setup.spec, layer, &output, &report);
    tl_seen = nullptr;
  }

  FrameSetup setup;
  FuzzLayer layer;
  SeenWorlds seen;
  ForgedData forged;
  int32_t count = 0;  // the forged or reused count
  vhost::World output;
  vhost::FrameReport report;
  PF_Err result = 0;
};

// The steps of a pre-render as the call log shows them; the code they call
// for, and whether a sample count was stored.
struct PreRenderModel {
  PF_Err code = PF_Err_NONE;
  bool stored = false;
  int32_t samples = 0;
};

PreRenderModel ModelPreRender(Replay& replay) {
  PreRenderModel m;
  // The four controls, each checked out and in; their failures are ignored.
  for (int32_t index : {4, 1, 2, 3}) {
    const CallRecord* r = nullptr;
    replay.Next("checkout_param", &r);
    REQUIRE(!r->args.empty() && r->args[0] == index, "control read out of order");
    replay.Next("checkin_param");
  }
  while (replay.NextIs("checkout_layer")) {
    const CallRecord* r = nullptr;
    const PF_Err err = replay.Next("checkout_layer", &r);
    REQUIRE(r->args.size() > 1 && r->args[1] == FIRST_ID + m.samples, "checkout id");
    ++m.samples;
    if (err) {
      m.code = err;
      return m;
    }
  }
  REQUIRE(m.samples >= 1 && m.samples <= MAX_SAMPLES, std::to_string(m.samples) + " checkouts");
  if (g_faults.pica_null) {
    m.code = PF_Err_BAD_CALLBACK_PARAM;
    return m;
  }
  if ((m.code = replay.Acquire(kPFHandleSuite))) return m;
  // Without a block the pre-render still succeeds; the render then has no
  // count.
  if (replay.Next("host_new_handle")) return m;
  if (replay.Next("host_lock_handle")) return m;
  m.stored = true;
  return m;
}

// The steps of a render as the call log shows them.
struct RenderModel {
  PF_Err code = PF_Err_NONE;
  bool rendered = false;  // the final pass ran and succeeded
  Depth depth = Depth::k8;
  int32_t samples = 0;
  // The final pass failed, part-way or aborted: the output may be partly
  // written, as a real host discards it.
  bool final_pass_failed = false;
  std::vector<const SeenWorld*> worlds;  // handed over, one per sample
};

const char* IterateName(Depth d) {
  return d == Depth::k8 ? "iterate" : d == Depth::k16 ? "iterate16" : "iterateFloat";
}

bool HasPixels(const SeenWorld* w) {
  return w && w->record.data && w->record.width > 0 && w->record.height > 0;
}

// The output's depth as the render asks for it: by the world suite's pixel
// format, or without the suite by the world's flags, which tell 16-bit from
// 8-bit.
PF_Err ModelDepth(Replay& replay, const vhost::World& out, Depth* depth) {
  if (replay.Acquire(kPFWorldSuite)) {
    *depth = (out.get()->world_flags & PF_WorldFlag_DEEP) ? Depth::k16 : Depth::k8;
    return PF_Err_NONE;
  }
  if (replay.Next("PF_GetPixelFormat") || g_faults.forced_format) return PF_Err_BAD_CALLBACK_PARAM;
  *depth = out.depth();
  return PF_Err_NONE;
}

// The sample count the render reads from the handle the pre-render left.
PF_Err ModelSampleCount(const FrameRun& frame, const PreRenderModel& pre, int32_t* samples) {
  const FrameSetup& setup = frame.setup;
  if (setup.carried == Carried::kNone || (setup.carried == Carried::kOwn && !pre.stored)) {
    return PF_Err_OUT_OF_MEMORY;
  }
  if (setup.carried == Carried::kNullBlock) return PF_Err_BAD_CALLBACK_PARAM;
  *samples = setup.carried == Carried::kOwn ? pre.samples : frame.count;
  return *samples < 1 || *samples > MAX_SAMPLES ? PF_Err_BAD_CALLBACK_PARAM : PF_Err_NONE;
}

RenderModel ModelRender(Replay& replay, const FrameRun& frame, const PreRenderModel& pre) {
  RenderModel m;
  if (g_faults.pica_null) {
    m.code = PF_Err_BAD_CALLBACK_PARAM;
    return m;
  }
  auto checkout = [&](int32_t id, PF_Err* code) {
    const CallRecord* r = nullptr;
    *code = replay.Next("checkout_layer_pixels", &r);
    REQUIRE(!r->args.empty() && r->args[0] == id,
            "checked out " + std::to_string(r->args[0]) + " for " + std::to_string(id));
    // An id the pre-render never registered is refused.
    if (!*code && id - FIRST_ID >= pre.samples) *code = PF_Err_BAD_CALLBACK_PARAM;
  };
  // `world`: the depth of the pass's worlds.
  auto pass = [&](Depth world, PF_Err* code) {
    if (m.depth == Depth::k32 && (*code = replay.Acquire(kPFIterateFloatSuite))) return;
    *code = replay.Pass(IterateName(m.depth), world != m.depth);
  };

  if (checkout(FIRST_ID, &m.code), m.code) return m;
  const SeenWorld* first = frame.seen.At(FIRST_ID);
  if ((m.code = replay.Next("checkout_output"))) return m;
  const vhost::World& out = frame.output;
  if (frame.setup.spec.null_output || out.width() <= 0 || out.height() <= 0) return m;

  if ((m.code = ModelDepth(replay, out, &m.depth))) return m;
  if ((m.code = ModelSampleCount(frame, pre, &m.samples))) return m;
  if (replay.Next("host_new_handle")) {
    m.code = PF_Err_OUT_OF_MEMORY;
    return m;
  }
  m.worlds.push_back(first);
  if (first) {
    if (HasPixels(first) && (pass(first->depth, &m.code), m.code)) return m;
    if ((m.code = replay.Next("checkin_layer_pixels"))) return m;
  }
  for (int32_t i = 1; i < m.samples; ++i) {
    if (checkout(FIRST_ID + i, &m.code), m.code) return m;
    const SeenWorld* world = frame.seen.At(FIRST_ID + i);
    if (HasPixels(world) && (pass(world->depth, &m.code), m.code)) return m;
    replay.Next("checkin_layer_pixels");  // its result is not examined
    m.worlds.push_back(world);
  }
  if (pass(out.depth(), &m.code), m.code) {
    m.final_pass_failed = true;
    return m;
  }
  m.rendered = true;
  REQUIRE(replay.AtEnd(), "calls after the final pass");
  return m;
}

// The output bytes a successful render of `depth` must leave.
std::vector<uint8_t> Expected(const FrameRun& frame, Depth depth, int32_t samples,
                              const std::vector<const SeenWorld*>& worlds) {
  const vhost::World& out = frame.output;
  const size_t row_bytes = size_t(out.width()) * vhost::PixelBytes(out.depth());
  std::vector<uint8_t> before(row_bytes * size_t(out.height()), frame.setup.spec.output_fill);
  std::vector<fuzzing::RefWorld> refs;
  refs.reserve(worlds.size());
  std::vector<const fuzzing::RefWorld*> samples_seen;
  for (const SeenWorld* w : worlds) {
    if (HasPixels(w)) {
      refs.push_back(w->Ref());
      samples_seen.push_back(&refs.back());
    } else {
      samples_seen.push_back(nullptr);
    }
  }
  const fuzzing::RefWorld o = fuzzing::RefOf(*out.get());
  switch (depth) {
    case Depth::k8:
      return fuzzing::ReferenceFrame<PF_Pixel>(o, before, row_bytes, samples, samples_seen);
    case Depth::k16:
      return fuzzing::ReferenceFrame<PF_Pixel16>(o, before, row_bytes, samples, samples_seen);
    case Depth::k32:
      return fuzzing::ReferenceFrame<PF_PixelFloat>(o, before, row_bytes, samples, samples_seen);
  }
  return before;
}

std::string FirstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                            const vhost::World& out, Depth depth) {
  const size_t pixel = vhost::PixelBytes(depth);
  const size_t row = size_t(out.width()) * vhost::PixelBytes(out.depth());
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i] == want[i]) continue;
    char text[160];
    std::snprintf(text, sizeof text, "at pixel (%zu, %zu) of %dx%d, %d-bit passes: %02X not %02X",
                  (i % row) / pixel, i / row, out.width(), out.height(), int(depth), got[i],
                  want[i]);
    return text;
  }
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
}

// What holds for every frame, whatever the host did: nothing written outside
// the worlds, sample worlds unchanged, later samples checked in, at most one
// sample held at a time.
void CheckFrameHygiene(const FrameRun& frame, const std::vector<CallRecord>& calls) {
  const vhost::FrameSpec& spec = frame.setup.spec;
  const vhost::FrameReport& report = frame.report;
  REQUIRE(report.guards_intact, "a world of the frame was written outside its pixels");
  REQUIRE(frame.output.GuardsIntact(), "the output world was written outside its pixels");
  frame.layer.CheckUntouched();
  if (calls.empty()) return;  // frames on several threads share one log
  // Later samples go back on every path; only a check-in that the host
  // failed may leave one behind.
  std::set<int32_t> failed_checkins;
  for (const CallRecord& r : calls) {
    if (r.name == "checkin_layer_pixels" && r.failed && !r.args.empty()) {
      failed_checkins.insert(static_cast<int32_t>(r.args[0]));
    }
  }
  for (int32_t id : report.left_checked_out) {
    if (id == FIRST_ID) continue;
    REQUIRE(failed_checkins.count(id), "sample " + std::to_string(id) + " left checked out");
  }
  // Besides the first sample, which the driver may keep on its failure
  // paths, and samples whose check-in the host failed, never more than one
  // sample at a time.
  std::set<int32_t> held;
  for (const CallRecord& r : calls) {
    if (r.args.empty() || r.failed) continue;
    const auto id = static_cast<int32_t>(r.args[0]);
    if (r.name == "checkout_layer_pixels") {
      held.insert(id);
      size_t streaming = 0;
      for (int32_t h : held) streaming += h != FIRST_ID && !failed_checkins.count(h);
      REQUIRE(streaming <= 1, "samples held at once");
    } else if (r.name == "checkin_layer_pixels") {
      held.erase(id);
    }
  }
  if (report.pre_render_result == PF_Err_NONE && !spec.skip_render) {
    const PF_LRect& r = report.pre_output.result_rect;
    const PF_LRect& q = spec.request_rect;
    const bool request_empty = q.left >= q.right || q.top >= q.bottom;
    if (!request_empty) {
      REQUIRE(r.left >= q.left && r.right <= q.right && r.top >= q.top && r.bottom <= q.bottom,
              "result_rect outside the request");
    }
  }
}

// Bit for bit, except that which of two not-a-numbers an operation passes
// on, and with which sign, is the machine's choice: any one will do.
bool SameFrame(std::vector<uint8_t> got, std::vector<uint8_t> want, Depth depth) {
  if (got.size() != want.size()) return false;
  if (depth == Depth::k32) {
    for (size_t i = 0; i + 4 <= got.size(); i += 4) {
      float g, w;
      std::memcpy(&g, &got[i], 4);
      std::memcpy(&w, &want[i], 4);
      if (std::isnan(g) && std::isnan(w)) std::memcpy(&got[i], &want[i], 4);
    }
  }
  return got == want;
}

// A render that failed leaves its output as the host supplied it, except
// that a final pass cut short may have written some of its pixels, each as
// the whole render would have.
void CheckFailedOutput(const FrameRun& frame, const RenderModel& m) {
  const std::vector<uint8_t> got = frame.output.PackedBytes();
  if (!m.final_pass_failed) {
    for (uint8_t b : got) REQUIRE(b == frame.setup.spec.output_fill, "a failed render wrote");
    return;
  }
  const std::vector<uint8_t> want = Expected(frame, m.depth, m.samples, m.worlds);
  const size_t pixel = vhost::PixelBytes(m.depth);
  for (size_t i = 0; i + pixel <= got.size(); i += pixel) {
    bool untouched = true;
    for (size_t k = i; k < i + pixel; ++k)
      untouched = untouched && got[k] == frame.setup.spec.output_fill;
    const std::vector<uint8_t> g(got.begin() + i, got.begin() + i + pixel);
    const std::vector<uint8_t> w(want.begin() + i, want.begin() + i + pixel);
    REQUIRE(untouched || SameFrame(g, w, m.depth),
            "a cut final pass wrote " + FirstDifference(got, want, frame.output, m.depth));
  }
}

void CheckPixels(const FrameRun& frame, Depth depth, int32_t samples,
                 const std::vector<const SeenWorld*>& worlds) {
  const std::vector<uint8_t> got = frame.output.PackedBytes();
  const std::vector<uint8_t> want = Expected(frame, depth, samples, worlds);
  if (SameFrame(got, want, depth)) return;
  Finding("the frame differs from the reference", FirstDifference(got, want, frame.output, depth));
}

void Frame(FuzzInput& in, vhost::Host& host) {
  FrameSetup setup = ReadFrame(in);
  ReadFaults(in, host);
  ReadFrameHostileness(in, setup);
  host.ClearCalls();

  const int64_t worlds_before = vhost::World::Alive();
  {
    FrameRun frame(setup);
    int32_t reports = 0;
    if (setup.abort_after == 0) host.RequestAbort();
    if (setup.abort_after > 0) {
      host.SetProgress([&](int32_t, int32_t) {
        if (++reports == setup.abort_after) host.RequestAbort();
      });
    }
    frame.Run(host);
    const bool aborted = host.abort_requested();
    host.ClearAbort();
    host.SetProgress(nullptr);
    const vhost::FrameReport& report = frame.report;
    CheckBalanced(host, "frame");
    Replay replay(host);
    // An aborted pass returns the interrupt; it is the last the effect ran.
    if (aborted && report.render_result == PF_Interrupt_CANCEL) replay.CancelLastIterate();
    CheckFrameHygiene(frame, replay.calls());

    // Controls a failed set-up left short are refused before any call.
    PreRenderModel pre;
    if (host.params().size() < 5) pre.code = PF_Err_BAD_CALLBACK_PARAM;
    if (host.params().size() >= 5) pre = ModelPreRender(replay);
    CheckCode(report.pre_render_result, pre.code, "SmartPreRender");
    if (pre.code == PF_Err_NONE && pre.stored) g_last_count = pre.samples;
    if (report.render_sent) {
      const RenderModel render = ModelRender(replay, frame, pre);
      CheckCode(report.render_result, render.code, "SmartRender");
      if (render.rendered) CheckPixels(frame, render.depth, render.samples, render.worlds);
      if (report.render_result != PF_Err_NONE) CheckFailedOutput(frame, render);
    }
  }
  REQUIRE(vhost::World::Alive() == worlds_before, "a world outlived its frame");
}

// Frames on several threads at once, sharing the host and its faults. The log
// cannot tell the frames' calls apart, so each result need only be one that
// some fault or refusal may give; every frame that succeeds is still checked
// pixel for pixel.
void ConcurrentFrames(FuzzInput& in, vhost::Host& host) {
  std::vector<FrameSetup> setups(2 + in.U8() % 3);
  for (FrameSetup& s : setups) s = ReadFrame(in);
  // Passes cut short and aborts would leave outputs that the shared log
  // cannot explain.
  ReadFaults(in, host, false);
  for (FrameSetup& s : setups) {
    ReadFrameHostileness(in, s);
    s.abort_after = -1;
  }
  host.ClearCalls();

  const int64_t worlds_before = vhost::World::Alive();
  {
    std::vector<std::unique_ptr<FrameRun>> frames;
    for (const FrameSetup& s : setups) frames.push_back(std::make_unique<FrameRun>(s));
    std::vector<std::thread> threads;
    for (auto& f : frames) threads.emplace_back([&host, &f] { f->Run(host); });
    for (std::thread& t : threads) t.join();
    CheckBalanced(host, "concurrent frames");
    const std::vector<CallRecord> calls = host.Calls();
    const bool fired = FaultFired(calls);
    std::set<PF_Err> allowed = {PF_Err_NONE, PF_Err_OUT_OF_MEMORY, PF_Err_BAD_CALLBACK_PARAM};
    if (fired) {
      for (const vhost::Fault& f : g_faults.calls) allowed.insert(f.code);
    }
    for (const auto& f : frames) {
      const vhost::FrameReport& report = f->report;
      CheckFrameHygiene(*f, {});
      REQUIRE(allowed.count(report.pre_render_result), std::to_string(report.pre_render_result));
      if (!report.render_sent) continue;
      REQUIRE(allowed.count(report.render_result), std::to_string(report.render_result));
      const vhost::World& out = f->output;
      if (report.render_result != PF_Err_NONE || f->setup.spec.null_output || out.width() <= 0 ||
          out.height() <= 0) {
        continue;
      }
      const int32_t samples = f->setup.carried == Carried::kOwn
                                  ? static_cast<int32_t>(report.checkouts.size())
                                  : f->count;
      std::vector<const SeenWorld*> worlds;
      for (int32_t i = 0; i < samples; ++i) worlds.push_back(f->seen.At(FIRST_ID + i));
      CheckPixels(*f, out.depth(), samples, worlds);
    }
  }
  REQUIRE(vhost::World::Alive() == worlds_before, "a world outlived its frames");
}

// A smart render that no pre-render came before: the host has no checkouts
// and no pre-render data for it. Its own callbacks stand in for the host's
// smart-render ones.
struct LoneRender {
  static LoneRender* current;
  PF_Err first_code = PF_Err_NONE;
  vhost::World* first = nullptr;
  vhost::World* output = nullptr;
  int32_t checkouts = 0;

  static PF_Err CheckoutLayerPixels(PF_ProgPtr, int32_t, PF_EffectWorld** pixels) {
    ++current->checkouts;
    if (pixels) *pixels = current->first ? current->first->get() : nullptr;
    return current->first_code;
  }
  static PF_Err CheckinLayerPixels(PF_ProgPtr, int32_t) { return PF_Err_NONE; }
  static PF_Err CheckoutOutput(PF_ProgPtr, PF_EffectWorld** output) {
    if (output) *output = current->output ? current->output->get() : nullptr;
    return PF_Err_NONE;
  }
};
LoneRender* LoneRender::current = nullptr;

void RenderWithoutPreRender(FuzzInput& in, vhost::Host& host) {
  static constexpr Depth DEPTHS[] = {Depth::k8, Depth::k16, Depth::k32};
  const Depth depth = DEPTHS[in.U8() % 3];
  const uint8_t how = in.U8();
  LoneRender lone;
  // A host with nothing registered refuses the checkout, or (a careless one)
  // hands over a world anyway, or none.
  lone.first_code = how % 3 == 0 ? (in.Bit() ? PF_Err_BAD_CALLBACK_PARAM : in.Value()) : 0;
  vhost::World first(in.Range(0, 8), in.Range(0, 8), depth);
  vhost::World output(in.Range(-1, 8), in.Range(-1, 8), depth);
  output.FillBytes(0x5A);
  const std::vector<uint8_t> before = output.PackedBytes();
  if (how % 3 == 1) lone.first = &first;
  lone.output = in.Bit() ? &output : nullptr;
  LoneRender::current = &lone;
  ReadFaults(in, host);
  host.ClearCalls();

  PF_SmartRenderCallbacks cb{&LoneRender::CheckoutLayerPixels, &LoneRender::CheckinLayerPixels,
                             &LoneRender::CheckoutOutput};
  PF_SmartRenderInput input{};
  input.bitdepth = static_cast<int16_t>(depth);
  PF_SmartRenderExtra extra{&input, &cb};
  const PF_Err err = host.Send(PF_Cmd_SMART_RENDER, &extra);
  CheckBalanced(host, "render without pre-render");
  REQUIRE(output.PackedBytes() == before, "a render without pre-render data wrote its output");
  REQUIRE(output.GuardsIntact(), "output guards");
  if (g_faults.pica_null) {
    CheckCode(err, PF_Err_BAD_CALLBACK_PARAM, "lone SmartRender");
    return;
  }
  REQUIRE(lone.checkouts == 1, "checkouts of a render without pre-render");
  if (lone.first_code) {
    CheckCode(err, lone.first_code, "lone SmartRender");
  } else if (!lone.output || output.width() <= 0 || output.height() <= 0) {
    CheckCode(err, PF_Err_NONE, "lone SmartRender");
  } else {
    // The format comes first, and may fail; without a count the render ends.
    PF_Err expected = PF_Err_OUT_OF_MEMORY;
    for (const CallRecord& r : host.Calls()) {
      if (r.name == "PF_GetPixelFormat" && (r.failed || g_faults.forced_format)) {
        expected = PF_Err_BAD_CALLBACK_PARAM;
      }
    }
    CheckCode(err, expected, "lone SmartRender");
  }
}

// ---- Other commands ------------------------------------------------------------

void About(FuzzInput& in, vhost::Host& host) {
  const std::vector<uint8_t> msg = in.Bytes(PF_MAX_EFFECT_MSG_LEN + 1);
  // First straight into an output record of its exact size, so that reading
  // past an unterminated message is a read outside an allocation.
  {
    auto out = std::make_unique<PF_OutData>();
    std::memcpy(out->return_msg, msg.data(), msg.size());
    PF_InData in_data = host.in_data();
    PF_ParamDef* params[] = {nullptr};
    const PF_Err err = MainEntry(PF_Cmd_ABOUT, &in_data, out.get(), params, nullptr, nullptr);
    REQUIRE(err == PF_Err_NONE, "About returned " + std::to_string(err));
    REQUIRE(std::memchr(out->return_msg, 0, sizeof out->return_msg) != nullptr,
            "About left return_msg unterminated");
  }
  ReadFaults(in, host);
  host.ClearCalls();
  std::memcpy(host.out_data().return_msg, msg.data(), msg.size());
  const PF_Err err = host.Send(PF_Cmd_ABOUT);
  REQUIRE(err == PF_Err_NONE, "About returned " + std::to_string(err));
  const bool sprintf_failed = FaultFired(host.Calls());
  const char* text = host.out_data().return_msg;
  if (!sprintf_failed) {
    REQUIRE(std::memchr(text, 0, PF_MAX_EFFECT_MSG_LEN + 1) != nullptr, "unterminated");
    REQUIRE(std::strncmp(text, "Orvane 1.8.4\r", 13) == 0, "About text");
  }
  CheckBalanced(host, "About");
}

void GlobalSetup(FuzzInput& in, vhost::Host& host) {
  const int32_t flags = in.I32(), flags2 = in.I32();
  host.out_data().out_flags = flags;
  host.out_data().out_flags2 = flags2;
  ReadFaults(in, host);
  host.ClearCalls();
  REQUIRE(host.GlobalSetup() == PF_Err_NONE, "GlobalSetup");
  const PF_OutData& out = host.out_data();
  REQUIRE(out.my_version == 0x000C8600u, "version");
  REQUIRE(out.out_flags == (flags | 0x06080002), "out_flags");
  REQUIRE(out.out_flags2 == (flags2 | 0x08021400), "out_flags2");
  CheckBalanced(host, "GlobalSetup");
}

void ParamsSetup(FuzzInput& in, vhost::Host& host) {
  ReadFaults(in, host);
  host.ClearCalls();
  const PF_Err err = host.ParamsSetup();
  // A name the host did not copy is the host's loss; a refused control ends
  // the command.
  CheckCode(err, FirstPassedOn(host.Calls(), {"add_param"}, ""), "ParamsSetup");
  CheckBalanced(host, "ParamsSetup");
}

void ParamsUI(FuzzInput& in, vhost::Host& host) {
  const bool changed = in.Bit();
  const int32_t index = in.Value();
  ReadFaults(in, host);
  host.ClearCalls();
  const PF_Err err = changed ? host.UserChangedParam(index) : host.UpdateParamsUI();
  // Without the checkbox and the angle among the controls nothing is read.
  PF_Err expected = g_faults.pica_null || host.params().size() <= 3
                        ? PF_Err_BAD_CALLBACK_PARAM
                        : FirstPassedOn(host.Calls(), {"PF_UpdateParamUI"}, kPFParamUtilsSuite);
  // A host whose controls a failed set-up left short refuses the update.
  for (const CallRecord& r : host.Calls()) {
    if (expected == PF_Err_NONE && r.name == "PF_UpdateParamUI" && !r.failed &&
        r.args[0] >= static_cast<int64_t>(host.params().size())) {
      expected = PF_Err_BAD_CALLBACK_PARAM;
    }
  }
  CheckCode(err, expected, "UpdateShutterAngleUI");
  CheckBalanced(host, "UpdateShutterAngleUI");
}

void SetParam(FuzzInput& in, vhost::Host& host) {
  const int32_t index = in.Range(0, 5);
  const int32_t value = in.Value();
  if (in.Bit()) {
    host.SetParamValue(index, value);
  } else {
    const int32_t slope = in.Value();
    host.AnimateParam(index, [value, slope](int32_t t) {
      return static_cast<int32_t>(static_cast<uint32_t>(value) +
                                  static_cast<uint32_t>(slope) * static_cast<uint32_t>(t));
    });
  }
}

void Unhandled(FuzzInput& in, vhost::Host& host) {
  uint32_t cmd = in.U32();
  static const std::set<uint32_t> HANDLED = {0, 1, 4, 13, 14, 23, 24};
  if (HANDLED.count(cmd)) cmd = 25 + (cmd & 1);
  host.ClearFaults();
  host.ClearCalls();
  const PF_OutData before = host.out_data();
  REQUIRE(host.Send(static_cast<PF_Cmd>(cmd)) == PF_Err_NONE, std::to_string(cmd));
  REQUIRE(std::memcmp(&before, &host.out_data(), sizeof before) == 0, "out_data changed");
  REQUIRE(host.Calls().empty(), "an unhandled selector called the host");
}

// The reference against the worked examples of the arithmetic, one output
// pixel each, so that a slip in it cannot pass for a fault of the effect (or
// hide one).
template <class P>
P OnePixel(std::vector<P> samples) {
  std::vector<fuzzing::RefWorld> worlds;
  for (const P& p : samples) {
    worlds.push_back(fuzzing::RefWorld{reinterpret_cast<const uint8_t*>(&p), sizeof(P), 1, 1});
  }
  std::vector<const fuzzing::RefWorld*> seen;
  for (const fuzzing::RefWorld& w : worlds) seen.push_back(&w);
  const fuzzing::RefWorld output{nullptr, sizeof(P), 1, 1};
  const std::vector<uint8_t> out = fuzzing::ReferenceFrame<P>(
      output, std::vector<uint8_t>(sizeof(P), 0), sizeof(P), int32_t(samples.size()), seen);
  P p;
  std::memcpy(&p, out.data(), sizeof p);
  return p;
}

void CheckReference() {
  struct Case8 {
    std::vector<PF_Pixel> in;
    PF_Pixel out;
  };
  const Case8 cases8[] = {
      {{{255, 255, 128, 0}}, {255, 255, 128, 0}},
      {{{33, 255, 128, 0}}, {33, 247, 123, 0}},  // the weight's product, truncated
      {{{255, 200, 100, 50}, {0, 0, 0, 0}}, {127, 200, 100, 50}},
      {{{128, 255, 0, 0}, {64, 0, 0, 0}}, {96, 170, 0, 0}},
      {{{255, 255, 0, 0}, {255, 0, 0, 0}, {0, 0, 0, 0}}, {170, 127, 0, 0}},
  };
  for (const Case8& c : cases8) {
    const PF_Pixel p = OnePixel(c.in);
    REQUIRE(std::memcmp(&p, &c.out, sizeof p) == 0, "the 8-bit reference");
  }
  const PF_Pixel16 p16 = OnePixel<PF_Pixel16>({{49, 32768, 16384, 0}});
  REQUIRE(p16.alpha == 49 && p16.red == 32767 && p16.green == 16049 && p16.blue == 0,
          "the 16-bit reference");
  const PF_Pixel16 q16 =
      OnePixel<PF_Pixel16>({{32768, 32768, 0, 16384}, {0, 0, 0, 0}, {0, 0, 0, 0}});
  REQUIRE(q16.alpha == 10922 && q16.red == 32768 && q16.green == 0 && q16.blue == 16384,
          "the 16-bit reference");
  const PF_PixelFloat f = OnePixel<PF_PixelFloat>({{0.5f, 0.8f, 0, 0}, {0.25f, 0.4f, 0, 0}});
  REQUIRE(f.alpha == 0.375f && f.red == 0.6666666865348816f, "the float reference");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CheckReference();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  vhost::Host& host = HostFor(in.U8() & 0x7F);
  host.ClearFaults();
  host.ClearCalls();
  host.ClearViolations();
  host.out_data() = PF_OutData{};
  g_last_count = 0;
  // A fresh effect instance, as the host would start one.
  REQUIRE(host.GlobalSetup() == PF_Err_NONE, "GlobalSetup");
  REQUIRE(host.ParamsSetup() == PF_Err_NONE, "ParamsSetup");
  for (int command = 0; command < 12 && !in.empty(); ++command) {
    // The selector's highest values run frames on several threads at once,
    // or a render without a pre-render.
    const uint8_t selector = in.U8();
    if (selector >= 244) {
      ConcurrentFrames(in, host);
      continue;
    }
    if (selector >= 232) {
      RenderWithoutPreRender(in, host);
      continue;
    }
    switch (selector % 10) {
      case 0:
        About(in, host);
        break;
      case 1:
        GlobalSetup(in, host);
        break;
      case 2:
        ParamsSetup(in, host);
        break;
      case 3:
        ParamsUI(in, host);
        break;
      case 4:
      case 5:
        SetParam(in, host);
        break;
      case 6:
        Unhandled(in, host);
        break;
      default:
        Frame(in, host);
        break;
    }
  }
  host.ClearFaults();
  return 0;
}
