// The render driver through our host: progress, the order of checkouts and
// check-ins, the failure table, offsets and the depth fallback.
#include "render/driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "render/plan.h"
#include "tests/support/effect_host.h"

namespace veffect {
namespace {

using testing_support::EffectHostTest;
using testing_support::SolidLayer;

// Fixture for whole-frame tests. A test sets the controls, renders a frame through the host and
// then reads the calls the host recorded, so its expectations are about what the driver asked for,
// in which order and with which progress values.
class DriverTest : public EffectHostTest {
 protected:
  void Samples(int32_t n) { host.SetParamValue(PARAM_SAMPLES, n); }

  // An output of 6 x 100 at the origin; the layer covers it exactly.
  vhost::FrameSpec OutputFrame(vhost::Depth depth = vhost::Depth::k8) {
    vhost::FrameSpec spec = Frame(depth);
    // Untouched() compares against this same byte, so the two values have to change together.
    spec.output_fill = 0x11;
    return spec;
  }
  // Takes the first two recorded arguments of each pass: the progress at which it starts and the
  // frame's total. The name has to match the frame's depth (iterate, iterate16 or iterateFloat),
  // since passes made through another callback are not in the list.
  std::vector<std::pair<int64_t, int64_t>> Progress(const std::string& iterate = "iterate") {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const vhost::CallRecord& r : host.CallsNamed(iterate))
      out.emplace_back(r.args[0], r.args[1]);
    return out;
  }
  // checkout_layer_pixels and checkin_layer_pixels in the order made.
  std::vector<std::string> CheckoutOrder() const {
    std::vector<std::string> out;
    for (const vhost::CallRecord& r : host.Calls()) {
      // A checkout that the host refuses is listed too: LaterCheckoutFailureStopsTheSamples
      // expects the refused "out 1002" at the end of its list.
      if (r.name == "checkout_layer_pixels") out.push_back("out " + std::to_string(r.args[0]));
      if (r.name == "checkin_layer_pixels") out.push_back("in " + std::to_string(r.args[0]));
    }
    return out;
  }
  // One byte that differs from the fill is enough for false. A pass that wrote exactly 0x11
  // everywhere would not be noticed.
  static bool Untouched(const vhost::World& output) {
    for (uint8_t b : output.PackedBytes()) {
      if (b != 0x11) return false;
    }
    return true;
  }

