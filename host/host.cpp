// The public face of our host: set-up, what the effect did, and the commands,
// each sent through Dispatch. The callbacks live beside it by concern:
// call_log (calls, faults, violations), handles, iterate, suites,
// smart_render and parameters; command.h says how they find their command.
#include "host/host.h"

#include <cstring>
#include <new>

#include "host/command.h"
#include "host/rect.h"

namespace vhost {
namespace {

// Sends one selector to the effect as the current command of this thread.
PF_Err Dispatch(Command& command, PF_OutData* out, void* extra) {
  HostState& h = command.host;
  const PF_Cmd cmd = command.cmd;
  // UI commands see the host's own records, which PF_UpdateParamUI changes.
  const bool ui = cmd == PF_Cmd_USER_CHANGED_PARAM || cmd == PF_Cmd_UPDATE_PARAMS_UI;
  const bool smart = cmd == PF_Cmd_SMART_PRE_RENDER || cmd == PF_Cmd_SMART_RENDER;
  // Built anew for each command and alive until the entry function has returned, since the effect
  // is handed pointers into it.
  ParamList list(h.parameters, ui, command.in_data.current_time, h.options.guard_params);
  command.num_params = list.size();
  command.in_data.num_params = list.size();
  // With null_render_params the two smart commands get no parameter array, though num_params still
  // gives the full count.
  PF_ParamDef** params = smart && h.options.null_render_params ? nullptr : list.data();
  // The callbacks take no host argument and find this command through the thread, so it must be
  // current before the entry function runs.
  CommandScope scope(&command);
  try {
    return h.entry(cmd, &command.in_data, out, params, nullptr, extra);
  } catch (...) {
    // An exception crossing the entry function is a fault of the effect.
    h.log.Enter("exception escaped MainEntry", false, {cmd});
    h.log.Violate("an exception escaped the entry function", "MainEntry");
    // Returned as an error rather than thrown on, so that RenderFrame still checks in leftovers
    // and deletes the pre-render data.
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}

}  // namespace

// Turns on the options that make an effect's wrong assumptions show, such as a pointer kept past a
// host call that moved its block. What is not set here keeps its default.
HostOptions HostOptions::Strict(uint64_t seed) {
  HostOptions o;
  o.seed = seed;
  o.relocate_handles = true;
  o.poison_suites = true;
  o.crop_samples = true;
  o.vary_row_padding = true;
  o.shuffle_iterate = true;
  o.null_render_params = true;
  o.checksum_samples = true;
  o.guard_params = true;
  return o;
}

Host::Host(PF_EntryFunc entry, const HostOptions& options)
    : state_(std::make_unique<HostState>(entry, options)) {}

Host::~Host() = default;

const HostOptions& Host::options() const {
  return state_->options;
}
// The random source and the handle table hold state of their own and must be told. Reseeding
// starts the sequence over even when the seed is the same. Blocks made earlier stay in the memory
// they have until they move.
void Host::SetOptions(const HostOptions& options) {
  state_->options = options;
  state_->random.Reseed(options.seed);
  state_->handles.SetRelocating(options.relocate_handles);
}
void Host::SetThreads(int threads) {
  state_->iterate.SetThreads(threads);
}
int Host::threads() const {
  return state_->iterate.threads();
}
void Host::SetProgress(ProgressFn progress) {
  state_->iterate.SetProgress(std::move(progress));
}
// The request stands until ClearAbort; RenderFrame does not reset it.
void Host::RequestAbort() {
  state_->iterate.abort().store(true);
}
void Host::ClearAbort() {
  state_->iterate.abort().store(false);
}
bool Host::abort_requested() const {
  return state_->iterate.abort().load();
}
void Host::SetRecording(bool on) {
  state_->log.SetRecording(on);
}

void Host::InjectFault(const Fault& fault) {
  state_->log.InjectFault(fault);
}
void Host::SetSuiteFault(const std::string& name, int32_t version, SuiteFault fault) {
  state_->suites.SetFault(SuiteKey(name, version), fault);
}
// Faults are held in two places, those of calls in the log and those of suites in the suite table,
// and both are emptied.
void Host::ClearFaults() {
  state_->log.ClearFaults();
  state_->suites.ClearFaults();
}
void Host::SetPicaNull(bool null) {
  state_->suites.SetPicaNull(null);
}
void Host::ForcePixelFormat(bool on, PF_PixelFormat code) {
  state_->suites.ForcePixelFormat(on, code);
}

std::vector<CallRecord> Host::Calls() const {
  return state_->log.Calls();
}
std::vector<CallRecord> Host::CallsNamed(const std::string& name) const {
  return state_->log.CallsNamed(name);
}
void Host::ClearCalls() {
  state_->log.ClearCalls();
}

// The numbers are read one after another under no common lock, so during a render they need not
// belong to one moment. The outstanding suites are worked out from the two copies just taken and
// so agree with them. The count of worlds is asked of the World class, not of this host.
Counters Host::counters() const {
  const HostState& h = *state_;
  Counters c;
  c.calls = h.log.calls_total();
  c.suites_acquired = h.suites.acquired();
  c.suites_released = h.suites.released();
  c.suites_outstanding = c.suites_acquired - c.suites_released;
  c.handles_alive = h.handles.alive();
  c.handles_allocated = h.handles.allocated();
  c.handles_moved = h.handles.moved();
  c.param_checkouts_outstanding = h.parameters.checkouts_outstanding.load();
  c.layer_checkouts_outstanding = h.layers.outstanding.load();
  c.layer_checkouts_peak = h.layers.peak.load();
  c.worlds_alive = World::Alive();
  c.violations = h.log.violation_count();
  return c;
}

std::map<std::pair<std::string, int32_t>, int64_t> Host::SuiteBalance() const {
  return state_->suites.Balance();
}
std::vector<Violation> Host::Violations() const {
  return state_->log.Violations();
}
void Host::ClearViolations() {
  state_->log.ClearViolations();
}

const std::vector<PF_ParamDef>& Host::params() const {
  return state_->parameters.defs;
}
// The host's own list, not a copy. ParamsSetup resizes it, so references to its elements should
// not be kept across that call.
std::vector<PF_ParamDef>& Host::mutable_params() {
  return state_->parameters.defs;
}
// Ends any animation of the parameter and sets a fixed value. An index outside the list is
// ignored, and its animation, if there is one, stays.
void Host::SetParamValue(int32_t index, int32_t value) {
  ParameterStore& p = state_->parameters;
  if (index < 0 || index >= static_cast<int32_t>(p.defs.size())) return;
  p.animations.erase(index);
  SetFirstValueField(p.defs[index], value);
}
// The index is not checked against the list. A second call replaces the first function, and
// ParamsSetup drops them all, so animate after it.
void Host::AnimateParam(int32_t index, std::function<int32_t(int32_t)> value) {
  state_->parameters.animations[index] = std::move(value);
}

// Commands sent through Send write to this one record, so what one leaves is there for the next.
// RenderFrame gives the effect a copy instead.
PF_OutData& Host::out_data() {
  return state_->out_data;
}
PF_InData& Host::in_data() {
  return state_->in_data;
}

PF_Err Host::Send(PF_Cmd cmd, void* extra) {
  Command command(*state_, cmd);
  return Dispatch(command, &state_->out_data, extra);
}

PF_Err Host::About(std::string* text) {
  PF_OutData& out = state_->out_data;
  // Cleared first, so that a message left by an earlier command is not taken for the answer to
  // this one.
  std::memset(out.return_msg, 0, sizeof out.return_msg);
  const PF_Err err = Send(PF_Cmd_ABOUT);
  // The length is bounded because a message may fill the whole array with no terminator. The text
  // is set even when the command fails.
  if (text) *text = std::string(out.return_msg, strnlen(out.return_msg, sizeof out.return_msg));
  return err;
}

PF_Err Host::GlobalSetup() {
  return Send(PF_Cmd_GLOBAL_SETUP);
}

PF_Err Host::ParamsSetup() {
  // Only entry 0 stays, so that a repeated setup does not add its parameters after the old ones.
  // The animations go too, as their indexes belong to the old list.
  state_->parameters.defs.resize(1);
  state_->parameters.animations.clear();
  return Send(PF_Cmd_PARAMS_SETUP);
}

PF_Err Host::UpdateParamsUI() {
  return Send(PF_Cmd_UPDATE_PARAMS_UI);
}

PF_Err Host::UserChangedParam(int32_t index) {
  // Lives on this stack frame, which is long enough: the command is over when Send returns.
  PF_UserChangedParamExtra changed{index};
  return Send(PF_Cmd_USER_CHANGED_PARAM, &changed);
}

namespace {

// A command of the frame; both start from the same input data.
std::unique_ptr<Command> FrameCommand(HostState& h, Frame& frame, PF_Cmd cmd) {
  const FrameSpec& spec = *frame.spec;
  auto c = std::make_unique<Command>(h, cmd);
  PF_InData& in = c->in_data;
  in.current_time = spec.current_time;
  in.time_step = spec.time_step;
  in.local_time_step = spec.time_step;
  in.time_scale = spec.time_scale;
  in.total_time = spec.total_time;
  in.shutter_angle = spec.shutter_angle;
  in.shutter_phase = spec.shutter_phase;
  in.width = Width(spec.request_rect);
  in.height = Height(spec.request_rect);
  // A bare pointer: the frame has to outlive the command, which RenderFrame ensures by declaring
  // it first.
  c->frame = &frame;
  return c;
}

// Fields not set below stay zero. Pre-render and render are given the same request.
PF_RenderRequest RequestOf(const FrameSpec& spec) {
  PF_RenderRequest request{};
  request.rect = spec.request_rect;
  request.field = spec.request_field;
  request.channel_mask = spec.channel_mask;
  request.preserve_rgb_of_zero_alpha = spec.preserve_rgb_of_zero_alpha;
  return request;
}

// The deletion function runs as part of the last command of the frame, so
// that the handles it disposes of find their host.
void DeletePreRenderData(HostState& h, const PF_PreRenderOutput& pre_out, Command& last) {
  // Needs both the function and the data; an effect that left either null has nothing deleted.
  if (pre_out.delete_pre_render_data_func && pre_out.pre_render_data) {
    h.log.Enter("delete_pre_render_data_func", false);
    // Dispatch's scope ended when the entry function returned, so the command is made current
    // again for the callbacks the function may use.
    CommandScope scope(&last);
    pre_out.delete_pre_render_data_func(pre_out.pre_render_data);
  }
}

// The output world the render command is handed: the pre-render's result
// rectangle, or the size and origin the frame asks for instead. False when
// there is no memory for it.
bool MakeOutputWorld(const FrameSpec& spec, const PF_PreRenderOutput& pre_out, Command& render,
                     World* world) {
  try {
    if (spec.output_override) {
      *world = World(spec.output_width, spec.output_height, spec.depth, spec.output_origin_x,
                     spec.output_origin_y, RowPadding(render));
    } else {
      // The world's origin is the rectangle's corner: a result with left -10 and top 5 gives a
      // world whose origin is -10, 5.
      const PF_LRect& r = pre_out.result_rect;
      *world = World(Width(r), Height(r), spec.depth, r.left, r.top, RowPadding(render));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  // 0 means no fill. Another byte makes pixels the effect never wrote stand out.
  if (spec.output_fill) world->FillBytes(spec.output_fill);
  return true;
}

}  // namespace

// Sends pre-render and then render for one frame. Each way out after pre-render calls
// DeletePreRenderData exactly once, with a command that is still alive; a new return must do the
// same. `report` and `output` may be null.
PF_Err Host::RenderFrame(const FrameSpec& spec, LayerSource& layer, World* output,
                         FrameReport* report) {
  HostState& h = *state_;
  FrameReport local_report;
  FrameReport& rep = report ? *report : local_report;
  // Reset, so that a report used for an earlier frame carries nothing over.
  rep = FrameReport{};
  Frame frame;
  frame.spec = &spec;
  frame.layer = &layer;
  frame.report = &rep;

  const PF_RenderRequest request = RequestOf(spec);
  const int16_t bitdepth = static_cast<int16_t>(static_cast<int>(spec.depth));
  PF_PreRenderInput pre_in{request, bitdepth};
  PF_PreRenderOutput pre_out{};
  // The effect finds the frame's starting rectangles here, and they stand if it does not write its
  // own.
  pre_out.max_result_rect = spec.initial_max_result_rect;
  pre_out.result_rect = spec.initial_result_rect;
  PF_PreRenderExtra pre_extra{&pre_in, &pre_out, PreRenderCallbacks()};
  // Both commands share this copy: render sees what pre-render wrote, and the host's own record
  // stays as it was.
  PF_OutData out = h.out_data;
  std::unique_ptr<Command> pre = FrameCommand(h, frame, PF_Cmd_SMART_PRE_RENDER);
  rep.pre_render_result = Dispatch(*pre, &out, &pre_extra);
  rep.pre_output = pre_out;
  // With skip_render a pre-render that went well returns PF_Err_NONE here, and `output` is not
  // touched.
  if (rep.pre_render_result != PF_Err_NONE || spec.skip_render) {
    DeletePreRenderData(h, pre_out, *pre);
    return rep.pre_render_result;
  }
  std::unique_ptr<Command> render = FrameCommand(h, frame, PF_Cmd_SMART_RENDER);
  // What pre-render allocated for the frame moves with the render's calls.
  h.handles.EndCommand(pre.get(), render.get());
  // Only after the hand-over above, which needs the addresses of both commands.
  pre.reset();

  World out_world;
  if (!MakeOutputWorld(spec, pre_out, *render, &out_world)) {
    DeletePreRenderData(h, pre_out, *render);
    rep.render_result = PF_Err_OUT_OF_MEMORY;
    return rep.render_result;
  }
  frame.output = &out_world;
  // The frame may put its own pointer in place of the effect's data. The deletion below still gets
  // what pre-render returned, not the replacement.
  PF_SmartRenderInput render_in{
      request, bitdepth,
      spec.override_pre_render_data ? spec.pre_render_data : pre_out.pre_render_data};
  PF_SmartRenderExtra render_extra{&render_in, SmartRenderCallbacks()};
  // Set before the call, so a render that fails still counts as sent, unlike one that found no
  // memory for its world.
  rep.render_sent = true;
  rep.render_result = Dispatch(*render, &out, &render_extra);
  // Whatever the effect left checked out goes back now.
  CheckInLeftovers(*render);
  // Checked while the world is still here; it may be moved out below.
  if (!out_world.GuardsIntact()) rep.guards_intact = false;
  DeletePreRenderData(h, pre_out, *render);
  // Handed over even when render returned an error, so the caller has to look at the result.
  if (output) *output = std::move(out_world);
  return rep.render_result;
}

}  // namespace vhost
