// Our own stand-in for the compositing host: it drives an effect through its
// entry function exactly as the real host does, and lets tests see and bend
// everything that crosses the boundary (calls, faults, counters).
//
// One Host may render several frames at once from several threads; every
// other command is sent from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/world.h"
#include "hostapi/pf_api.h"

namespace vhost {

// What the effect asked for when it checked out a layer in pre-render.
struct SampleRequest {
  int32_t layer_index = 0;
  int32_t checkout_id = 0;
  int32_t what_time = 0;
  int32_t time_step = 0;
  uint32_t time_scale = 0;
  PF_RenderRequest request{};
  Depth depth = Depth::k8;
};

// The layer behind parameter 0. The host asks it for the layer's bounds at
// checkout time and for pixels when the effect checks them out.
class LayerSource {
 public:
  virtual ~LayerSource() = default;
  // The rectangle, in layer coordinates, that the layer covers for this
  // request: the checkout's max_result_rect, and the place and size of the
  // sample world.
  virtual PF_LRect Bounds(const SampleRequest& request) = 0;
  // Fills `into` (transparent black, placed and sized by Bounds) with the
  // layer at the request's time. Returning false hands the effect no pixels.
  virtual bool Render(const SampleRequest& request, World& into) = 0;
  // A world the source keeps itself and the host hands over without copying,
  // to be read only; null lets the host make one and call Render.
  virtual World* Borrow(const SampleRequest&) { return nullptr; }
  // The host is done with a world Borrow lent: it was checked in, or the
  // frame ended.
  virtual void GiveBack(const SampleRequest&, World*) {}
};

// One callback invocation as the effect made it.
struct CallRecord {
  std::string name;
  std::vector<int64_t> args;
  std::string text;
  bool failable = true;
  bool failed = false;
};

// A callback fails at its nth call (1-based). An empty name or "*" counts all
// failable calls. Failing means: the fault's code for calls that return one,
// null for calls that return a pointer, nothing written for ansi calls.
struct Fault {
  std::string callback;
  int64_t nth = 1;
  PF_Err code = PF_Err_BAD_CALLBACK_PARAM;
  // An iterate routine first runs a seeded part of its rows, as a pass that
  // fails or is interrupted half-way does; other calls fail outright.
  bool part_way = false;
};

enum class SuiteFault { kMissing, kNull };

// Something the effect did that a real host may answer by corrupting its own
// memory or crashing: recorded instead, and the call refused where it can be.
struct Violation {
  std::string what;    // e.g. "host_dispose_handle of a disposed handle"
  std::string during;  // the callback or command in which it was seen
};

// How strict the host is beyond what it always checks. The defaults are a
// production host's: the command line and the benchmarks pay nothing for
// them. Tests take Strict(seed), under which the host varies everything the
// effect may not rely on. Every choice it makes is drawn from `seed`, so a
// run repeats exactly when the same seed drives the same commands from one
// thread.
//
// Always on, whatever the options: contract violations are recorded (see
// Violation), parameter lists hold exactly num_params entries, and worlds are
// fenced by guard bytes.
struct HostOptions {
  uint64_t seed = 0;
  // Unlocked handle blocks move to a new address at every host call made
  // during the command that allocated them; the old address becomes
  // unreadable, so a pointer kept across a call faults. Disposed blocks are
  // unreadable too. Locked blocks stay.
  bool relocate_handles = false;
  // Each acquisition hands out a suite table of its own that becomes
  // unreadable once released (or when its command ends unreleased); a failed
  // AcquireSuite writes an unreadable, non-null suite pointer.
  bool poison_suites = false;
  // Sample worlds cover only the checkout's result_rect (the layer's bounds
  // inside the request) with its origin, as the real host hands them over,
  // instead of the layer's whole bounds.
  bool crop_samples = false;
  // Every world of a frame gets a seeded row padding of its own on top of
  // FrameSpec::row_padding.
  bool vary_row_padding = false;
  // Iterate runs row blocks of seeded sizes in a seeded order, some rows
  // right to left, across a seeded number of threads up to threads().
  bool shuffle_iterate = false;
  // The smart pre-render and render receive a null parameter array (output
  // is always null): the effect reads neither there.
  bool null_render_params = false;
  // Sample worlds are checksummed when checked out and compared when checked
  // in: a write to a world lent only to read is a violation.
  bool checksum_samples = false;
  // The parameter array ends right before an unreadable page, so that an
  // index past num_params faults at once instead of reading a neighbour.
  bool guard_params = false;

