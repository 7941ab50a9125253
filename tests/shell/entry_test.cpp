// The entry point: dispatch, About, global set-up, the exception guard and
// the smart render's two checkouts.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "render/plan.h"
#include "shell/identity.h"
#include "tests/support/effect_host.h"

namespace veffect {
namespace {

using testing_support::EffectHostTest;

// Adds only the parameter interface, because EffectHostTest already brings the gtest base class;
// TestWithParam would bring it in a second time.
class UnhandledSelectorTest : public EffectHostTest,
                              public testing::WithParamInterface<uint32_t> {};

TEST_P(UnhandledSelectorTest, AnswersZeroAndTouchesNothing) {
  const PF_Cmd cmd = static_cast<PF_Cmd>(GetParam());
  // No record at all: nothing may be read.
  EXPECT_EQ(MainEntry(cmd, nullptr, nullptr, nullptr, nullptr, nullptr), PF_Err_NONE);

  // The marker makes even a handler that merely clears the message visible in the byte comparison
  // below.
  std::memset(host.out_data().return_msg, 'x', 8);
  const PF_OutData before = host.out_data();
  EXPECT_EQ(host.Send(cmd), PF_Err_NONE);
  EXPECT_EQ(std::memcmp(&before, &host.out_data(), sizeof before), 0);
  EXPECT_TRUE(host.Calls().empty());
}

// Between 0 and 26 the list leaves out 0, 1, 4, 13, 14, 23 and 24, as many numbers as
// DispatchReachesEveryHandler has selectors to reach. A selector that gains a handler must leave
// this list, since the test passes null for every record. The large values check that numbers far
// outside the range, with the top bit set too, get the same answer.
INSTANTIATE_TEST_SUITE_P(Dispatch, UnhandledSelectorTest,
                         testing::Values(2u, 3u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 15u, 16u, 17u,
                                         18u, 19u, 20u, 21u, 22u, 25u, 26u, 1000u, 0x7FFFFFFFu,
                                         0x80000000u, 0xFFFFFFFFu));

// Each handled selector reaches its handler, seen by what only that handler
// does.
TEST_F(EffectHostTest, DispatchReachesEveryHandler) {
  std::string about;
  EXPECT_EQ(host.About(&about), PF_Err_NONE);
  EXPECT_EQ(about.rfind("Orvane 1.8.4\r", 0), 0u);

  // Cleared first so that the version found afterwards can only come from this call and not from
  // an earlier set-up.
  host.out_data().my_version = 0;
  EXPECT_EQ(host.Send(PF_Cmd_GLOBAL_SETUP), PF_Err_NONE);
  EXPECT_EQ(host.out_data().my_version, 0x000C8600u);

  host.ClearCalls();
  EXPECT_EQ(host.ParamsSetup(), PF_Err_NONE);
  // Four controls are added by the effect; the input layer at index 0 is the host's own and is not
  // added.
  EXPECT_EQ(CallCount("add_param"), 4);

  // Both selectors end in the same PF_UpdateParamUI call, so the calls are cleared in each round
  // to count them separately.
  for (PF_Cmd cmd : {PF_Cmd_USER_CHANGED_PARAM, PF_Cmd_UPDATE_PARAMS_UI}) {
    host.ClearCalls();
    EXPECT_EQ(host.Send(cmd), PF_Err_NONE);
    EXPECT_EQ(CallCount("PF_UpdateParamUI"), 1) << cmd;
  }

  host.ClearCalls();
  testing_support::SolidLayer layer({0, 0, 4, 4});
  vhost::FrameReport report;
  // One RenderFrame drives both smart render commands. The different callback names tell the
  // halves apart, and the counts must agree because each layer asked for in the pre-render is
  // fetched as pixels in the render.
  EXPECT_EQ(host.RenderFrame(Frame(), layer, nullptr, &report), PF_Err_NONE);
  EXPECT_EQ(CallCount("checkout_layer"), 8);         // pre-render
  EXPECT_EQ(CallCount("checkout_layer_pixels"), 8);  // render
}

// Lines end in a bare carriage return. This head gives two lines, and the notice, an empty line
// and the description make up the five that the next test counts.
const std::string ABOUT_HEAD = "Orvane 1.8.4\rVelltrace, v1.9  (Wintel x64)\r";
const std::string DESCRIPTION_TEXT =
    "Produces motion blur by blending intermediate frames of the layer.";

TEST_F(EffectHostTest, AboutWithEmptyMessageIsFiveLines) {
  std::string text;
  ASSERT_EQ(host.About(&text), PF_Err_NONE);
  EXPECT_EQ(text, ABOUT_HEAD + MAKER_NOTICE + "\r\r" + DESCRIPTION_TEXT);
  const std::string notice = MAKER_NOTICE;
  EXPECT_FALSE(notice.empty());
  // A line break inside the notice would add a line to the text while the comparison above still
  // passed, since both sides use the same constant.
  EXPECT_EQ(notice.find('\r'), std::string::npos);
  EXPECT_EQ(notice.find('\n'), std::string::npos);
}

TEST_F(EffectHostTest, AboutAppendsTheHostsMessageAndCutsAt255) {
  const std::string long_message(200, 'm');
  // return_msg is input and output at once: the host's message is read from the same buffer that
  // the answer overwrites, so the effect must take it before writing.
  std::strcpy(host.out_data().return_msg, long_message.c_str());
  ASSERT_EQ(host.Send(PF_Cmd_ABOUT), PF_Err_NONE);
  const std::string full = ABOUT_HEAD + MAKER_NOTICE + "\r\r" + DESCRIPTION_TEXT + long_message;
  // Makes sure that the cut is really exercised: 43 characters of head, 2 returns, 66 of
  // description and 200 of message are 311 even before the notice.
  ASSERT_GT(full.size(), 255u);
  // 255 characters and the terminator fill the 256 bytes of return_msg exactly.
  EXPECT_EQ(std::string(host.out_data().return_msg), full.substr(0, 255));

  // The second round covers the uncut case. It relies on the notice being at most 139 characters
  // long, as the other parts with "short" take 116.
  std::strcpy(host.out_data().return_msg, "short");
  ASSERT_EQ(host.Send(PF_Cmd_ABOUT), PF_Err_NONE);
  EXPECT_EQ(std::string(host.out_data().return_msg),
            ABOUT_HEAD + MAKER_NOTICE + "\r\r" + DESCRIPTION_TEXT + "short");
}

TEST_F(EffectHostTest, AboutLeavesNoGarbageWhenTheHostsSprintfWritesNothing) {
  std::strcpy(host.out_data().return_msg, "earlier");
  // The first sprintf call answers 0 and writes nothing. The message must then come out empty,
  // showing neither the old text nor the contents of an unfilled buffer.
  host.InjectFault(vhost::Fault{"ansi.sprintf", 1, 0});
  ASSERT_EQ(host.Send(PF_Cmd_ABOUT), PF_Err_NONE);
  EXPECT_EQ(std::string(host.out_data().return_msg), "");
}

// A host's message of 256 characters without a terminator is read only
// within its bytes: the record is placed against an unreadable page.
TEST_F(EffectHostTest, AboutReadsAnUnterminatedMessageOnlyWithinItsBytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* fence = static_cast<char*>(map) + page;
  // Taking all access from the second page turns any read beyond the record into a crash instead
  // of a silent pass.
  ASSERT_EQ(mprotect(fence, page, PROT_NONE), 0);
  // The record ends exactly at the fence. Its address is still aligned, because the fence is
  // page-aligned and a type's size is a multiple of its alignment.
  auto* out = new (fence - sizeof(PF_OutData)) PF_OutData{};
  std::memset(out->return_msg, 'm', sizeof out->return_msg);
  // A copy of the fixture's input record, so that the call has working host callbacks although the
  // output record is our own.
  PF_InData in = host.in_data();
  EXPECT_EQ(MainEntry(PF_Cmd_ABOUT, &in, out, nullptr, nullptr, nullptr), PF_Err_NONE);
  const std::string full =
      ABOUT_HEAD + MAKER_NOTICE + "\r\r" + DESCRIPTION_TEXT + std::string(255, 'm');
  EXPECT_EQ(std::string(out->return_msg), full.substr(0, 255));
  // Releases both pages, the protected one included.
  munmap(map, 2 * page);
}

TEST_F(EffectHostTest, GlobalSetupKeepsTheHostsBitsAndRepeats) {
  // The version is replaced outright while the flags are merged, so the starting values differ in
  // kind: a junk version that must vanish, and flag bits that must survive.
  host.out_data().my_version = 0xDEADBEEF;
  host.out_data().out_flags = 0x00000101;
  host.out_data().out_flags2 = 0x00000004;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(host.GlobalSetup(), PF_Err_NONE);
    EXPECT_EQ(host.out_data().my_version, 0x000C8600u);
    // The bits are combined with OR, giving 0x06080103, and 0x08021404 for the second word. The
    // second round must give the same, which adding the bits would not. The effect's own parts
    // equal the values in the descriptor's records at offsets 218 and 238.
    EXPECT_EQ(host.out_data().out_flags, 0x06080002 | 0x00000101);
    EXPECT_EQ(host.out_data().out_flags2, 0x08021400 | 0x00000004);
  }
}

// ---- The exception guard, with a hand-made host whose UI suite throws ------

struct ThrowingHost {
  static inline int thrown = 0;  // which exception PF_UpdateParamUI throws
  // Compared after the call to see that the suite was given back although an exception cut the
  // work short.
  static inline int acquired = 0;
  static inline int released = 0;

