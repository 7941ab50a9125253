// The call log: every callback recorded in order, faults matched to the nth
// call of one callback or of all, and violations kept until cleared.
#include "host/call_log.h"

#include <gtest/gtest.h>

#include "tests/host/scripted_effect.h"

namespace {

using host_testing::ScriptedEntry;
using vhost::Fault;
using vhost::Host;

// Each test builds a Host around ScriptedEntry and drives it either through InCommand, whose
// lambda calls the host's callbacks by way of PF_InData, or through Send with a scripted entry.
// The callbacks' return values are collected inside the lambda. Counters, suite balance and
// violations are read from the Host once the command has returned.
class CallLogTest : public host_testing::ScriptedHostTest {};

TEST_F(CallLogTest, FaultsHitTheNthCallOfOneCallbackOrOfAll) {
  Host host(&ScriptedEntry);
  // Only the second call is hit, so the passes give true, false, true and the fault does not
  // stick. With the third handle disposed as well, handles_alive ends at 0.
  host.InjectFault(Fault{"host_new_handle", 2, 0});
  std::vector<bool> got;
  InCommand(host, [&](PF_InData* in) {
    for (int i = 0; i < 3; ++i) {
      PF_Handle h = in->utils->host_new_handle(8);
      got.push_back(h != nullptr);
      in->utils->host_dispose_handle(h);
    }
    return PF_Err_NONE;
  });
  EXPECT_EQ(got, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(host.counters().handles_alive, 0);

  // "*" counts failable calls only: dispose and release never fail.
  Host any(&ScriptedEntry);
  // The loop alternates acquire and release. If releases counted, the third call would be the
  // second acquire and 1234 would turn up one place early. It lands on the third acquire instead.
  any.InjectFault(Fault{"*", 3, 1234});
  std::vector<SPErr> results;
  InCommand(any, [&](PF_InData* in) {
    const void* suite = nullptr;
    for (int i = 0; i < 4; ++i) {
      results.push_back(in->pica_basicP->AcquireSuite(kPFHandleSuite, 2, &suite));
      // A failed acquire must not be paired with a release, or the balance would be off. Four
      // attempts with one failure therefore leave 3 acquired and 3 released.
      if (results.back() == kSPNoError) in->pica_basicP->ReleaseSuite(kPFHandleSuite, 2);
    }
    return PF_Err_NONE;
  });
  EXPECT_EQ(results, (std::vector<SPErr>{0, 0, 1234, 0}));
  EXPECT_TRUE(any.SuiteBalance().empty());
  EXPECT_EQ(any.counters().suites_acquired, 3);
  EXPECT_EQ(any.counters().suites_released, 3);
}

TEST_F(CallLogTest, ViolationsAreKeptWithWhereTheyWereSeenUntilCleared) {
  Host host(&ScriptedEntry);
  InCommand(host, [&](PF_InData* in) {
    in->utils->host_dispose_handle(nullptr);
    in->pica_basicP->ReleaseSuite(kPFHandleSuite, 2);
    return PF_Err_NONE;
  });
  // This is a copy, so ClearViolations below cannot change what was checked.
  const std::vector<vhost::Violation> v = host.Violations();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].during, "host_dispose_handle");
  EXPECT_EQ(v[1].during, "ReleaseSuite");
  EXPECT_EQ(host.counters().violations, 2);
  host.ClearViolations();
  EXPECT_TRUE(host.Violations().empty());
  EXPECT_EQ(host.counters().violations, 0);
}

TEST_F(CallLogTest, AnExceptionThroughTheEntryIsAViolation) {
  Host host(&ScriptedEntry);
  // An int is thrown, not a std::exception, so the host has to catch every type to turn it into an
  // error code.
  Script([](PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef**, void*) -> PF_Err { throw 1; });
  EXPECT_EQ(host.Send(PF_Cmd_ABOUT), PF_Err_INTERNAL_STRUCT_DAMAGED);
  EXPECT_EQ(Whats(host), std::vector<std::string>{"an exception escaped the entry function"});
}

}  // namespace
