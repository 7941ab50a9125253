// The planning arithmetic as a pure function, and the rectangle rules.
#include "render/plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace veffect {
namespace {

// Checks the planning functions with plain numbers, without a host. Each plan row holds the inputs
// of PlanSamples beside the expected count, span, time step and instants; the test rebuilds the
// instants from the plan's phase and SampleOffset, so both functions are covered together.
// Separate tests pin down the conversion to integers and the rounding of the degree factor, on
// which the counts depend. The rectangle tables share one row type, but UnionRect changes its
// first argument in place while ClampRect returns a new rectangle.
struct PlanCase {
  std::string name;
  int32_t time_step;
  double comp_shutter;  // fractions of a frame
  double comp_phase;
  int32_t samples;
  bool override_shutter;
  double degrees;
  int32_t native_blur;
  // Expected:
  int32_t sample_count;
  int32_t span_units;
  int32_t sample_time_step;
  std::vector<int32_t> instants;  // relative to current_time; empty: 0 .. count-1 from phase
};

// Consecutive integers starting at from; a count of zero or less gives an empty list.
std::vector<int32_t> Range(int32_t from, int32_t count) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < count; ++i) out.push_back(from + i);
  return out;
}

class PlanTest : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, PlansCountInstantsAndTimeStep) {
  const PlanCase& c = GetParam();
  const SamplePlan plan = PlanSamples(c.time_step, c.comp_shutter, c.comp_phase, c.samples,
                                      c.override_shutter, c.degrees, c.native_blur);
  EXPECT_EQ(plan.sample_count, c.sample_count);
  EXPECT_EQ(plan.span_units, c.span_units);
  EXPECT_EQ(plan.sample_time_step, c.sample_time_step);
  std::vector<int32_t> instants;
  for (int32_t i = 0; i < plan.sample_count; ++i) {
    // The offset is already an integer when the phase is added. With phase -250 and span 500 over
    // 8 samples, sample 1 lies at -250 + 62 = -188; truncating -187.5 at the end would give -187.
    instants.push_back(plan.phase_offset + SampleOffset(plan, i));
  }
  EXPECT_EQ(instants, c.instants);
}

const std::vector<int32_t> COMP_INSTANTS{-250, -188, -125, -63, 0, 62, 125, 187};
// The same offsets as above but from 0: with the override on, the composition's phase is not
// applied.
const std::vector<int32_t> OVERRIDE_INSTANTS{0, 62, 125, 187, 250, 312, 375, 437};

