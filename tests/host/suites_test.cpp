// Suites: faults, unknown suites and the balance; under poisoning a released
// table is unreadable, a release without an acquisition is a violation, and a
// failed acquisition leaves an unreadable pointer behind.
#include "host/suites.h"

#include <gtest/gtest.h>

#include "tests/host/scripted_effect.h"

namespace {

using host_testing::ScriptedEntry;
using vhost::Host;
using vhost::HostOptions;

// Each test builds a Host around the scripted entry, sets options or faults on it, then runs a
// lambda as one command through InCommand. The lambda acquires and releases suites through the
// command's own pica_basicP, as a plug-in would. What the host recorded, such as balance, counters
// and violations, is read after the command has ended. The death tests instead expect the process
// to die inside the command.
class SuitesTest : public host_testing::ScriptedHostTest {};

HostOptions Poisoning() {
  HostOptions o;
  o.poison_suites = true;
  return o;
}

TEST_F(SuitesTest, SuiteFaultsAndUnknownSuites) {
  Host host(&ScriptedEntry);
  // Faults are keyed by suite name and version: kMissing makes the acquisition return an error,
  // while kNull lets it succeed with a null table.
  host.SetSuiteFault(kPFWorldSuite, 2, vhost::SuiteFault::kMissing);
  host.SetSuiteFault(kPFIterateFloatSuite, 1, vhost::SuiteFault::kNull);
  InCommand(host, [&](PF_InData* in) {
    // Starts non-null so that the null check below proves the acquisition wrote the pointer; this
    // value is never dereferenced.
    const void* suite = reinterpret_cast<const void*>(1);
    EXPECT_NE(in->pica_basicP->AcquireSuite(kPFWorldSuite, 2, &suite), kSPNoError);
    EXPECT_EQ(in->pica_basicP->AcquireSuite(kPFIterateFloatSuite, 1, &suite), kSPNoError);
    EXPECT_EQ(suite, nullptr);
    // The fault above names version 2 only, so version 1 fails because the host does not know it.
    EXPECT_NE(in->pica_basicP->AcquireSuite(kPFWorldSuite, 1, &suite), kSPNoError);
    EXPECT_EQ(in->pica_basicP->AcquireSuite(kPFParamUtilsSuite, 2, &suite), kSPNoError);
    EXPECT_NE(suite, nullptr);
    return PF_Err_NONE;
  });
  // The param-utils suite was never released.
  EXPECT_EQ(host.SuiteBalance().size(), 1u);
  // Four acquisitions leave one outstanding: neither the two errors nor the success with a null
  // table counts as held.
  EXPECT_EQ(host.counters().suites_outstanding, 1);
}

TEST_F(SuitesTest, ReleasingWhatIsNotHeldIsAViolation) {
  // The results, messages and balance must be the same with and without poisoning.
  for (const HostOptions& options : {HostOptions(), Poisoning()}) {
    Host host(&ScriptedEntry, options);
    std::vector<SPErr> results;
    InCommand(host, [&](PF_InData* in) {
      const void* suite = nullptr;
      in->pica_basicP->AcquireSuite(kPFHandleSuite, 2, &suite);
      in->pica_basicP->AcquireSuite(kPFHandleSuite, 2, &suite);
      // Two acquisitions and three releases: the first two succeed and the third finds nothing
      // held.
      for (int i = 0; i < 3; ++i) {
        results.push_back(in->pica_basicP->ReleaseSuite(kPFHandleSuite, 2));
      }
      results.push_back(in->pica_basicP->ReleaseSuite(kPFWorldSuite, 2));
      return PF_Err_NONE;
    });
    EXPECT_EQ(results, (std::vector<SPErr>{kSPNoError, kSPNoError, kSPSuiteNotFoundError,
                                           kSPSuiteNotFoundError}));
    EXPECT_EQ(Whats(host),
              (std::vector<std::string>{
                  "ReleaseSuite of \"PF Handle Suite\" 2, which the command does not hold",
                  "ReleaseSuite of \"PF World Suite\" 2, which the command does not hold"}));
    // The refused releases must not push a count below zero, which would leave an entry here.
    EXPECT_TRUE(host.SuiteBalance().empty());
  }
}

// A run lasts from the first acquisition until as many releases have followed; the next
// acquisition starts a new one.
TEST_F(SuitesTest, EachRunOfAcquisitionsGetsATableOfItsOwn) {
  Host host(&ScriptedEntry, Poisoning());
  InCommand(host, [&](PF_InData* in) {
    const void* first = nullptr;
    const void* again = nullptr;
    const void* later = nullptr;
    in->pica_basicP->AcquireSuite(kPFHandleSuite, 2, &first);
    in->pica_basicP->AcquireSuite(kPFHandleSuite, 2, &again);
    EXPECT_EQ(again, first);  // held twice: one table
    in->pica_basicP->ReleaseSuite(kPFHandleSuite, 2);
    in->pica_basicP->ReleaseSuite(kPFHandleSuite, 2);
    in->pica_basicP->AcquireSuite(kPFHandleSuite, 2, &later);
    EXPECT_NE(later, first);
    // The fresh table works like the host's own.
    PF_Handle h = static_cast<const PF_HandleSuite2*>(later)->host_new_handle(4);
    EXPECT_NE(h, nullptr);
    static_cast<const PF_HandleSuite2*>(later)->host_dispose_handle(h);
    in->pica_basicP->ReleaseSuite(kPFHandleSuite, 2);
    return PF_Err_NONE;
  });
  EXPECT_EQ(host.counters().violations, 0);
}

using SuitesDeathTest = SuitesTest;

TEST_F(SuitesDeathTest, AReleasedTableAndAFailedAcquisitionsPointerFault) {
  // The threadsafe style runs the test binary anew for the child, instead of only forking a
  // process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Host host(&ScriptedEntry, Poisoning());
  EXPECT_DEATH(InCommand(host,
                         [&](PF_InData* in) -> PF_Err {
                           const void* suite = nullptr;
                           in->pica_basicP->AcquireSuite(kPFHandleSuite, 2, &suite);
                           in->pica_basicP->ReleaseSuite(kPFHandleSuite, 2);
                           auto table = static_cast<const PF_HandleSuite2*>(suite);
                           return static_cast<PF_Err>(table->host_new_handle(4) != nullptr);
                         }),
               "");
  // The first command ran in the death test's child, so this process's host has made no
  // acquisitions yet.
  host.InjectFault(vhost::Fault{"AcquireSuite", 1, 99});
  EXPECT_DEATH(InCommand(host,
                         [&](PF_InData* in) -> PF_Err {
                           const void* suite = nullptr;
                           in->pica_basicP->AcquireSuite(kPFHandleSuite, 2, &suite);
                           // A null pointer returns normally and so fails the death test;
                           // otherwise a plain null dereference could pass for the unreadable
                           // pointer.
                           if (!suite) return PF_Err_NONE;
                           auto table = static_cast<const PF_HandleSuite2*>(suite);
                           return static_cast<PF_Err>(table->host_new_handle(4) != nullptr);
                         }),
               "");
}

}  // namespace