  // Everything above on.
  static HostOptions Strict(uint64_t seed);
};

struct Counters {
  int64_t calls = 0;
  int64_t suites_acquired = 0;
  int64_t suites_released = 0;
  int64_t suites_outstanding = 0;  // acquired minus released, over all names
  int64_t handles_alive = 0;
  int64_t handles_allocated = 0;
  int64_t handles_moved = 0;  // relocations of unlocked blocks
  int64_t param_checkouts_outstanding = 0;
  int64_t layer_checkouts_outstanding = 0;
  int64_t layer_checkouts_peak = 0;  // most sample worlds held at once in one frame
  int64_t worlds_alive = 0;
  int64_t violations = 0;
};

// Progress of an iterate pass: current = progress_base + rows done.
using ProgressFn = std::function<void(int32_t current, int32_t total)>;

struct FrameSpec {
  int32_t current_time = 0;
  int32_t time_step = 1000;
  uint32_t time_scale = 24000;
  int32_t total_time = 24000;
  PF_Fixed shutter_angle = 0x8000;   // half a frame: 180 degrees
  PF_Fixed shutter_phase = -0x4000;  // a quarter frame early: -90 degrees
  Depth depth = Depth::k8;
  PF_LRect request_rect{0, 0, 0, 0};
  int32_t request_field = PF_Field_FRAME;
  int32_t channel_mask = 0xF;
  PF_Boolean preserve_rgb_of_zero_alpha = 1;
  // What the host puts in the pre-render output before the command.
  PF_LRect initial_max_result_rect{0, 0, 0, 0};
  PF_LRect initial_result_rect{0, 0, 0, 0};
  // The output world follows the result rectangle unless given here.
  bool output_override = false;
  int32_t output_width = 0;
  int32_t output_height = 0;
  int32_t output_origin_x = 0;
  int32_t output_origin_y = 0;
  bool null_output = false;  // checkout_output hands over no world
  int32_t row_padding = 0;   // extra bytes per row of every world of the frame
  // Pixels the output world holds before the render (transparent black by
  // default), so tests can see what the effect leaves alone.
  uint8_t output_fill = 0;
  bool skip_render = false;  // pre-render only
  // Sent as the smart render's pre_render_data instead of the pre-render's.
  bool override_pre_render_data = false;
  void* pre_render_data = nullptr;
};

struct FrameReport {
  PF_Err pre_render_result = 0;
  PF_Err render_result = 0;
  bool render_sent = false;
  PF_PreRenderOutput pre_output{};
  std::vector<SampleRequest> checkouts;
  // Checkout ids the effect had not checked in when the render returned.
  std::vector<int32_t> left_checked_out;
  bool output_checked_out = false;
  bool guards_intact = true;  // no world of the frame was written outside
  // What the layer source threw inside a callback, which the effect was told
  // only as an error code; the first such cause of the frame.
  std::string layer_failure;
};

struct HostState;

class Host {
 public:
  explicit Host(PF_EntryFunc entry, const HostOptions& options = HostOptions());
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- Set-up ----
  const HostOptions& options() const;
  // Between commands only; restarts the seeded choices from options.seed.
  void SetOptions(const HostOptions& options);
  // Iterate threads, the caller included, drawn from vhost::SharedPool(); 0 =
  // as many as the pool has (ThreadBudget()).
  void SetThreads(int threads);
  int threads() const;
  void SetProgress(ProgressFn progress);
  void RequestAbort();  // iterate routines stop at the next row block
  void ClearAbort();
  bool abort_requested() const;
  void SetRecording(bool on);  // call log on by default

  // ---- Faults ----
  void InjectFault(const Fault& fault);
  void SetSuiteFault(const std::string& name, int32_t version, SuiteFault fault);
  void ClearFaults();
  void SetPicaNull(bool null);  // pica_basicP null in the next commands
  // PF_GetPixelFormat writes this code instead of the world's own.
  void ForcePixelFormat(bool on, PF_PixelFormat code = PF_PixelFormat_INVALID);

  // ---- What the effect did ----
  std::vector<CallRecord> Calls() const;
  std::vector<CallRecord> CallsNamed(const std::string& name) const;
  void ClearCalls();
  Counters counters() const;
  // Suites acquired and not yet released, by name and version.
  std::map<std::pair<std::string, int32_t>, int64_t> SuiteBalance() const;
  // Contract violations since the host was made or last cleared.
  std::vector<Violation> Violations() const;
  void ClearViolations();

  // ---- Parameters (valid after ParamsSetup) ----
  // Index 0 is the layer, which the host supplies itself.
  const std::vector<PF_ParamDef>& params() const;
  std::vector<PF_ParamDef>& mutable_params();
  // Sets the first 32-bit field of the control's value union.
  void SetParamValue(int32_t index, int32_t value);
  // A value that changes over time; checkout_param asks it at what_time.
  void AnimateParam(int32_t index, std::function<int32_t(int32_t what_time)> value);

  PF_OutData& out_data();
  PF_InData& in_data();

  // ---- Commands ----
  // Any selector with the host's persistent in/out data and parameter array.
  PF_Err Send(PF_Cmd cmd, void* extra = nullptr);
  // About with return_msg cleared first; the answer in *text.
  PF_Err About(std::string* text);
  PF_Err GlobalSetup();
  PF_Err ParamsSetup();
  PF_Err UpdateParamsUI();
  PF_Err UserChangedParam(int32_t index);
  // Pre-render, then render; carries pre_render_data across, calls the
  // registered deletion function, checks in what the effect left checked out.
  // The output world is returned in *output.
  PF_Err RenderFrame(const FrameSpec& spec, LayerSource& layer, World* output,
                     FrameReport* report = nullptr);

 private:
  std::unique_ptr<HostState> state_;
};

}  // namespace vhost
