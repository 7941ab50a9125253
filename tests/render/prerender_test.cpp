// Pre-render through our host: the control reads, the sample checkouts, the
// rectangles and the pre-render data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "render/plan.h"
#include "tests/support/effect_host.h"

namespace veffect {
namespace {

using testing_support::EffectHostTest;
using testing_support::SolidLayer;

// Runs the effect's pre-render through the host and inspects the recorded calls and the report's
// output. PlanFrame gives a frame that skips the render; a test then sets layer bounds, parameters
// or a fault before calling RenderFrame, since the whole exchange happens inside that call.
// Together the tests fix the sequence the effect follows: read the controls, check out every
// sample while widening the maximum rectangle, write the result rectangle, and only then store the
// sample count in a handle. The fault tests show how much of this is already done when a step
// fails. The last test renders complete frames to confirm that the handles are released.
class PreRenderTest : public EffectHostTest {
 protected:
  // Composition shutter 180 degrees, phase -90, 1001 units a frame.
  static vhost::FrameSpec PlanFrame() {
    vhost::FrameSpec spec = Frame();
    spec.current_time = 5000;
    spec.time_step = 1001;
    spec.time_scale = 30000;
    // Stops the host after the pre-render, so the call counts in these tests are not mixed with
    // calls made by a render.
    spec.skip_render = true;
    return spec;
  }
  SolidLayer layer_{PF_LRect{0, 0, 10, 10}};
};

TEST_F(PreRenderTest, ReadsTheFourControlsInOrderAtTheCurrentTime) {
  vhost::FrameReport report;
  ASSERT_EQ(host.RenderFrame(PlanFrame(), layer_, nullptr, &report), PF_Err_NONE);
  std::vector<std::string> order;
  for (const vhost::CallRecord& r : host.Calls()) {
    if (r.name == "checkout_param") {
      order.push_back("out " + std::to_string(r.args[0]));
      // The index is compared with itself here, so this line checks only time, step and scale; the
      // order list below checks the indices.
      EXPECT_EQ(r.args, (std::vector<int64_t>{r.args[0], 5000, 1001, 30000}));
    } else if (r.name == "checkin_param") {
      order.push_back("in " + std::to_string(r.args[0]));
    }
  }
  // Each control is checked in before the next is checked out, so no two are held at once.
  EXPECT_EQ(order, (std::vector<std::string>{"out 4", "in 4", "out 1", "in 1", "out 2", "in 2",
                                             "out 3", "in 3"}));
}

TEST_F(PreRenderTest, ChecksOutEverySampleAtItsInstantWithTheNativeStep) {
  host.SetParamValue(PARAM_OVERRIDE_SHUTTER, 0);
  host.SetParamValue(PARAM_NATIVE_BLUR, NATIVE_BLUR_ON);
  vhost::FrameSpec spec = PlanFrame();
  // The field and the zero-alpha flag are set to values the effect must replace, the channel mask
  // to one it must pass on unchanged.
  spec.request_field = 2;
  spec.channel_mask = 0x7;
  spec.preserve_rgb_of_zero_alpha = 1;
  vhost::FrameReport report;
  ASSERT_EQ(host.RenderFrame(spec, layer_, nullptr, &report), PF_Err_NONE);
  const std::vector<int32_t> instants{-250, -188, -125, -63, 0, 62, 125, 187};
  // The loop below indexes the checkouts by this list, so a different length has to end the test
  // here.
  ASSERT_EQ(report.checkouts.size(), instants.size());
  for (size_t i = 0; i < instants.size(); ++i) {
    const vhost::SampleRequest& s = report.checkouts[i];
    EXPECT_EQ(s.layer_index, PARAM_INPUT);
    EXPECT_EQ(s.checkout_id, FIRST_SAMPLE_CHECKOUT_ID + static_cast<int32_t>(i));
    EXPECT_EQ(s.what_time, 5000 + instants[i]);
    // This is the step between samples, 1001 / 8 rounded down, and not the frame's own 1001.
    EXPECT_EQ(s.time_step, 125);
    EXPECT_EQ(s.time_scale, 30000u);
    // The request as the host made it, but a whole frame and no kept colour.
    EXPECT_EQ(s.request.field, PF_Field_FRAME);
    EXPECT_EQ(s.request.preserve_rgb_of_zero_alpha, 0);
    EXPECT_EQ(s.request.channel_mask, 0x7);
    // The rectangle is passed on as requested; it is not narrowed to the layer's bounds.
    EXPECT_EQ(std::memcmp(&s.request.rect, &spec.request_rect, sizeof(PF_LRect)), 0);
  }
  ASSERT_NE(report.pre_output.pre_render_data, nullptr);
  EXPECT_NE(report.pre_output.delete_pre_render_data_func, nullptr);
  // Asked for the count and, behind it, the dispose function.
  EXPECT_EQ(FirstArgs("host_new_handle"), std::vector<int64_t>{16});
}

TEST_F(PreRenderTest, SecondCheckoutFailureKeepsTheFirstUnionOnly) {
  // The first sample and the later ones report different bounds, so the maximum rectangle shows
  // which checkouts were merged.
  layer_.bounds_for = [](int32_t id, PF_LRect* b) {
    *b = id == 1000 ? PF_LRect{2, 3, 8, 9} : PF_LRect{-50, -50, 50, 50};
  };
  vhost::FrameSpec spec = PlanFrame();
  // An empty maximum takes the first sample's rectangle whole, which makes the expected value
  // exactly {2, 3, 8, 9}.
  spec.initial_max_result_rect = PF_LRect{0, 0, 0, 0};
  // Recognisable starting values: the result rectangle is written only after all the checkouts
  // succeed, so they must still be there at the end.
  spec.initial_result_rect = PF_LRect{1, 2, 3, 4};
  host.InjectFault(vhost::Fault{"checkout_layer", 2, 55});
  vhost::FrameReport report;
  // The host's own error code comes back unchanged, and the count below shows that no checkout
  // follows the failed one.
  EXPECT_EQ(host.RenderFrame(spec, layer_, nullptr, &report), 55);
  EXPECT_EQ(CallCount("checkout_layer"), 2);
  const PF_LRect& max = report.pre_output.max_result_rect;
  EXPECT_EQ((std::vector<int32_t>{max.left, max.top, max.right, max.bottom}),
            (std::vector<int32_t>{2, 3, 8, 9}));
  const PF_LRect& result = report.pre_output.result_rect;
  EXPECT_EQ((std::vector<int32_t>{result.left, result.top, result.right, result.bottom}),
            (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(report.pre_output.pre_render_data, nullptr);
  // The handle suite is acquired after the checkouts, so a failure among them leaves no suite to
  // release.
  EXPECT_EQ(CallCount("AcquireSuite"), 0);
}

// initial_max is what the host has in the maximum rectangle beforehand, layer is the bounds
// reported for every sample, and max and result are the expected outputs.
struct RectCase {
  std::string name;
  PF_LRect initial_max, layer, request, max, result;
};

// PreRenderTest is already a gtest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PreRenderRectTest : public PreRenderTest, public testing::WithParamInterface<RectCase> {};

TEST_P(PreRenderRectTest, WidensMaxAndClampsResultIntoTheRequest) {
  const RectCase& c = GetParam();
  // Capturing by reference is enough, because the parameter outlives the RenderFrame call that
  // uses the function.
  layer_.bounds_for = [&](int32_t, PF_LRect* b) { *b = c.layer; };
  vhost::FrameSpec spec = PlanFrame();
  spec.initial_max_result_rect = c.initial_max;
  spec.request_rect = c.request;
  vhost::FrameReport report;
  ASSERT_EQ(host.RenderFrame(spec, layer_, nullptr, &report), PF_Err_NONE);
  auto v = [](const PF_LRect& r) { return std::vector<int32_t>{r.left, r.top, r.right, r.bottom}; };
  EXPECT_EQ(v(report.pre_output.max_result_rect), v(c.max));
  EXPECT_EQ(v(report.pre_output.result_rect), v(c.result));
}

// The result is clamped from the widened maximum, not from the layer's bounds alone. In
// HostsRectGrown the host's left edge of -5 survives the union with a layer starting at 0, and the
// wide request leaves it in the result as well.
INSTANTIATE_TEST_SUITE_P(Rects, PreRenderRectTest,
                         testing::Values(RectCase{"Clamped",
                                                  {0, 0, 0, 0},
                                                  {0, 0, 50, 50},
                                                  {10, 10, 100, 100},
                                                  {0, 0, 50, 50},
                                                  {10, 10, 50, 50}},
                                         RectCase{"WhollyRightOfTheRequest",
                                                  {0, 0, 0, 0},
                                                  {200, 20, 300, 80},
                                                  {10, 10, 100, 100},
                                                  {200, 20, 300, 80},
                                                  {100, 20, 100, 80}},
                                         RectCase{"HostsRectGrown",
                                                  {-5, 0, 5, 5},
                                                  {0, 0, 50, 50},
                                                  {-100, -100, 100, 100},
                                                  {-5, 0, 50, 50},
                                                  {-5, 0, 50, 50}},
                                         // Every checkout empty: the last one's rectangle stays.
                                         RectCase{"AllEmpty",
                                                  {0, 0, 0, 0},
                                                  {40, 40, 20, 60},
                                                  {10, 10, 100, 100},
                                                  {40, 40, 20, 60},
                                                  {40, 40, 20, 60}},
                                         RectCase{"EmptyRequestTakenWhole",
                                                  {0, 0, 0, 0},
                                                  {0, 0, 50, 50},
                                                  {30, 40, 30, 10},
                                                  {0, 0, 50, 50},
                                                  {30, 40, 30, 10}}),
                         [](const testing::TestParamInfo<RectCase>& info) {
                           return info.param.name;
                         });

struct HandleFaultCase {
  std::string name;
  std::string callback;
};

class PreRenderHandleFaultTest : public PreRenderTest,
                                 public testing::WithParamInterface<HandleFaultCase> {};

// The injected 0 makes the callback return null. The pre-render still reports success and leaves
// its data pointer null; the error appears only when the render finds no count.
TEST_P(PreRenderHandleFaultTest, StoresNoCountAndTheRenderAnswersOutOfMemory) {
  host.InjectFault(vhost::Fault{GetParam().callback, 1, 0});
  vhost::FrameSpec spec = PlanFrame();
  // The render has to run here, because it is the step that returns the error.
  spec.skip_render = false;
  vhost::FrameReport report;
  EXPECT_EQ(host.RenderFrame(spec, layer_, nullptr, &report), PF_Err_OUT_OF_MEMORY);
  EXPECT_EQ(report.pre_render_result, PF_Err_NONE);
  EXPECT_EQ(report.pre_output.pre_render_data, nullptr);
  // The render asked for no buffer; a handle that could not be locked was
  // given back (the fixture sees no handle alive).
  EXPECT_EQ(CallCount("host_new_handle"), 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, PreRenderHandleFaultTest,
                         testing::Values(HandleFaultCase{"NewHandle", "host_new_handle"},
                                         HandleFaultCase{"LockHandle", "host_lock_handle"}),
                         [](const testing::TestParamInfo<HandleFaultCase>& info) {
                           return info.param.name;
                         });

// Three ways to be without the handle suite: it cannot be acquired, it is acquired as a null
// pointer, or the host offers no suite interface at all.
enum class NoHandleSuite { kMissing, kNull, kNoPica };
std::string NoHandleSuiteName(NoHandleSuite fault) {
  switch (fault) {
    case NoHandleSuite::kMissing:
      return "SuiteMissing";
    case NoHandleSuite::kNull:
      return "SuiteNull";
    case NoHandleSuite::kNoPica:
      // The last case leaves the switch for the final return, so every path through the function
      // returns a name.
      break;
  }
  return "NoPica";
}

class PreRenderNoHandleSuiteTest : public PreRenderTest,
                                   public testing::WithParamInterface<NoHandleSuite> {};

// The count cannot be stored, but only once every sample is registered and
// both rectangles are written.
TEST_P(PreRenderNoHandleSuiteTest, AnswersBadCallbackAfterTheCheckouts) {
  switch (GetParam()) {
    case NoHandleSuite::kMissing:
      host.SetSuiteFault(kPFHandleSuite, kPFHandleSuiteVersion2, vhost::SuiteFault::kMissing);
      break;
    case NoHandleSuite::kNull:
      host.SetSuiteFault(kPFHandleSuite, kPFHandleSuiteVersion2, vhost::SuiteFault::kNull);
      break;
    case NoHandleSuite::kNoPica:
      host.SetPicaNull(true);
      break;
  }
  vhost::FrameReport report;
  // Unlike a failed allocation, which the pre-render lets pass, a missing suite makes it return an
  // error itself.
  EXPECT_EQ(host.RenderFrame(PlanFrame(), layer_, nullptr, &report), PF_Err_BAD_CALLBACK_PARAM);
  // All 8 samples of the default setting are registered before the suite is needed.
  EXPECT_EQ(CallCount("checkout_layer"), 8);
  EXPECT_EQ(report.pre_output.result_rect.right, 10);
  EXPECT_EQ(report.pre_output.max_result_rect.right, 10);
  EXPECT_EQ(report.pre_output.pre_render_data, nullptr);
  // With no suite to call through, an allocation must not even be tried.
  EXPECT_EQ(CallCount("host_new_handle"), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, PreRenderNoHandleSuiteTest,
                         testing::Values(NoHandleSuite::kMissing, NoHandleSuite::kNull,
                                         NoHandleSuite::kNoPica),
                         [](const testing::TestParamInfo<NoHandleSuite>& info) {
                           return NoHandleSuiteName(info.param);
                         });

// The handle carries what its deletion needs; the host calls the function
// after every render, so a long run leaves nothing behind.
TEST_F(EffectHostTest, ThousandFramesLeaveNoHandleAlive) {
  SolidLayer layer({0, 0, 4, 3});
  // Two samples keep a thousand full renders short; the number of handles does not depend on the
  // sample count.
  host.SetParamValue(PARAM_SAMPLES, 2);
  // With recording on, the call list would keep growing through the whole run; the counters read
  // below do not need it.
  host.SetRecording(false);
  for (int32_t frame = 0; frame < 1000; ++frame) {
    // The plain frame is used instead of PlanFrame because the render must run: it allocates the
    // second handle of each frame.
    vhost::FrameSpec spec = Frame();
    spec.current_time = frame * 1000;
    // Stops at the first frame that fails, since the totals below hold only if all 1000 frames
    // were rendered.
    ASSERT_EQ(host.RenderFrame(spec, layer, nullptr), PF_Err_NONE) << frame;
  }
  const vhost::Counters c = host.counters();
  // A zero here says something only together with the next check, which shows that handles were
  // really allocated.
  EXPECT_EQ(c.handles_alive, 0);
  EXPECT_EQ(c.handles_allocated, 2000);  // one pre-render block and one buffer a frame
}

}  // namespace
}  // namespace veffect
