/*
 * Sets up the state behind the effect's callbacks and finds the command a callback belongs to.
 * HostState fills a template in_data once; each Command copies it and puts in its own effect_ref,
 * and a CommandScope makes that command current on its thread. Callbacks reach it through
 * CurrentCommand or CommandOf. The ANSI ones here report themselves with Command::Enter first and
 * do no work when it returns a fault.
 */
#include "host/command.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vhost {
namespace {

// One per thread, so threads can serve different commands at once; a thread with no scope open
// sees null.
thread_local Command* tl_command = nullptr;

PF_ProgPtr NextEffectRef() {
  // The shift leaves the low four bits to the constant, so the values run 0x18, 0x28, 0x38 and so
  // on.
  static std::atomic<uintptr_t> serial{1};
  // Never an address the effect could mistake for memory of its own.
  return reinterpret_cast<PF_ProgPtr>((serial.fetch_add(1) << 4) | 0x8);
}

// ---- ANSI callbacks of utils ----

int AnsiSprintf(char* buffer, const char* format, ...) {
  Command* c = CurrentCommand();
  if (c && c->Enter("ansi.sprintf", true, {}, format ? format : "")) return -1;
  if (!buffer || !format) return -1;
  va_list args;
  va_start(args, format);
  const int n = std::vsprintf(buffer, format, args);
  va_end(args);
  return n;
}

char* AnsiStrcpy(char* dest, const char* src) {
  Command* c = CurrentCommand();
  // strcpy has no way to report failure, so an injected fault shows only as an untouched dest.
  if (c && c->Enter("ansi.strcpy", true, {}, src ? src : "")) return dest;
  if (!dest || !src) return dest;
  return std::strcpy(dest, src);
}

}  // namespace

// handles is built from log, so log must stay declared before it in HostState.
HostState::HostState(PF_EntryFunc entry_function, const HostOptions& host_options)
    : entry(entry_function),
      options(host_options),
      random(host_options.seed),
      handles(log, host_options.relocate_handles) {
  in_data.inter = InteractCallbacks();
  in_data.utils = UtilCallbacks();
  in_data.pica_basicP = BasicSuite();
  in_data.time_step = 1000;
  in_data.local_time_step = 1000;
  in_data.time_scale = 24000;
  in_data.total_time = 24000;
  in_data.shutter_angle = 0x8000;
  in_data.shutter_phase = -0x4000;
}

Command::Command(HostState& state, PF_Cmd selector)
    : host(state),
      cmd(selector),
      effect_ref(NextEffectRef()),
      in_data(state.in_data),
      suites(state.options.poison_suites) {
  in_data.effect_ref = effect_ref;
  if (state.suites.pica_null()) in_data.pica_basicP = nullptr;
}

Command::~Command() {
  host.handles.EndCommand(this);
}

// Blocks are moved before the log is asked, so this happens even on a call that a fault then
// fails.
std::optional<Fault> Command::Enter(const char* name, bool failable, std::vector<int64_t> args,
                                    std::string text) {
  host.handles.MoveUnlocked(this);
  return host.log.Enter(name, failable, std::move(args), std::move(text));
}

Command* CurrentCommand() {
  return tl_command;
}

Command* CommandOf(PF_ProgPtr effect_ref, const char* callback) {
  Command* c = tl_command;
  if (!c) return nullptr;
  if (effect_ref != c->effect_ref) {
    c->Violate(std::string(callback) + " with an effect_ref that names no current command",
               callback);
    return nullptr;
  }
  return c;
}

// Scopes nest: the inner one's destructor puts the outer command back, so they must end in reverse
// order, on the thread that opened them.
CommandScope::CommandScope(Command* command) : previous_(tl_command) {
  tl_command = command;
}

CommandScope::~CommandScope() {
  tl_command = previous_;
}

PF_UtilCallbacks* UtilCallbacks() {
  static PF_UtilCallbacks utils{&IterateRoutine<PF_Pixel>,
                                &IterateRoutine<PF_Pixel16>,
                                &HostNewHandle,
                                &HostLockHandle,
                                &HostUnlockHandle,
                                &HostDisposeHandle,
                                &HostGetHandleSize,
                                PF_ANSICallbacks{&AnsiSprintf, &AnsiStrcpy}};
  return &utils;
}

SPBasicSuite* BasicSuite() {
  static SPBasicSuite basic{&AcquireSuite, &ReleaseSuite};
  return &basic;
}

PF_InteractCallbacks InteractCallbacks() {
  return PF_InteractCallbacks{&CheckoutParam, &CheckinParam, &AddParam};
}

}  // namespace vhost
