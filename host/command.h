// What the host's callbacks share: the state of one host (HostState) and of
// one command sent to the effect (Command).
//
// Finding the command: every callback serves the thread's current command,
// CurrentCommand(), which Dispatch sets for exactly the duration of the
// entry call (and of the deletion function it calls for the effect). A
// callback that is handed an effect_ref (or an in_data holding one) also
// checks that it names that command, through CommandOf; anything else is a
// violation and the call is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/call_log.h"
#include "host/handles.h"
#include "host/host.h"
#include "host/iterate.h"
#include "host/parameters.h"
#include "host/random.h"
#include "host/smart_render.h"
#include "host/suites.h"

namespace vhost {

struct HostState {
  HostState(PF_EntryFunc entry_function, const HostOptions& host_options);

  PF_EntryFunc entry;
  HostOptions options;  // changed between commands only
  CallLog log;
  Random random;
  HandleTable handles;
  ParameterStore parameters;
  SuiteState suites;
  IterateEngine iterate;
  LayerCounters layers;
  // The records every command starts from.
  PF_InData in_data{};
  PF_OutData out_data{};
};

struct Command {
  Command(HostState& state, PF_Cmd selector);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Records a call and returns the fault that fails it. Before that, the
  // host moves this command's unlocked handle blocks when it relocates them.
  std::optional<Fault> Enter(const char* name, bool failable, std::vector<int64_t> args = {},
                             std::string text = {});
  void Violate(std::string what, const char* during) { host.log.Violate(std::move(what), during); }

  HostState& host;
  PF_Cmd cmd;
  // What in_data.effect_ref holds: unique over the process's commands, so a
  // reference kept from an earlier command never names a later one.
  PF_ProgPtr effect_ref;
  PF_InData in_data{};
  // The parameters the host handed over, whatever the effect writes into
  // in_data.
  int32_t num_params = 0;
  SuiteTables suites;
  Frame* frame = nullptr;  // frame commands only
};

Command* CurrentCommand();
// The current command when effect_ref names it; otherwise null, after
// recording a violation when there is a current command.
Command* CommandOf(PF_ProgPtr effect_ref, const char* callback);

// Makes `command` the thread's current one and restores the previous one.
class CommandScope {
 public:
  explicit CommandScope(Command* command);
  ~CommandScope();
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;

 private:
  Command* previous_;
};

// The callback tables handed to the effect, the same for every command.
PF_UtilCallbacks* UtilCallbacks();
SPBasicSuite* BasicSuite();
PF_InteractCallbacks InteractCallbacks();

}  // namespace vhost