  // The 100 rows give the unit of the progress figures: sample i starts at i x 100 and the total
  // is the sample count x 100.
  SolidLayer layer_{PF_LRect{0, 0, 6, 100}};
};

using Progression = std::vector<std::pair<int64_t, int64_t>>;

// Even a single sample takes two passes, one that sets the sums and one that normalises them into
// the output. The normalise pass repeats the base of the last sample pass, here 0, and adds
// nothing to the total of 100.
TEST_F(DriverTest, OneSampleSetsAndNormalises) {
  Samples(1);
  ASSERT_EQ(host.RenderFrame(OutputFrame(), layer_, nullptr), PF_Err_NONE);
  EXPECT_EQ(Progress(), (Progression{{0, 100}, {0, 100}}));
}

// Four samples make a total of 4 x 100 = 400 with bases 0, 100, 200 and 300; the fifth entry is
// the normalise pass repeating 300. Each sample goes back before the next is taken, hence a
// checkout peak of 1. Of the two handles, the 16 bytes are the pre-render block and the 4800 bytes
// the sums.
TEST_F(DriverTest, FourSamplesStreamOneAtATimeWithProgress) {
  Samples(4);
  vhost::FrameReport report;
  ASSERT_EQ(host.RenderFrame(OutputFrame(), layer_, nullptr, &report), PF_Err_NONE);
  EXPECT_EQ(Progress(), (Progression{{0, 400}, {100, 400}, {200, 400}, {300, 400}, {300, 400}}));
  EXPECT_EQ(CheckoutOrder(),
            (std::vector<std::string>{"out 1000", "in 1000", "out 1001", "in 1001", "out 1002",
                                      "in 1002", "out 1003", "in 1003"}));
  EXPECT_EQ(host.counters().layer_checkouts_peak, 1);
  EXPECT_TRUE(report.left_checked_out.empty());
  EXPECT_TRUE(report.guards_intact);
  // One buffer for the frame, whatever the sample count: 6 x 100 entries of 8 bytes.
  EXPECT_EQ(FirstArgs("host_new_handle"), (std::vector<int64_t>{16, 6 * 100 * 8}));
}

// Sample 1003 gets no pass, so the normalise pass repeats 200, the base of the last sample that
// had one. The total stays at 400 because it follows the planned count, not the samples that
// arrived. Unlike a first sample without pixels, a later one is still checked in.
TEST_F(DriverTest, MissingLastSampleIsCheckedInAndKeepsTheEarlierBase) {
  Samples(4);
  layer_.no_pixels = {1003};
  vhost::FrameReport report;
  ASSERT_EQ(host.RenderFrame(OutputFrame(), layer_, nullptr, &report), PF_Err_NONE);
  EXPECT_EQ(Progress(), (Progression{{0, 400}, {100, 400}, {200, 400}, {200, 400}}));
  EXPECT_TRUE(report.left_checked_out.empty());
}

// With the first sample missing, the second one sets the sums, but it keeps its own base of 100.
// The divisor is still 2, so alpha is 255 / 2 = 127, and 1000 stays on the list of checkouts the
// effect did not give back.
TEST_F(DriverTest, NullFirstSampleIsNotCheckedInAndStillCounts) {
  Samples(2);
  layer_.no_pixels = {1000};
  vhost::World output;
  vhost::FrameReport report;
  ASSERT_EQ(host.RenderFrame(OutputFrame(), layer_, &output, &report), PF_Err_NONE);
  EXPECT_EQ(Progress(), (Progression{{100, 200}, {100, 200}}));
  EXPECT_EQ(report.left_checked_out, std::vector<int32_t>{1000});
  // One opaque sample of two: alpha 127, colour kept.
  const PF_Pixel p = output.at<PF_Pixel>(3, 50);
  EXPECT_EQ((std::vector<int>{p.alpha, p.red, p.green, p.blue}),
            (std::vector<int>{127, 255, 128, 0}));
}

// Bounds of zero width still count as a sample that was handed over, so 1000 has to go back, in
// contrast to a null first sample. Only its pass is left out, and sample 1001 then sets the sums
// at base 100.
TEST_F(DriverTest, EmptyFirstSampleIsCheckedInWithoutASetPass) {
  Samples(2);
  layer_.bounds_for = [](int32_t id, PF_LRect* b) {
    if (id == 1000) *b = PF_LRect{0, 0, 0, 100};
  };
  vhost::FrameReport report;
  ASSERT_EQ(host.RenderFrame(OutputFrame(), layer_, nullptr, &report), PF_Err_NONE);
  EXPECT_EQ(Progress(), (Progression{{100, 200}, {100, 200}}));
  EXPECT_EQ(CheckoutOrder(),
            (std::vector<std::string>{"out 1000", "in 1000", "out 1001", "in 1001"}));
}

// A sample handed over with a world record but no pixel address counts as
// missing: no pass of its own, and it is still checked in. Missing first,
// the second sample sets; missing later, the first alone is normalised.
struct NoAddressCase {
  std::string name;
  int32_t missing_id;
  Progression progress;
};

class NoAddressTest : public DriverTest, public testing::WithParamInterface<NoAddressCase> {};

TEST_P(NoAddressTest, SampleIsSkippedAndCheckedIn) {
  struct NoAddress : SolidLayer {
    using SolidLayer::SolidLayer;
    int32_t missing_id = 0;
    // Borrow() hands out a pointer to this world, so it is a member and outlives the call.
    vhost::World kept;
    vhost::World* Borrow(const vhost::SampleRequest& request) override {
      // Null means that nothing is lent for this request; the other sample then gets its pixels in
      // the usual way, which the colour check below relies on.
      if (request.checkout_id != missing_id) return nullptr;
      kept = vhost::World(6, 100, request.depth);
      // The record keeps its 6 x 100 size and only the address is cleared, so a check of the
      // dimensions alone would not catch it.
      kept.get()->data = nullptr;
      return &kept;
    }
  } layer(PF_LRect{0, 0, 6, 100});
  layer.missing_id = GetParam().missing_id;
  Samples(2);
  vhost::World output;
  vhost::FrameReport report;
  ASSERT_EQ(host.RenderFrame(OutputFrame(), layer, &output, &report), PF_Err_NONE);
  EXPECT_EQ(Progress(), GetParam().progress);
  EXPECT_EQ(CheckoutOrder(),
            (std::vector<std::string>{"out 1000", "in 1000", "out 1001", "in 1001"}));
  // The same pixel is expected whichever sample is missing: one opaque sample divided by the
  // planned count of 2 gives alpha 127, and the colour is not darkened.
  const PF_Pixel p = output.at<PF_Pixel>(2, 40);
  EXPECT_EQ((std::vector<int>{p.alpha, p.red, p.green, p.blue}),
            (std::vector<int>{127, 255, 128, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoAddressTest,
    testing::Values(NoAddressCase{"First", 1000, Progression{{100, 200}, {100, 200}}},
                    NoAddressCase{"Later", 1001, Progression{{0, 200}, {0, 200}}}),
    [](const testing::TestParamInfo<NoAddressCase>& info) { return info.param.name; });

// ---- The failure table --------------------------------------------------------

struct FailureCase {
  std::string name;
  std::string callback;  // the host callback made to fail
  // Counted from 1 among the calls of this callback alone. With three samples, iterate 1 is the
  // set pass, 2 and 3 are the add passes and 4 is the normalise pass.
  int64_t nth;
  PF_Err expected;
  std::vector<int32_t> left_checked_out;  // by the effect, before the host's clean-up
  int new_handles;                        // pre-render's one, plus the buffer if asked
  bool output_written;
};

class DriverFailureTest : public DriverTest, public testing::WithParamInterface<FailureCase> {};

// The injected code 91 must come back unchanged, except where the driver goes on regardless or
// reports its own code. Three samples give the frame a set pass, two add passes and a normalise
// pass to fail in.
TEST_P(DriverFailureTest, EndsWithTheCodeAndGivesEverythingBack) {
  const FailureCase& c = GetParam();
  Samples(3);
  host.InjectFault(vhost::Fault{c.callback, c.nth, 91});
  vhost::World output;
  vhost::FrameReport report;
  EXPECT_EQ(host.RenderFrame(OutputFrame(), layer_, &output, &report), c.expected);
  EXPECT_EQ(report.left_checked_out, c.left_checked_out);
  EXPECT_EQ(CallCount("host_new_handle"), c.new_handles);
  EXPECT_EQ(!Untouched(output), c.output_written);
}

// Sample 1000 stays out when the failure comes before or at its check-in: in the buffer
// allocation, the set pass or the check-in itself. From the add pass on it has already gone back,
// and a later sample is checked in even when its own pass fails. The second host_new_handle is the
// buffer, as the first belongs to pre-render.
INSTANTIATE_TEST_SUITE_P(
    Table, DriverFailureTest,
    testing::Values(
        FailureCase{"SetPass", "iterate", 1, 91, {1000}, 2, false},
        FailureCase{"AddPass", "iterate", 2, 91, {}, 2, false},
        FailureCase{"FinalPass", "iterate", 4, 91, {}, 2, false},
        FailureCase{"FirstCheckin", "checkin_layer_pixels", 1, 91, {1000}, 2, false},
        // Checkouts: 1000 by the entry point, then 1001 and 1002.
        FailureCase{"LaterCheckout", "checkout_layer_pixels", 3, 91, {}, 2, false},
        // A refused later check-in is no failure of the render.
        FailureCase{"LaterCheckin", "checkin_layer_pixels", 2, PF_Err_NONE, {1001}, 2, true},
        FailureCase{
            "BufferAllocation", "host_new_handle", 2, PF_Err_OUT_OF_MEMORY, {1000}, 2, false}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The third checkout is sample 1002. After its refusal neither 1003 is asked for nor a normalise
// pass made, so only the set pass and one add pass are recorded.
TEST_F(DriverTest, LaterCheckoutFailureStopsTheSamples) {
  Samples(4);
  host.InjectFault(vhost::Fault{"checkout_layer_pixels", 3, 92});
  EXPECT_EQ(host.RenderFrame(OutputFrame(), layer_, nullptr), 92);
  EXPECT_EQ(CheckoutOrder(),
            (std::vector<std::string>{"out 1000", "in 1000", "out 1001", "in 1001", "out 1002"}));
  EXPECT_EQ(Progress().size(), 2u);  // samples 0 and 1 accumulated
}

// An output so large that its sums' size wraps 64 bits is out of memory, not
// a small block the passes would overrun. Each size below wraps to at most
// 60 KiB, which the host would gladly hand out.
std::function<void(PF_InData*)> g_in_command;
// Entry point that lets a test run code inside a host command, where the PF_InData is the host's
// own. g_in_command has to be set before a command is sent, because calling an empty std::function
// throws.
PF_Err InCommandEntry(PF_Cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, PF_LayerDef*, void*) {
  g_in_command(in);
  return PF_Err_NONE;
}

// Calls the pass functions directly with a made-up output world, since a real one of this size
// could not be allocated. The refusal must come before any buffer is asked for.
TEST(DriverSizeTest, AccumulationSizeThatWouldWrapIsOutOfMemory) {
  struct Case {
    PF_Err (*passes)(CommandContext&);
    // For the 8-bit row, 1518494220 x 1518506280 = 2305843009213701600 entries of 8 bytes, which
    // is 2^64 + 61184; an unchecked 64-bit product would ask for just 61184 bytes.
    int32_t width, height;  // width x height x entry size = 2^64 + a little
  } cases[] = {{RenderPasses8, 1518494220, 1518506280},
               {RenderPasses16, 1073741824, 1073741824},
               {RenderPassesF, 759247110, 759253140}};
  vhost::Host host(&InCommandEntry, testing_support::StrictHostOptions());
  for (const Case& c : cases) {
    // A count of 1 is valid, so the refusal can only be about the size. Nothing but this count is
    // backed by storage behind the handle.
    int32_t count = 1;
    void* block = &count;
    PF_SmartRenderInput input{};
    input.pre_render_data = &block;
    // The callbacks stay null, so the passes must give up before they check a sample out or in.
    PF_SmartRenderCallbacks cb{};
    PF_SmartRenderExtra extra{&input, &cb};
    // Gives the output a non-null address with only 16 bytes behind it; no pass may reach its
    // pixels.
    uint8_t pixel[16] = {};
    PF_EffectWorld huge{};
    huge.width = c.width;
    huge.height = c.height;
    huge.data = pixel;
    PF_Err result = PF_Err_NONE;
    // The lambda refers to locals of this iteration, so it may only run during the Send() below.
    g_in_command = [&](PF_InData* in) {
      CommandContext context(in, nullptr, nullptr);
      context.output_world = &huge;
      context.extra = &extra;
      result = c.passes(context);
    };
    host.ClearCalls();
    host.Send(PF_Cmd_ABOUT);
    EXPECT_EQ(result, PF_Err_OUT_OF_MEMORY) << c.width << " x " << c.height;
    EXPECT_TRUE(host.CallsNamed("host_new_handle").empty());
  }
  // Drops the last lambda, whose references ended with the loop.
  g_in_command = nullptr;
  EXPECT_EQ(host.counters().suites_outstanding, 0);
}

// The single handle is pre-render's, so the format is checked before the buffer is requested. The
// set pass is never reached, which is why 1000 is still out.
TEST_F(DriverTest, UnknownPixelFormatIsRefusedBeforeAnything) {
  host.ForcePixelFormat(true, PF_PixelFormat_INVALID);
  vhost::FrameReport report;
  EXPECT_EQ(host.RenderFrame(OutputFrame(), layer_, nullptr, &report), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(CallCount("host_new_handle"), 1);
  EXPECT_EQ(report.left_checked_out, std::vector<int32_t>{1000});
  host.ForcePixelFormat(true, 0x12345678);
  EXPECT_EQ(host.RenderFrame(OutputFrame(), layer_, nullptr), PF_Err_BAD_CALLBACK_PARAM);
}

// A null handle is answered as out of memory, unlike a handle whose block is null in the next
// test. The one allocation counted is pre-render's own; the override only changes what the render
// call is given.
TEST_F(DriverTest, NoPreRenderDataAsksForNoMemory) {
  vhost::FrameSpec spec = OutputFrame();
  spec.override_pre_render_data = true;
  spec.pre_render_data = nullptr;
  EXPECT_EQ(host.RenderFrame(spec, layer_, nullptr), PF_Err_OUT_OF_MEMORY);
  EXPECT_EQ(CallCount("host_new_handle"), 1);
}

TEST_F(DriverTest, PreRenderDataWithoutABlockIsRefusedBeforeReadingIt) {
  void* no_block = nullptr;
  vhost::FrameSpec spec = OutputFrame();
  spec.override_pre_render_data = true;
  spec.pre_render_data = &no_block;
  vhost::World output;
  EXPECT_EQ(host.RenderFrame(spec, layer_, &output), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(CallCount("host_new_handle"), 1);
  EXPECT_TRUE(Untouched(output));
}

// A count that planning never writes (a foreign or damaged block) would
// divide by zero or overflow the 8-bit sums.
class ForeignCountTest : public DriverTest, public testing::WithParamInterface<int32_t> {};

// The block has the 16 bytes of the real pre-render data, with the sample count as its first
// value.
TEST_P(ForeignCountTest, IsRefusedBeforeTheBuffer) {
  int32_t block[4] = {GetParam(), 0, 0, 0};
  void* pointer = block;
  vhost::FrameSpec spec = OutputFrame();
  spec.override_pre_render_data = true;
  spec.pre_render_data = &pointer;
  vhost::World output;
  EXPECT_EQ(host.RenderFrame(spec, layer_, &output), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(CallCount("host_new_handle"), 1);
  EXPECT_TRUE(Untouched(output));
}

// 0 and 256 lie directly outside the accepted range of 1 to 255; the negative values show that the
// count is compared as a signed number.
INSTANTIATE_TEST_SUITE_P(Counts, ForeignCountTest, testing::Values(0, -1, 256, INT32_MIN));

// The upper edge of the accepted range. Samples() is not called, so planning has registered only
// the default samples while the block promises 255. Two handles, pre-render's and the buffer, show
// that the count itself got through.
TEST_F(DriverTest, CountOf255FromAForeignBlockIsAccepted) {
  int32_t block[4] = {255, 0, 0, 0};
  void* pointer = block;
  vhost::FrameSpec spec = OutputFrame();
  spec.override_pre_render_data = true;
  spec.pre_render_data = &pointer;
  vhost::FrameReport report;
  // Accepted: the buffer is made, and only the ninth checkout, which
  // planning never registered, is refused by the host.
  EXPECT_EQ(host.RenderFrame(spec, layer_, nullptr, &report), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(CallCount("host_new_handle"), 2);
}

// ---- The float suite ------------------------------------------------------------

TEST_F(DriverTest, FloatSuiteMissingAtTheAddPassChecksTheSampleInAndFreesTheBuffer) {
  Samples(2);
  // Suites of the frame: the handle suite, the world suite, then the float
  // suite once per pass; the fourth is the add pass's.
  host.InjectFault(vhost::Fault{"AcquireSuite", 4, kSPSuiteNotFoundError});
  vhost::FrameReport report;
  vhost::World output;
  EXPECT_EQ(host.RenderFrame(OutputFrame(vhost::Depth::k32), layer_, &output, &report),
            PF_Err_BAD_CALLBACK_PARAM);
  // Sample 1000 went back after the set pass, and 1001 goes back although its add pass could not
  // run.
  EXPECT_TRUE(report.left_checked_out.empty());
  EXPECT_EQ(CallCount("host_dispose_handle"), 2);  // the buffer and the pre-render block
  EXPECT_TRUE(Untouched(output));
}

TEST_F(DriverTest, FloatSuiteMissingAtTheSetPassLeavesTheFirstSample) {
  Samples(2);
  // This fault is tied to the suite and not to one numbered acquisition, so already the set pass
  // fails, before 1000 is checked in.
  host.SetSuiteFault(kPFIterateFloatSuite, kPFIterateFloatSuiteVersion1, vhost::SuiteFault::kNull);
  vhost::FrameReport report;
  EXPECT_EQ(host.RenderFrame(OutputFrame(vhost::Depth::k32), layer_, nullptr, &report),
            PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(report.left_checked_out, std::vector<int32_t>{1000});
}

// Three samples make a set pass, two add passes and a normalise pass, so the suite is acquired 3 +
// 1 = 4 times.
TEST_F(DriverTest, FloatSuiteIsTakenAndGivenBackOncePerPass) {
  Samples(3);
  ASSERT_EQ(host.RenderFrame(OutputFrame(vhost::Depth::k32), layer_, nullptr), PF_Err_NONE);
  int float_suites = 0;
  for (const vhost::CallRecord& r : host.CallsNamed("AcquireSuite")) {
    if (r.text == kPFIterateFloatSuite) ++float_suites;
  }
  EXPECT_EQ(float_suites, 4);
  EXPECT_EQ(Progress("iterateFloat"), (Progression{{0, 300}, {100, 300}, {200, 300}, {200, 300}}));
}

// ---- Pixel format ---------------------------------------------------------------

struct FallbackCase {
  std::string name;
  vhost::Depth depth;
  // The callback that the passes must go through once the depth is chosen.
  std::string iterate;
};

class WorldSuiteFallbackTest : public DriverTest,
                               public testing::WithParamInterface<FallbackCase> {};

// Without the world suite no pixel format can be asked for. One sample makes two passes, and
// finding both under the expected callback shows that they agree on the depth.
TEST_P(WorldSuiteFallbackTest, PicksTheDepthFromTheWorldFlags) {
  host.SetSuiteFault(kPFWorldSuite, kPFWorldSuiteVersion2, vhost::SuiteFault::kMissing);
  Samples(1);
  ASSERT_EQ(host.RenderFrame(OutputFrame(GetParam().depth), layer_, nullptr), PF_Err_NONE);
  EXPECT_EQ(Progress(GetParam().iterate).size(), 2u);
}

// A float frame has no row here: its world flags read as 8 bits, and the 8-bit iterate refuses
// float worlds.
INSTANTIATE_TEST_SUITE_P(Depths, WorldSuiteFallbackTest,
                         testing::Values(FallbackCase{"Deep", vhost::Depth::k16, "iterate16"},
                                         FallbackCase{"Plain", vhost::Depth::k8, "iterate"}),
                         [](const testing::TestParamInfo<FallbackCase>& info) {
                           return info.param.name;
                         });

// Four samples make five passes, and all of them work from the one answer.
TEST_F(DriverTest, PixelFormatIsAskedOncePerFrame) {
  Samples(4);
  ASSERT_EQ(host.RenderFrame(OutputFrame(vhost::Depth::k16), layer_, nullptr), PF_Err_NONE);
  EXPECT_EQ(CallCount("PF_GetPixelFormat"), 1);
}

// ---- Where samples land -----------------------------------------------------------

// Origin 3 to the right and 2 up of the output's: sample pixel (0, 5) lands on
// output pixel (3, 3); the rows above the output are skipped.
TEST_F(DriverTest, SampleOffsetsPlaceAndClipTheSample) {
  Samples(1);
  vhost::FrameSpec spec = OutputFrame();
  spec.output_override = true;
  spec.output_width = 8;
  spec.output_height = 8;
  // The layer starts at (13, 18), so against this origin its offset is 13 - 10 = 3 columns and 18
  // - 20 = -2 rows.
  spec.output_origin_x = 10;
  spec.output_origin_y = 20;
  struct Marked : vhost::LayerSource {
    PF_LRect Bounds(const vhost::SampleRequest&) override { return PF_LRect{13, 18, 19, 28}; }
    bool Render(const vhost::SampleRequest&, vhost::World& into) override {
      // Red carries the sample's column and green its row, so an output pixel tells which sample
      // pixel landed on it.
      testing_support::Fill(into, [](int32_t x, int32_t y, double c[4]) {
        c[0] = 1;
        c[1] = x / 10.0;
        c[2] = y / 10.0;
        c[3] = 0;
      });
      return true;
    }
  } layer;
  vhost::World output;
  vhost::FrameReport report;
  ASSERT_EQ(host.RenderFrame(spec, layer, &output, &report), PF_Err_NONE);
  const PF_Pixel p = output.at<PF_Pixel>(3, 3);
  EXPECT_EQ((std::vector<int>{p.alpha, p.red, p.green, p.blue}),
            (std::vector<int>{255, 0, 128, 0}));  // sample pixel (0, 5)
  // Sample rows 0 and 1 fall above the output; output rows 0..7 show 2..9.
  for (int32_t y = 0; y < 8; ++y) {
    for (int32_t x = 0; x < 8; ++x) {
      const PF_Pixel q = output.at<PF_Pixel>(x, y);
      // There is no right-hand limit: the sample's six columns would reach output column 8, one
      // past the last, and that one is clipped.
      const bool covered = x >= 3;
      EXPECT_EQ(q.alpha, covered ? 255 : 0) << x << "," << y;
      if (covered) {
        // Output row 0 shows sample row 2: 0.2 x 255 = 51.
        EXPECT_EQ(q.green, std::lround((y + 2) / 10.0 * 255)) << x << "," << y;
      }
    }
  }
  EXPECT_TRUE(report.guards_intact);
}

// Sample 1001 does not touch the 6 x 100 output but still counts in the divisor, so alpha halves
// to 127 while the colour remains that of sample 1000.
TEST_F(DriverTest, SampleWhollyOutsideAddsNothing) {
  Samples(2);
  layer_.bounds_for = [](int32_t id, PF_LRect* b) {
    if (id == 1001) *b = PF_LRect{500, 500, 520, 600};
  };
  vhost::FrameSpec spec = OutputFrame();
  spec.output_override = true;
  spec.output_width = 6;
  spec.output_height = 100;
  vhost::World output;
  ASSERT_EQ(host.RenderFrame(spec, layer_, &output), PF_Err_NONE);
  const PF_Pixel p = output.at<PF_Pixel>(5, 99);
  EXPECT_EQ((std::vector<int>{p.alpha, p.red, p.green, p.blue}),
            (std::vector<int>{127, 255, 128, 0}));
}

}  // namespace
}  // namespace veffect