// The count is the requested number, limited by the span in whole units and by 255, and is at
// least 1 even for a zero or negative span. With native blur on, the time step is the unrounded
// span over the composition fraction and the count, rounded down: 500.5 / 0.5 / 8 = 125.125 gives
// 125, and with the fraction replaced by 1.0, 62.56 gives 62.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, PlanTest,
    testing::Values(
        PlanCase{"CompositionShutterNativeOn", 1001, 0.5, -0.25, 8, false, 0, NATIVE_BLUR_ON, 8,
                 500, 125, COMP_INSTANTS},
        // The time step still divides by the composition's own fraction.
        PlanCase{"OverrideNativeOn", 1001, 0.5, -0.25, 8, true, 180, NATIVE_BLUR_ON, 8, 500, 125,
                 OVERRIDE_INSTANTS},
        PlanCase{"OverrideNativeOff", 1001, 0.5, -0.25, 8, true, 180, NATIVE_BLUR_OFF, 8, 500, 0,
                 OVERRIDE_INSTANTS},
        PlanCase{"NativeChoiceOtherThanOneIsOff", 1001, 0.5, -0.25, 8, true, 180, 0, 8, 500, 0,
                 OVERRIDE_INSTANTS},
        // 13 x (double nearest 1/360) x 360 is just above 13; 13 / 360 would be below.
        PlanCase{"ProductWithNearestOneOver360", 360, 0.5, 0, 64, true, 13, NATIVE_BLUR_OFF, 13, 13,
                 0, Range(0, 13)},
        PlanCase{"FewerUnitsThanSamples", 100, 0.5, 0, 255, true, 360, NATIVE_BLUR_OFF, 100, 100, 0,
                 Range(0, 100)},
        PlanCase{"CapAt255", 1000, 0.5, 0, 300, true, 360, NATIVE_BLUR_OFF, 255, 1000, 0,
                 [] {
                   std::vector<int32_t> v;
                   // Multiplying before the integer division keeps the spacing even: the offsets
                   // run 0, 3, 7 and so on up to 254000 / 255 = 996.
                   for (int32_t i = 0; i < 255; ++i) v.push_back(i * 1000 / 255);
                   return v;
                 }()},
        PlanCase{"OneSample", 1001, 0.5, -0.25, 1, false, 0, NATIVE_BLUR_OFF, 1, 500, 0, {-250}},
        PlanCase{"SamplesBelowOneGiveOne",
                 1000,
                 0.5,
                 0,
                 -3,
                 true,
                 360,
                 NATIVE_BLUR_OFF,
                 1,
                 1000,
                 0,
                 {0}},
        PlanCase{"ZeroOverrideAngle", 1001, 0.5, -0.25, 8, true, 0, NATIVE_BLUR_ON, 1, 0, 0, {0}},
        PlanCase{
            "ZeroCompositionAngle", 1001, 0, -0.25, 8, false, 180, NATIVE_BLUR_ON, 1, 0, 0, {-250}},
        // A composition fraction of exactly 0 divides by 1.0 instead.
        PlanCase{"CompositionFractionZeroDividesByOne", 1001, 0, -0.25, 8, true, 180,
                 NATIVE_BLUR_ON, 8, 500, 62, OVERRIDE_INSTANTS},
        PlanCase{"SpanUnderOneUnit", 1, 0.5, -0.25, 8, false, 0, NATIVE_BLUR_ON, 1, 0, 1, {0}},
        PlanCase{"NegativeFrameDuration",
                 -1001,
                 0.5,
                 0.25,
                 8,
                 false,
                 0,
                 NATIVE_BLUR_ON,
                 1,
                 -500,
                 -1001,
                 {-250}},
        // w = -555.55...: the largest integer not above it, not truncation.
        PlanCase{"NegativeQuotientRoundsDown",
                 -1000,
                 0.5,
                 0,
                 8,
                 true,
                 100,
                 NATIVE_BLUR_ON,
                 1,
                 -277,
                 -556,
                 {0}}),
    [](const testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

// Converting a double that does not fit is undefined in C++, so the result for such values has to
// be fixed by ToInt itself. The limit applies after truncation: 2147483647.9 still fits,
// 2147483648.0 does not.
TEST(PlanConversions, ToIntTruncatesAndSendsOutOfRangeToMinimum) {
  EXPECT_EQ(ToInt(-250.25), -250);
  EXPECT_EQ(ToInt(0.99), 0);
  EXPECT_EQ(ToInt(2147483647.9), 2147483647);
  EXPECT_EQ(ToInt(-2147483648.9), INT32_MIN);
  EXPECT_EQ(ToInt(2147483648.0), INT32_MIN);
  EXPECT_EQ(ToInt(-1e300), INT32_MIN);
  EXPECT_EQ(ToInt(std::numeric_limits<double>::quiet_NaN()), INT32_MIN);
}

// The tiny difference decides a whole sample: over 360 units, 13 degrees truncates to 13 with the
// product but to 12 with the division.
TEST(PlanConversions, OverrideFractionIsAProductNotADivision) {
  EXPECT_EQ(360.0 * (13 * DEGREES_TO_FRACTION), 13.000000000000002);
  EXPECT_EQ(360.0 * (13 / 360.0), 12.999999999999998);
}

// For the union, into is the rectangle being widened and from the one merged in; for the clamp,
// into is the rectangle to limit and from is the request.
struct RectCase {
  std::string name;
  PF_LRect into, from, expected;
};

void ExpectRect(const PF_LRect& r, const PF_LRect& e) {
  EXPECT_EQ(r.left, e.left);
  EXPECT_EQ(r.top, e.top);
  EXPECT_EQ(r.right, e.right);
  EXPECT_EQ(r.bottom, e.bottom);
}

class UnionRectTest : public testing::TestWithParam<RectCase> {};

TEST_P(UnionRectTest, Merges) {
  PF_LRect r = GetParam().into;
  UnionRect(r, GetParam().from);
  ExpectRect(r, GetParam().expected);
}

// A rectangle with no width or height counts as empty, also when its edges are reversed. An empty
// target is replaced outright, even by another empty one; otherwise an empty source is ignored,
// and the rest takes the outermost edges, as in Grows: left min(0, -5) = -5, bottom max(60, 80) =
// 80.
INSTANTIATE_TEST_SUITE_P(
    Rules, UnionRectTest,
    testing::Values(RectCase{"EmptyTakesSourceWhole", {5, 5, 5, 9}, {1, 2, 3, 4}, {1, 2, 3, 4}},
                    RectCase{"EmptyTakesEmptySource", {0, 0, 0, 0}, {7, 7, 3, 3}, {7, 7, 3, 3}},
                    RectCase{"Grows", {0, 10, 50, 60}, {-5, 20, 40, 80}, {-5, 10, 50, 80}},
                    RectCase{
                        "EmptySourceLeavesIt", {0, 0, 10, 10}, {-9, -9, -9, 20}, {0, 0, 10, 10}}),
    [](const testing::TestParamInfo<RectCase>& info) { return info.param.name; });

class ClampRectTest : public testing::TestWithParam<RectCase> {};

TEST_P(ClampRectTest, ClampsIntoRequest) {
  const PF_LRect r = ClampRect(GetParam().into, GetParam().from);
  ExpectRect(r, GetParam().expected);
}

// Each edge is limited on its own, so a rectangle beyond the request collapses onto its border:
// left 200 and right 300 both become 100. An empty request is returned unchanged, reversed edges
// included.
INSTANTIATE_TEST_SUITE_P(
    Rules, ClampRectTest,
    testing::Values(
        RectCase{"Inside", {0, 0, 50, 50}, {10, 10, 100, 100}, {10, 10, 50, 50}},
        RectCase{
            "WhollyRightBecomesEmpty", {200, 20, 300, 80}, {10, 10, 100, 100}, {100, 20, 100, 80}},
        RectCase{"EmptyRequestIsTakenWhole", {0, 0, 50, 50}, {30, 40, 30, 10}, {30, 40, 30, 10}}),
    [](const testing::TestParamInfo<RectCase>& info) { return info.param.name; });

}  // namespace
}  // namespace veffect
