// The smart-render side of a frame: the checkouts pre-render registers, the
// sample worlds render checks out and in, and the output world.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>

#include "host/host.h"
#include "host/world.h"
#include "hostapi/pf_api.h"

namespace vhost {

struct Command;

// Sample worlds held, over all frames of a host.
struct LayerCounters {
  std::atomic<int64_t> outstanding{0};
  std::atomic<int64_t> peak{0};  // most held at once by one frame
};

// One frame, shared by its pre-render and render commands.
struct Frame {
  const FrameSpec* spec = nullptr;
  LayerSource* layer = nullptr;
  FrameReport* report = nullptr;
  World* output = nullptr;
  struct Registered {
    SampleRequest request;
    PF_LRect result_rect{};
  };
  std::map<int32_t, Registered> registered;
  struct Held {
    World own;
    World* world = nullptr;  // own, borrowed, or null for no pixels
    uint64_t checksum = 0;
  };
  std::map<int32_t, Held> held;
  std::set<int32_t> checked_in;
};

// The row padding of the next world of the command's frame.
int32_t RowPadding(Command& command);
// Checks in whatever the effect left checked out, into report->left_checked_out.
void CheckInLeftovers(Command& command);

PF_PreRenderCallbacks* PreRenderCallbacks();
PF_SmartRenderCallbacks* SmartRenderCallbacks();

}  // namespace vhost