  static PF_Err UpdateParamUI(PF_ProgPtr, int32_t, const PF_ParamDef*) {
    switch (thrown) {
      case 0:
        throw std::bad_alloc();
      case 1:
        // A catch clause matches by type without numeric conversions, so the cast settles that a
        // PF_Err is thrown whatever type the constant itself has.
        throw PF_Err(PF_Err_OUT_OF_MEMORY);
      case 2:
        throw PF_Err(PF_Interrupt_CANCEL);
      case 3:
        throw std::runtime_error("foreign");
      default:
        // A double is neither a PF_Err nor derived from std::exception, so only a catch-all can
        // stop it.
        throw 2.5;
    }
  }
  static SPErr Acquire(const char*, int32_t, const void** suite) {
    // Static, because the caller keeps using the pointer after Acquire has returned. The suite's
    // name and version are ignored, so whatever is asked for gets this one.
    static const PF_ParamUtilsSuite2 utils{&UpdateParamUI};
    *suite = &utils;
    ++acquired;
    return kSPNoError;
  }
  static SPErr Release(const char*, int32_t) {
    ++released;
    return kSPNoError;
  }
};

struct GuardCase {
  int thrown;
  PF_Err expected;
};

class ExceptionGuardTest : public testing::TestWithParam<GuardCase> {};

TEST_P(ExceptionGuardTest, TurnsEveryExceptionIntoACodeAndReleasesSuites) {
  ThrowingHost::thrown = GetParam().thrown;
  // The counters are static and outlive a test, so each case has to start them from zero.
  ThrowingHost::acquired = ThrowingHost::released = 0;
  SPBasicSuite basic{&ThrowingHost::Acquire, &ThrowingHost::Release};
  PF_InData in{};
  in.pica_basicP = &basic;
  in.num_params = PARAM_COUNT;
  PF_OutData out{};
  // Zeroed entries with a full pointer list get the command past its record checks and as far as
  // PF_UpdateParamUI, where the exception starts.
  PF_ParamDef defs[5] = {};
  defs[2].u.bd.value = 0;
  PF_ParamDef* list[5] = {&defs[0], &defs[1], &defs[2], &defs[3], &defs[4]};
  EXPECT_EQ(MainEntry(PF_Cmd_UPDATE_PARAMS_UI, &in, &out, list, nullptr, nullptr),
            GetParam().expected);
  EXPECT_EQ(ThrowingHost::acquired, 1);
  // One release for one acquire, on every exception path; a suite left acquired would stay counted
  // in the host.
  EXPECT_EQ(ThrowingHost::released, 1);
}

// Memory failures give the same code whether they arrive as bad_alloc or as a PF_Err, a thrown
// PF_Err such as the cancel code passes through unchanged, and anything else becomes
// PF_Err_BAD_CALLBACK_PARAM.
INSTANTIATE_TEST_SUITE_P(Guard, ExceptionGuardTest,
                         testing::Values(GuardCase{0, PF_Err_OUT_OF_MEMORY},
                                         GuardCase{1, PF_Err_OUT_OF_MEMORY},
                                         GuardCase{2, PF_Interrupt_CANCEL},
                                         GuardCase{3, PF_Err_BAD_CALLBACK_PARAM},
                                         GuardCase{4, PF_Err_BAD_CALLBACK_PARAM}));

// ---- Null pica_basicP: 516 before any host callback ------------------------

TEST_F(EffectHostTest, NullPicaRefusesTheUiCommandsBeforeAnyCallback) {
  host.SetPicaNull(true);
  EXPECT_EQ(host.UpdateParamsUI(), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(host.UserChangedParam(PARAM_SAMPLES), PF_Err_BAD_CALLBACK_PARAM);
  // The code alone would not show when the refusal came; the empty call list shows that no
  // callback had run by then.
  EXPECT_TRUE(host.Calls().empty());
}

// Answers success after recording the failure, so an effect that wrongly gets here goes on and
// later stray callbacks are reported too.
PF_Err FailCheckoutPixels(PF_ProgPtr, int32_t, PF_EffectWorld**) {
  ADD_FAILURE() << "no callback may run without pica_basicP";
  return PF_Err_NONE;
}
PF_Err FailCheckin(PF_ProgPtr, int32_t) {
  ADD_FAILURE() << "no callback may run without pica_basicP";
  return PF_Err_NONE;
}
PF_Err FailCheckoutOutput(PF_ProgPtr, PF_EffectWorld**) {
  ADD_FAILURE() << "no callback may run without pica_basicP";
  return PF_Err_NONE;
}

TEST(SmartRenderEntry, NullPicaRefusesBeforeAnyCallback) {
  // Zeroed, which leaves pica_basicP null. The extra record below is complete, so the refusal
  // cannot come from a missing input or callback table.
  PF_InData in{};
  PF_OutData out{};
  PF_SmartRenderCallbacks cb{&FailCheckoutPixels, &FailCheckin, &FailCheckoutOutput};
  PF_SmartRenderInput input{};
  PF_SmartRenderExtra extra{&input, &cb};
  EXPECT_EQ(MainEntry(PF_Cmd_SMART_RENDER, &in, &out, nullptr, nullptr, &extra),
            PF_Err_BAD_CALLBACK_PARAM);
}

// ---- The smart render's checkouts -------------------------------------------

TEST_F(EffectHostTest, SmartRenderFailedFirstCheckoutEndsBeforeTheOutput) {
  testing_support::SolidLayer layer({0, 0, 4, 4});
  // A fault names the callback, which call of it fails and the code it answers. 77 was chosen by
  // the test, so seeing it again shows that the host's code is returned unchanged.
  host.InjectFault(vhost::Fault{"checkout_layer_pixels", 1, 77});
  vhost::FrameReport report;
  EXPECT_EQ(host.RenderFrame(Frame(), layer, nullptr, &report), 77);
  EXPECT_EQ(CallCount("checkout_output"), 0);
}

TEST_F(EffectHostTest, SmartRenderFailedOutputCheckoutIsReturned) {
  testing_support::SolidLayer layer({0, 0, 4, 4});
  // Fails one step later than the test above: the first sample's pixels are already checked out,
  // and the handle count shows that no render buffer was allocated after that.
  host.InjectFault(vhost::Fault{"checkout_output", 1, 78});
  EXPECT_EQ(host.RenderFrame(Frame(), layer, nullptr), 78);
  EXPECT_EQ(CallCount("host_new_handle"), 1);  // the pre-render's only
}

// The sizes matter only when null_output is false. The NoWorld case keeps a valid 4 by 4 so that
// the missing world is the sole reason to stop.
struct EmptyOutputCase {
  std::string name;
  bool null_output;
  int32_t width, height;
};

class EmptyOutputTest : public EffectHostTest,
                        public testing::WithParamInterface<EmptyOutputCase> {};

TEST_P(EmptyOutputTest, RendersNothingAndAnswersZero) {
  testing_support::SolidLayer layer({0, 0, 4, 4});
  vhost::FrameSpec spec = Frame();
  spec.null_output = GetParam().null_output;
  // Lets the spec's own width and height replace the size the frame would otherwise give the
  // output.
  spec.output_override = true;
  spec.output_width = GetParam().width;
  spec.output_height = GetParam().height;
  vhost::FrameReport report;
  EXPECT_EQ(host.RenderFrame(spec, layer, nullptr, &report), PF_Err_NONE);
  EXPECT_TRUE(report.output_checked_out);
  // The driver never ran: no format asked, no buffer, nothing checked in.
  EXPECT_EQ(CallCount("PF_GetPixelFormat"), 0);
  EXPECT_EQ(CallCount("host_new_handle"), 1);
  EXPECT_EQ(CallCount("checkin_layer_pixels"), 0);
  // The first sample is checked out before the output is asked for, and the early return does not
  // check it in, so exactly this one id remains.
  EXPECT_EQ(report.left_checked_out, std::vector<int32_t>{FIRST_SAMPLE_CHECKOUT_ID});
}

INSTANTIATE_TEST_SUITE_P(SmartRender, EmptyOutputTest,
                         testing::Values(EmptyOutputCase{"NoWorld", true, 4, 4},
                                         EmptyOutputCase{"ZeroWidth", false, 0, 4},
                                         EmptyOutputCase{"ZeroHeight", false, 4, 0}),
                         [](const testing::TestParamInfo<EmptyOutputCase>& info) {
                           // gtest accepts only letters, digits and, with care, underscores in
                           // these names, and each must be unique within the suite.
                           return info.param.name;
                         });

// ---- Records a hostile host leaves out ---------------------------------------

// Every callback of these records fails the test: a command refused for a
// missing record calls nothing.
int g_trap_calls = 0;
// Each use spells out the result and argument types, which yields a function of exactly the
// callback's signature. The zero result means success for an error code and null for a pointer, so
// a caller that gets through goes on and is counted again.
template <class R, class... A>
R Trap(A...) {
  ++g_trap_calls;
  return R{};
}
// Written by hand because a parameter pack cannot produce a function with C variable arguments.
int TrapSprintf(char*, const char*, ...) {
  ++g_trap_calls;
  return 0;
}

// A full set of records for any selector, every callback a trap.
struct HostileRecords {
  // The body runs after the member initialisers further down, so all records exist when their
  // addresses are taken. The object holds pointers into itself and must not be copied: a copy
  // would still refer to the original's records.
  HostileRecords() {
    utils = PF_UtilCallbacks{&Trap<PF_Err, PF_InData*, int32_t, int32_t, PF_EffectWorld*,
                                   const PF_Rect*, void*, PF_IteratePixel8Func, PF_EffectWorld*>,
                             &Trap<PF_Err, PF_InData*, int32_t, int32_t, PF_EffectWorld*,
                                   const PF_Rect*, void*, PF_IteratePixel16Func, PF_EffectWorld*>,
                             &Trap<PF_Handle, uint64_t>,
                             &Trap<void*, PF_Handle>,
                             &Trap<void, PF_Handle>,
                             &Trap<void, PF_Handle>,
                             &Trap<uint64_t, PF_Handle>,
                             PF_ANSICallbacks{&TrapSprintf, &Trap<char*, char*, const char*>}};
    pica = SPBasicSuite{&Trap<SPErr, const char*, int32_t, const void**>,
                        &Trap<SPErr, const char*, int32_t>};
    in.inter = PF_InteractCallbacks{
        &Trap<PF_Err, PF_ProgPtr, int32_t, int32_t, int32_t, uint32_t, PF_ParamDef*>,
        &Trap<PF_Err, PF_ProgPtr, PF_ParamDef*>,
        &Trap<PF_Err, PF_ProgPtr, int32_t, PF_ParamDefPtr>};
    in.utils = &utils;
    in.pica_basicP = &pica;
    in.num_params = PARAM_COUNT;
    // Every entry is valid at first, so a case that needs a gap has to make it itself.
    for (int i = 0; i < PARAM_COUNT; ++i) list[i] = &defs[i];
    pre_cb =
        PF_PreRenderCallbacks{&Trap<PF_Err, PF_ProgPtr, int32_t, int32_t, const PF_RenderRequest*,
                                    int32_t, int32_t, uint32_t, PF_CheckoutResult*>};
    render_cb = PF_SmartRenderCallbacks{&Trap<PF_Err, PF_ProgPtr, int32_t, PF_EffectWorld**>,
                                        &Trap<PF_Err, PF_ProgPtr, int32_t>,
                                        &Trap<PF_Err, PF_ProgPtr, PF_EffectWorld**>};
    pre = PF_PreRenderExtra{&pre_in, &pre_out, &pre_cb};
    render = PF_SmartRenderExtra{&render_in, &render_cb};
    // Gives the message some content, so that a refused command that clears or rewrites it is
    // noticed.
    std::memset(out.return_msg, 'h', 16);
  }
  PF_UtilCallbacks utils{};
  SPBasicSuite pica{};
  PF_InData in{};
  PF_OutData out{};
  PF_ParamDef defs[PARAM_COUNT] = {};
  PF_ParamDef* list[PARAM_COUNT] = {};
  PF_PreRenderCallbacks pre_cb{};
  PF_SmartRenderCallbacks render_cb{};
  PF_PreRenderInput pre_in{};
  PF_PreRenderOutput pre_out{};
  PF_PreRenderExtra pre{};
  PF_SmartRenderInput render_in{};
  PF_SmartRenderExtra render{};
  // What reaches MainEntry.
  PF_InData* in_data = &in;
  PF_OutData* out_data = &out;
  PF_ParamDef** params = list;
  void* extra = nullptr;
};

struct HostileCase {
  const char* name;
  PF_Cmd cmd;
  // Takes away what the case is about from an otherwise complete set, so the refusal can be traced
  // to that.
  std::function<void(HostileRecords&)> spoil;
};

class HostileRecordsTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileRecordsTest, RefusesWith516AndTouchesNothing) {
  HostileRecords r;
  const PF_Cmd cmd = GetParam().cmd;
  // Has to be set before spoil runs, as NoExtra clears it again. Commands without an extra record
  // get null.
  r.extra = cmd == PF_Cmd_SMART_PRE_RENDER ? static_cast<void*>(&r.pre)
            : cmd == PF_Cmd_SMART_RENDER   ? static_cast<void*>(&r.render)
                                           : nullptr;
  GetParam().spoil(r);
  // The snapshots are taken after spoil, so a difference can only come from MainEntry.
  const PF_OutData out_before = r.out;
  const PF_PreRenderOutput pre_before = r.pre_out;
  g_trap_calls = 0;
  EXPECT_EQ(MainEntry(cmd, r.in_data, r.out_data, r.params, nullptr, r.extra),
            PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(g_trap_calls, 0);
  EXPECT_EQ(std::memcmp(&out_before, &r.out, sizeof r.out), 0);
  EXPECT_EQ(std::memcmp(&pre_before, &r.pre_out, sizeof r.pre_out), 0);
}

void NoExtra(HostileRecords& r) {
  r.extra = nullptr;
}

// In the short-list cases num_params equals the index of a parameter, which puts that parameter
// just outside the list: with a count of n the last valid index is n - 1. The null cases keep the
// full count and empty a single entry, so both the count and the pointer have to be checked.
INSTANTIATE_TEST_SUITE_P(
    Entry, HostileRecordsTest,
    testing::Values(
        HostileCase{"AboutNoInData", PF_Cmd_ABOUT, [](HostileRecords& r) { r.in_data = nullptr; }},
        HostileCase{"AboutNoOutData", PF_Cmd_ABOUT,
                    [](HostileRecords& r) { r.out_data = nullptr; }},
        HostileCase{"AboutNoUtils", PF_Cmd_ABOUT, [](HostileRecords& r) { r.in.utils = nullptr; }},
        HostileCase{"GlobalSetupNoOutData", PF_Cmd_GLOBAL_SETUP,
                    [](HostileRecords& r) { r.out_data = nullptr; }},
        HostileCase{"ParamsSetupNoInData", PF_Cmd_PARAMS_SETUP,
                    [](HostileRecords& r) { r.in_data = nullptr; }},
        HostileCase{"ParamsSetupNoOutData", PF_Cmd_PARAMS_SETUP,
                    [](HostileRecords& r) { r.out_data = nullptr; }},
        HostileCase{"ParamsSetupNoUtils", PF_Cmd_PARAMS_SETUP,
                    [](HostileRecords& r) { r.in.utils = nullptr; }},
        HostileCase{"UpdateUiNoInData", PF_Cmd_UPDATE_PARAMS_UI,
                    [](HostileRecords& r) { r.in_data = nullptr; }},
        HostileCase{"UpdateUiNoParams", PF_Cmd_UPDATE_PARAMS_UI,
                    [](HostileRecords& r) { r.params = nullptr; }},
        // The list {layer, null}: the checkbox lies past its end.
        HostileCase{"UpdateUiLayerAndNull", PF_Cmd_UPDATE_PARAMS_UI,
                    [](HostileRecords& r) {
                      // The entries after index 1 still hold valid pointers, so testing the
                      // checkbox's pointer alone would let this case through; the count has to be
                      // respected.
                      r.in.num_params = 2;
                      r.list[1] = nullptr;
                    }},
        HostileCase{"UserChangedShortList", PF_Cmd_USER_CHANGED_PARAM,
                    [](HostileRecords& r) { r.in.num_params = PARAM_SHUTTER_ANGLE; }},
        HostileCase{"UserChangedNullCheckbox", PF_Cmd_USER_CHANGED_PARAM,
                    [](HostileRecords& r) { r.list[PARAM_OVERRIDE_SHUTTER] = nullptr; }},
        HostileCase{"UpdateUiNullShutterAngle", PF_Cmd_UPDATE_PARAMS_UI,
                    [](HostileRecords& r) { r.list[PARAM_SHUTTER_ANGLE] = nullptr; }},
        HostileCase{"PreRenderNoInData", PF_Cmd_SMART_PRE_RENDER,
                    [](HostileRecords& r) { r.in_data = nullptr; }},
        HostileCase{"PreRenderNoExtra", PF_Cmd_SMART_PRE_RENDER, NoExtra},
        HostileCase{"PreRenderNoInput", PF_Cmd_SMART_PRE_RENDER,
                    [](HostileRecords& r) { r.pre.input = nullptr; }},
        HostileCase{"PreRenderNoOutput", PF_Cmd_SMART_PRE_RENDER,
                    [](HostileRecords& r) { r.pre.output = nullptr; }},
        HostileCase{"PreRenderNoCallbacks", PF_Cmd_SMART_PRE_RENDER,
                    [](HostileRecords& r) { r.pre.cb = nullptr; }},
        HostileCase{"PreRenderShortList", PF_Cmd_SMART_PRE_RENDER,
                    [](HostileRecords& r) { r.in.num_params = PARAM_NATIVE_BLUR; }},
        HostileCase{"RenderNoInData", PF_Cmd_SMART_RENDER,
                    [](HostileRecords& r) { r.in_data = nullptr; }},
        HostileCase{"RenderNoUtils", PF_Cmd_SMART_RENDER,
                    [](HostileRecords& r) { r.in.utils = nullptr; }},
        HostileCase{"RenderNoExtra", PF_Cmd_SMART_RENDER, NoExtra},
        HostileCase{"RenderNoInput", PF_Cmd_SMART_RENDER,
                    [](HostileRecords& r) { r.render.input = nullptr; }},
        HostileCase{"RenderNoCallbacks", PF_Cmd_SMART_RENDER,
                    [](HostileRecords& r) { r.render.cb = nullptr; }}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// The same refusal through our host: the short list a host sends before the
// controls exist.
TEST_F(EffectHostTest, UiCommandsBeforeParamsSetupAreRefused) {
  // A separate host is needed because this one must never have run ParamsSetup, and the fixture's
  // own host may already have its controls.
  vhost::Host fresh(&MainEntry, testing_support::StrictHostOptions());
  EXPECT_EQ(fresh.UpdateParamsUI(), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(fresh.UserChangedParam(PARAM_OVERRIDE_SHUTTER), PF_Err_BAD_CALLBACK_PARAM);
  testing_support::SolidLayer layer({0, 0, 4, 4});
  vhost::FrameReport report;
  EXPECT_EQ(fresh.RenderFrame(Frame(), layer, nullptr, &report), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_TRUE(fresh.Calls().empty());
  // The strict host also keeps its own count of broken rules, and the text of any violation is
  // printed with the failure.
  EXPECT_EQ(fresh.counters().violations, 0) << testing_support::ViolationText(fresh);
}

}  // namespace
}  // namespace veffect
