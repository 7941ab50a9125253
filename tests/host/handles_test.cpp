// Handles: a relocating host moves every unlocked block at each host call and
// leaves the old address unreadable; a handle that is not a live one of the
// host is refused and recorded, never read.
#include "host/handles.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/host/scripted_effect.h"

namespace {

using host_testing::ScriptedEntry;
using vhost::Host;
using vhost::HostOptions;

class HandlesTest : public host_testing::ScriptedHostTest {};

HostOptions Relocating() {
  HostOptions o;
  o.relocate_handles = true;
  return o;
}

TEST_F(HandlesTest, UnlockedBlocksMoveAtEveryHostCallAndKeepTheirBytes) {
  Host host(&ScriptedEntry, Relocating());
  InCommand(host, [&](PF_InData* in) {
    PF_Handle h = in->utils->host_new_handle(100);
    // All 100 bytes are filled, so the check of byte 99, the last one, shows that a move carries
    // over the whole block and not just its start.
    std::memset(*h, 0x3C, 100);
    void* before = *h;
    in->utils->host_get_handle_size(h);  // any host call
    EXPECT_NE(*h, before);
    EXPECT_EQ(static_cast<uint8_t*>(*h)[99], 0x3C);
    // Locked, it stays through any number of calls.
    void* locked = in->utils->host_lock_handle(h);
    // The lock is compared with the handle as it reads afterwards, not with an address taken
    // earlier, so a move made by the lock call itself would not matter.
    EXPECT_EQ(locked, *h);
    in->utils->host_get_handle_size(h);
    in->utils->host_get_handle_size(h);
    EXPECT_EQ(*h, locked);
    in->utils->host_unlock_handle(h);
    in->utils->host_get_handle_size(h);
    EXPECT_NE(*h, locked);
    in->utils->host_dispose_handle(h);
    return PF_Err_NONE;
  });
  // This is a lower bound. The checks above pin down two moves, one before the lock and one after
  // the unlock; the rest come from the other calls made while the block is unlocked.
  EXPECT_GE(host.counters().handles_moved, 3);
  EXPECT_EQ(host.counters().handles_alive, 0);
  EXPECT_EQ(host.counters().violations, 0);
}

TEST_F(HandlesTest, AnotherCommandsBlocksStayPut) {
  Host host(&ScriptedEntry, Relocating());
  PF_Handle kept = nullptr;
  void* address = nullptr;
  InCommand(host, [&](PF_InData* in) {
    kept = in->utils->host_new_handle(8);
    // Read after the command's last host call, so no later call of this command can put the
    // address out of date before the next command compares it.
    address = *kept;
    return PF_Err_NONE;
  });
  // A block that outlives its command is not moved by the calls of others,
  // which may be rendering on other threads.
  InCommand(host, [&](PF_InData* in) {
    in->utils->host_get_handle_size(kept);
    EXPECT_EQ(*kept, address);
    in->utils->host_dispose_handle(kept);
    return PF_Err_NONE;
  });
}

using HandlesDeathTest = HandlesTest;

TEST_F(HandlesDeathTest, AnAddressKeptAcrossAHostCallFaults) {
  // In this style GoogleTest runs the test program afresh for the child process instead of only
  // forking, which matters when other threads may exist at that point.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Host host(&ScriptedEntry, Relocating());
  EXPECT_DEATH(InCommand(host,
                         [&](PF_InData* in) {
                           PF_Handle h = in->utils->host_new_handle(64);
                           // The volatile access forces a real read of memory below; an ordinary
                           // one could be dropped or served from a value already known.
                           auto* stale = static_cast<volatile uint8_t*>(*h);
                           // This call moves the unlocked block, so from here on stale holds the
                           // address the block has left.
                           in->utils->host_get_handle_size(h);
                           return static_cast<PF_Err>(stale[0]);
                         }),
               "");
}

TEST_F(HandlesTest, HandlesThatAreNotLiveAreRefusedAndRecorded) {
  // This host and its block outlive the whole loop, so the handle stays live on its owner and can
  // only be refused because it belongs to a different host.
  Host other(&ScriptedEntry);
  PF_Handle others = nullptr;
  InCommand(other, [&](PF_InData* in) {
    others = in->utils->host_new_handle(4);
    return PF_Err_NONE;
  });
  // Each case runs with and without relocation, since the refusals must not depend on how the
  // blocks are kept.
  for (const HostOptions& options : {HostOptions(), Relocating()}) {
    Host host(&ScriptedEntry, options);
    struct Case {
      // Serves both as the label of a failed check and as the end of the expected message, so
      // changing its wording changes what the host must record.
      const char* what;
      // Called inside the command, because making a disposed handle needs the host callbacks of
      // that command.
      std::function<PF_Handle(PF_InData*)> make;
    } cases[] = {
        {"a disposed handle",
         [](PF_InData* in) {
           PF_Handle h = in->utils->host_new_handle(16);
           in->utils->host_dispose_handle(h);
           return h;
         }},
        {"a handle the host never made",
         [](PF_InData*) {
           // Being static, the variable is still valid storage after the lambda returns. The
           // handle therefore points at readable memory, and following it would not give it away.
           static void* foreign = nullptr;
           return reinterpret_cast<PF_Handle>(&foreign);
         }},
        {"another host's handle", [&](PF_InData*) { return others; }},
        {"a null handle", [](PF_InData*) { return PF_Handle{}; }},
    };
    for (const Case& c : cases) {
      // The cases share one host, so without this the second case would find eight messages
      // instead of four.
      host.ClearViolations();
      InCommand(host, [&](PF_InData* in) {
        PF_Handle h = c.make(in);
        EXPECT_EQ(in->utils->host_lock_handle(h), nullptr) << c.what;
        in->utils->host_unlock_handle(h);
        EXPECT_EQ(in->utils->host_get_handle_size(h), 0u) << c.what;
        in->utils->host_dispose_handle(h);
        return PF_Err_NONE;
      });
      // The first case makes one block and frees it, then disposes it again; a refused dispose
      // that still counted would leave -1 here.
      EXPECT_EQ(host.counters().handles_alive, 0) << c.what;
      const std::vector<std::string> whats = Whats(host);
      // The four calls record one message each, in call order, so index 0 is the lock and index 3
      // the dispose. The assertion ends the test on a shorter list, before whats[3] could read
      // past its end.
      ASSERT_EQ(whats.size(), 4u) << c.what;
      EXPECT_EQ(whats[0], std::string("host_lock_handle of ") + c.what);
      EXPECT_EQ(whats[3], std::string("host_dispose_handle of ") + c.what);
    }
  }
  // The refused dispose must not have reached the owner: its block is still alive there, and
  // nothing was recorded against it.
  EXPECT_EQ(other.counters().handles_alive, 1);
  EXPECT_EQ(other.counters().violations, 0);
  InCommand(other, [&](PF_InData* in) {
    in->utils->host_dispose_handle(others);
    return PF_Err_NONE;
  });
}

TEST_F(HandlesTest, ASecondDisposeLongAfterTheFirstIsStillRecognised) {
  Host host(&ScriptedEntry, Relocating());
  InCommand(host, [&](PF_InData* in) {
    PF_Handle first = in->utils->host_new_handle(4);
    in->utils->host_dispose_handle(first);
    // A hundred blocks come and go in between, so recognising the first handle cannot depend on it
    // being the most recent one freed.
    for (int i = 0; i < 100; ++i) in->utils->host_dispose_handle(in->utils->host_new_handle(4));
    in->utils->host_dispose_handle(first);
    return PF_Err_NONE;
  });
  // Comparing the whole list also shows that none of the hundred proper disposals was taken for a
  // repeated one.
  EXPECT_EQ(Whats(host), std::vector<std::string>{"host_dispose_handle of a disposed handle"});
}

}  // namespace
