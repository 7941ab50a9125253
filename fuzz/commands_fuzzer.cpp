// Drives MainEntry through our host with a script of commands that the fuzzer
// writes: selectors, control values, the composition's times and shutter,
// rectangles, world sizes, origins and row strides, pixel data, the host's
// return_msg and faults in the host's callbacks. After every command the
// effect must have given back everything it took and written nothing outside
// the worlds it was handed; any breach aborts, which libFuzzer keeps as a
// crash.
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
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/host.h"
#include "host/world.h"
#include "shell/main_entry.h"

namespace {

using fuzzing::FuzzInput;

[[noreturn]] void Finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\n==== finding: %s %s\n", what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}
#define REQUIRE(cond, detail)              \
  do {                                     \
    if (!(cond)) Finding(#cond, (detail)); \
  } while (0)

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

vhost::Host& TheHost() {
  // One host for the process: making one starts its thread pool, which would
  // dominate the cost of a run.
  static vhost::Host* host = [] {
    auto* h = new vhost::Host(&MainEntry);
    h->SetThreads(1);
    return h;
  }();
  return *host;
}

// The codes of the faults injected for the current command: the results it
// may pass on besides 0, 4 and 516.
std::set<PF_Err> g_injected_codes;

// Faults for the next command.
void ReadFaults(FuzzInput& in, vhost::Host& host) {
  host.ClearFaults();
  g_injected_codes.clear();
  const uint8_t plan = in.U8();
  const int count = plan % 4 == 3 ? 1 + (plan >> 6) : 0;
  static constexpr PF_Err CODES[] = {PF_Err_OUT_OF_MEMORY, PF_Err_BAD_CALLBACK_PARAM,
                                     PF_Interrupt_CANCEL, PF_Err_INTERNAL_STRUCT_DAMAGED, 7};
  for (int i = 0; i < count; ++i) {
    vhost::Fault f;
    f.callback = FAILABLE[in.U8() % (sizeof FAILABLE / sizeof FAILABLE[0])];
    f.nth = in.Range(1, 48);
    const uint8_t c = in.U8();
    f.code = c < 200 ? CODES[c % 5] : in.I32();
    if (f.code == 0) f.code = 1;
    g_injected_codes.insert(f.code);
    host.InjectFault(f);
  }
  const uint8_t suite = in.U8();
  if (suite >= 240) {
    const SuiteId& s = SUITES[suite % 4];
    host.SetSuiteFault(s.name, s.version,
                       suite & 4 ? vhost::SuiteFault::kNull : vhost::SuiteFault::kMissing);
  }
  const uint8_t other = in.U8();
  if (other >= 250) host.SetPicaNull(true);
  if (other >= 236 && other < 250) {
    // A host that names another depth than the world's own would hand the
    // effect a world of the wrong size: only unknown codes are its faults.
    PF_PixelFormat code = other < 245 ? PF_PixelFormat_INVALID : in.U32();
    for (PF_PixelFormat valid : FORMATS) {
      if (code == valid) code = PF_PixelFormat_INVALID;
    }
    host.ForcePixelFormat(true, code);
  }
}

bool FaultFired(const vhost::Host& host) {
  for (const vhost::CallRecord& r : host.Calls()) {
    if (r.failed) return true;
  }
  return false;
}

// What a command may return: 0, out of memory, a bad callback, or the code of
// a fault that fired.
void CheckResult(const vhost::Host& host, PF_Err result, const char* command) {
  if (result == PF_Err_NONE || result == PF_Err_OUT_OF_MEMORY ||
      result == PF_Err_BAD_CALLBACK_PARAM) {
    return;
  }
  if (g_injected_codes.count(result) && FaultFired(host)) return;
  Finding("unexpected result", std::string(command) + " returned " + std::to_string(result));
}

// Every command ends with its suites released, no handle alive, every
// parameter checkout paired with a check-in and no layer held.
void CheckBalanced(const vhost::Host& host, const char* command) {
  const vhost::Counters c = host.counters();
  REQUIRE(c.suites_outstanding == 0, command);
  REQUIRE(host.SuiteBalance().empty(), command);
  REQUIRE(c.handles_alive == 0, command);
  REQUIRE(c.layer_checkouts_outstanding == 0, command);
  int64_t out = 0, in = 0;
  for (const vhost::CallRecord& r : host.Calls()) {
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
};

float Special(uint8_t b) {
  static const float VALUES[] = {0.0f,      -0.0f, 1.0f,    0.5f,        NAN,      INFINITY,
                                 -INFINITY, -1.0f, FLT_MAX, FLT_MIN / 4, -FLT_MAX, 2.0f,
                                 1e-30f,    0.25f, 3.0e38f, -0.5f};
  return VALUES[b % 16];
}

// The sample worlds are the layer's own, handed over without copying, so
// that after the frame they can be checked: pixels unchanged, guards intact.
class FuzzLayer : public vhost::LayerSource {
 public:
  FuzzLayer(std::vector<SampleShape> shapes, int32_t row_padding)
      : shapes_(std::move(shapes)), row_padding_(row_padding) {}

  PF_LRect Bounds(const vhost::SampleRequest& request) override { return Shape(request).bounds; }
  bool Render(const vhost::SampleRequest&, vhost::World&) override { return false; }
  vhost::World* Borrow(const vhost::SampleRequest& request) override {
    const SampleShape& s = Shape(request);
    if (!s.pixels) return nullptr;
    auto& made = worlds_[request.checkout_id];
    if (made.world.empty()) {
      made.world =
          vhost::World(s.width, s.height, request.depth, s.origin_x, s.origin_y, row_padding_);
      Fill(made.world, s);
      made.packed = made.world.PackedBytes();
    }
    return &made.world;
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
  const SampleShape& Shape(const vhost::SampleRequest& request) const {
    const uint32_t i = static_cast<uint32_t>(request.checkout_id - 1000);
    return shapes_[i % shapes_.size()];
  }
  static void Fill(vhost::World& world, const SampleShape& s) {
    if (s.blob.empty() || world.width() <= 0) return;
    size_t k = 0;
    for (int32_t y = 0; y < world.height(); ++y) {
      uint8_t* row = world.row_bytes(y);
      const size_t bytes = static_cast<size_t>(world.width()) * vhost::PixelBytes(world.depth());
      if (s.float_specials && world.depth() == vhost::Depth::k32) {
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
};

PF_LRect ReadRect(FuzzInput& in, bool small) {
  if (small) {
    return PF_LRect{in.Range(-48, 48), in.Range(-48, 48), in.Range(-48, 48), in.Range(-48, 48)};
  }
  return PF_LRect{in.Value(), in.Value(), in.Value(), in.Value()};
}

// ---- Commands ------------------------------------------------------------------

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
  const bool sprintf_failed = FaultFired(host);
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
  CheckResult(host, host.ParamsSetup(), "ParamsSetup");
  CheckBalanced(host, "ParamsSetup");
}

void ParamsUI(FuzzInput& in, vhost::Host& host) {
  const bool changed = in.Bit();
  const int32_t index = in.Value();
  ReadFaults(in, host);
  host.ClearCalls();
  const PF_Err err = changed ? host.UserChangedParam(index) : host.UpdateParamsUI();
  CheckResult(host, err, "UpdateShutterAngleUI");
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

void Frame(FuzzInput& in, vhost::Host& host) {
  vhost::FrameSpec spec;
  spec.current_time = in.Value();
  spec.time_step = in.Value();
  spec.time_scale = static_cast<uint32_t>(in.Value());
  spec.shutter_angle = in.Value();
  spec.shutter_phase = in.Value();
  static constexpr vhost::Depth DEPTHS[] = {vhost::Depth::k8, vhost::Depth::k16, vhost::Depth::k32};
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
  spec.override_pre_render_data = output == 0xFF;
  if (spec.output_override) {
    spec.output_width = in.Range(-2, 40);
    spec.output_height = in.Range(-2, 40);
    spec.output_origin_x = in.Bit() ? in.Range(-48, 48) : in.Value();
    spec.output_origin_y = in.Bit() ? in.Range(-48, 48) : in.Value();
  }
  // Whole channels, as a real host pads its rows.
  spec.row_padding = 4 * in.Range(0, 10);
  spec.output_fill = in.U8();

  std::vector<SampleShape> shapes(1 + in.U8() % 4);
  for (SampleShape& s : shapes) {
    const bool small_bounds = in.Bit();
    const uint8_t kind = in.U8();
    s.pixels = kind % 8 != 0;
    // Without pixels the host makes a blank world of the reported bounds,
    // which must stay small enough to allocate.
    s.bounds = ReadRect(in, small_bounds || !s.pixels);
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
  ReadFaults(in, host);
  host.ClearCalls();

  const int64_t worlds_before = vhost::World::Alive();
  vhost::FrameReport report;
  {
    FuzzLayer layer(shapes, spec.row_padding);
    vhost::World out_world;
    const PF_Err err = host.RenderFrame(spec, layer, &out_world, &report);
    CheckResult(host, report.pre_render_result, "SmartPreRender");
    if (report.render_sent) CheckResult(host, report.render_result, "SmartRender");
    CheckBalanced(host, "frame");
    REQUIRE(report.guards_intact, "a world of the frame was written outside its pixels");
    REQUIRE(out_world.GuardsIntact(), "the output world was written outside its pixels");
    layer.CheckUntouched();
    // Every way a render fails comes before the final pass writes a pixel.
    if (report.render_sent && report.render_result != PF_Err_NONE && out_world.width() > 0) {
      for (uint8_t b : out_world.PackedBytes()) {
        REQUIRE(b == spec.output_fill, "a failed render wrote its output");
      }
    }
    (void)err;

    // Later samples go back on every path; only a check-in that the host
    // failed may leave one behind.
    std::set<int32_t> failed_checkins;
    for (const vhost::CallRecord& r : host.Calls()) {
      if (r.name == "checkin_layer_pixels" && r.failed && !r.args.empty()) {
        failed_checkins.insert(static_cast<int32_t>(r.args[0]));
      }
    }
    for (int32_t id : report.left_checked_out) {
      if (id == 1000) continue;
      REQUIRE(failed_checkins.count(id), "sample " + std::to_string(id) + " left checked out");
    }
    // Besides the first sample, which the driver may keep on its failure
    // paths, and samples whose check-in the host failed, never more than
    // one sample at a time.
    std::set<int32_t> held;
    for (const vhost::CallRecord& r : host.Calls()) {
      if (r.args.empty() || r.failed) continue;
      const auto id = static_cast<int32_t>(r.args[0]);
      if (r.name == "checkout_layer_pixels") {
        held.insert(id);
        size_t streaming = 0;
        for (int32_t h : held) streaming += h != 1000 && !failed_checkins.count(h);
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
  REQUIRE(vhost::World::Alive() == worlds_before, "a world outlived its frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vhost::Host& host = TheHost();
  FuzzInput in(data, size);
  host.ClearFaults();
  host.ClearCalls();
  host.out_data() = PF_OutData{};
  // A fresh effect instance, as the host would start one.
  REQUIRE(host.GlobalSetup() == PF_Err_NONE, "GlobalSetup");
  REQUIRE(host.ParamsSetup() == PF_Err_NONE, "ParamsSetup");
  for (int command = 0; command < 12 && !in.empty(); ++command) {
    switch (in.U8() % 10) {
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
