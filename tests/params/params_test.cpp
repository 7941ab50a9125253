// The four controls as the host receives them, and the rule that ties
// "Shutter Angle" to the override checkbox.
#include "params/params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/effect_host.h"

namespace veffect {
namespace {

using testing_support::EffectHostTest;

// The definitions written out from the published control table, every field
// not named there zero.
PF_ParamDef Blank(int32_t id, PF_ParamType type, const char* name, PF_ParamFlags flags) {
  PF_ParamDef def;
  // The whole struct is cleared, not just the named fields, because the registration test compares
  // it byte by byte, with padding and unused union members included.
  std::memset(&def, 0, sizeof def);
  def.uu.id = id;
  def.param_type = type;
  std::strcpy(def.name, name);
  def.flags = flags;
  return def;
}

PF_ParamDef ExpectedSamples() {
  PF_ParamDef def = Blank(1, 1, "Motion Blur Samples", 0);
  def.u.sd.value = 8;
  def.u.sd.dephault = 8;
  def.u.sd.valid_min = 1;
  def.u.sd.valid_max = 255;
  def.u.sd.slider_min = 1;
  def.u.sd.slider_max = 32;
  return def;
}
PF_ParamDef ExpectedCheckbox() {
  // The name stays empty because a checkbox keeps its visible label behind u.bd.u.nameptr.
  PF_ParamDef def = Blank(2, 4, "", 0x42);
  def.u.bd.value = 1;
  def.u.bd.dephault = 1;
  return def;  // the label pointer is compared apart
}
PF_ParamDef ExpectedShutterAngle() {
  PF_ParamDef def = Blank(3, 2, "Shutter Angle", 0x20);
  // Angles are 16.16 fixed point, with whole degrees in the upper half: 0x00B4 is 180, 0x0E10 is
  // 3600 and 0x0168 is 360. The slider therefore spans 0 to 360 while values up to 3600 are valid.
  def.u.fd.value = 0x00B40000;
  def.u.fd.dephault = 0x00B40000;
  def.u.fd.valid_min = 0;
  def.u.fd.valid_max = 0x0E100000;
  def.u.fd.slider_min = 0;
  def.u.fd.slider_max = 0x01680000;
  return def;
}
PF_ParamDef ExpectedPopup() {
  PF_ParamDef def = Blank(4, 7, "Native Motion Blur", 0);
  // Popup choices count from 1, so 2 selects the second entry of "On|Off", which is Off.
  def.u.pd.value = 2;
  def.u.pd.num_choices = 2;
  def.u.pd.dephault = 2;
  return def;  // the choice list pointer is compared apart
}

TEST_F(EffectHostTest, RegistersTheFourControlsExactly) {
  const auto& params = host.params();
  // Index 0 is the input layer, so the four controls sit at 1 to 4 and the count is five.
  ASSERT_EQ(params.size(), 5u);
  EXPECT_EQ(host.out_data().num_params, 5);

  // Work on copies, so that the pointers can be set to null for the byte comparison without
  // touching the host's own definitions.
  PF_ParamDef checkbox = params[2];
  ASSERT_NE(checkbox.u.bd.u.nameptr, nullptr);
  EXPECT_STREQ(checkbox.u.bd.u.nameptr, "Override Shutter Angle");
  checkbox.u.bd.u.nameptr = nullptr;
  PF_ParamDef popup = params[4];
  ASSERT_NE(popup.u.pd.u.namesptr, nullptr);
  EXPECT_STREQ(popup.u.pd.u.namesptr, "On|Off");
  popup.u.pd.u.namesptr = nullptr;

  const PF_ParamDef expected[4] = {ExpectedSamples(), ExpectedCheckbox(), ExpectedShutterAngle(),
                                   ExpectedPopup()};
  const PF_ParamDef* actual[4] = {&params[1], &checkbox, &params[3], &popup};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i + 1);
    // The single fields come first because they name what differs, where the byte comparison at
    // the end can only say that something does.
    EXPECT_EQ(actual[i]->uu.id, expected[i].uu.id);
    EXPECT_EQ(actual[i]->param_type, expected[i].param_type);
    EXPECT_STREQ(actual[i]->name, expected[i].name);
    EXPECT_EQ(actual[i]->flags, expected[i].flags);
    EXPECT_EQ(actual[i]->ui_flags, 0);
    // Every byte, reserved words and string tails included.
    EXPECT_EQ(std::memcmp(actual[i], &expected[i], sizeof(PF_ParamDef)), 0);
  }
}

TEST_F(EffectHostTest, AppendsEachControlAtTheNextFreeIndexInOrder) {
  ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
  const auto calls = host.CallsNamed("add_param");
  ASSERT_EQ(calls.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // An index of -1 asks the host to append, so the order of the calls alone decides where each
    // control ends up.
    EXPECT_EQ(calls[i].args[0], -1) << i;     // index
    EXPECT_EQ(calls[i].args[1], i + 1) << i;  // id
  }
}

TEST_F(EffectHostTest, RefusedThirdControlEndsRegistration) {
  // 99 is a marker: if it is still there at the end, the failed setup did not write num_params.
  host.out_data().num_params = 99;
  // The third add_param call answers 41. That code must come back as it is, and the fourth control
  // must not be tried, hence three calls.
  host.InjectFault(vhost::Fault{"add_param", 3, 41});
  EXPECT_EQ(host.ParamsSetup(), 41);
  EXPECT_EQ(CallCount("add_param"), 3);
  EXPECT_EQ(host.params().size(), 3u);  // the layer and the two accepted
  EXPECT_EQ(host.out_data().num_params, 99);
}

// ---- The UI rule ---------------------------------------------------------------

struct UiCase {
  std::string name;
  PF_Cmd cmd;
  int32_t changed;   // for selector 13
  int32_t checkbox;  // the override's current value
  // The flags the host holds before the call. The expected fields below are what the effect must
  // hand over in its update.
  PF_ParamFlags host_flags;
  PF_ParamUIFlags host_ui_flags;
  PF_ParamUIFlags expected_ui_flags;
  PF_ParamFlags expected_flags;
};

// Joins the effect host fixture with a UiCase parameter, so each case can use both host and
// GetParam().
class UiRuleTest : public EffectHostTest, public testing::WithParamInterface<UiCase> {};

TEST_P(UiRuleTest, ShutterAngleFollowsTheCheckbox) {
  const UiCase& c = GetParam();
  host.SetParamValue(PARAM_OVERRIDE_SHUTTER, c.checkbox);
  // Differs from the default of 180 degrees, so the update is seen to carry the current value and
  // not the default.
  host.SetParamValue(PARAM_SHUTTER_ANGLE, 0x005A0000);  // 90 degrees
  host.mutable_params()[PARAM_SHUTTER_ANGLE].flags = c.host_flags;
  host.mutable_params()[PARAM_SHUTTER_ANGLE].ui_flags = c.host_ui_flags;
  // Only the user-changed selector takes the index of a changed control, so changed is unused in
  // the other cases.
  const PF_Err err =
      c.cmd == PF_Cmd_USER_CHANGED_PARAM ? host.UserChangedParam(c.changed) : host.UpdateParamsUI();
  ASSERT_EQ(err, PF_Err_NONE);
  const auto updates = host.CallsNamed("PF_UpdateParamUI");
  // One update is expected even when the flags already match, as in
  // OffAfterCheckboxChangeDisables.
  ASSERT_EQ(updates.size(), 1u);
  // index, ui_flags, flags, value, type of the copy handed over
  EXPECT_EQ(updates[0].args,
            (std::vector<int64_t>{PARAM_SHUTTER_ANGLE, c.expected_ui_flags, c.expected_flags,
                                  0x005A0000, PF_Param_FIX_SLIDER}));
}

// Off sets bit 0x20 in both flag words and keeps the other bits: flags 0x02 become 0x22. On clears
// 0x20 from ui_flags alone, so 0x21 becomes 0x01 while flags of 0x22 stay 0x22. Which control
// changed makes no difference, only the checkbox value.
INSTANTIATE_TEST_SUITE_P(
    Selectors, UiRuleTest,
    testing::Values(UiCase{"OffUpdateDisablesAndCollapses", PF_Cmd_UPDATE_PARAMS_UI, 0, 0, 0, 0,
                           0x20, 0x20},
                    UiCase{"OffAfterOtherChangeDisables", PF_Cmd_USER_CHANGED_PARAM,
                           PARAM_NATIVE_BLUR, 0, 0x02, 0, 0x20, 0x22},
                    UiCase{"OffAfterCheckboxChangeDisables", PF_Cmd_USER_CHANGED_PARAM,
                           PARAM_OVERRIDE_SHUTTER, 0, 0x20, 0x20, 0x20, 0x20},
                    UiCase{"OnAfterSamplesChangeEnablesKeepingCollapse", PF_Cmd_USER_CHANGED_PARAM,
                           PARAM_SAMPLES, 1, 0x22, 0x20, 0, 0x22},
                    UiCase{"OnEnablesWithoutAddingCollapse", PF_Cmd_USER_CHANGED_PARAM,
                           PARAM_SAMPLES, 1, 0, 0x21, 0x01, 0},
                    UiCase{"AnyNonZeroIsOn", PF_Cmd_UPDATE_PARAMS_UI, 0, 7, 0x40, 0x20, 0, 0x40}),
    [](const testing::TestParamInfo<UiCase>& info) { return info.param.name; });

class CollapseMaskTest : public EffectHostTest, public testing::WithParamInterface<int32_t> {};

// The control's type is overwritten in the host to reach the type check, which the real slider
// type alone would exercise on one side only.
TEST_P(CollapseMaskTest, DisablingCollapsesAllButTheKeptTypes) {
  const int32_t type = GetParam();
  // These types are disabled without being collapsed. Type 2, the type Shutter Angle is registered
  // with, is not among them and does collapse.
  const bool kept =
      type == 0 || type == 4 || type == 5 || type == 6 || type == 7 || type == 11 || type == 12;
  host.SetParamValue(PARAM_OVERRIDE_SHUTTER, 0);
  host.mutable_params()[PARAM_SHUTTER_ANGLE].param_type = type;
  host.mutable_params()[PARAM_SHUTTER_ANGLE].flags = 0;
  ASSERT_EQ(host.UpdateParamsUI(), PF_Err_NONE);
  const auto updates = host.CallsNamed("PF_UpdateParamUI");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].args[1], PF_PUI_DISABLED);
  EXPECT_EQ(updates[0].args[2], kept ? 0 : PF_ParamFlag_COLLAPSE_TWIRLY);
}

// The end of the range is exclusive, so the types run from -1 to 16 and include values on both
// sides of the kept ones.
INSTANTIATE_TEST_SUITE_P(ParamTypes, CollapseMaskTest, testing::Range(-1, 17));

class MissingUiSuiteTest : public EffectHostTest,
                           public testing::WithParamInterface<vhost::SuiteFault> {};

// The checkbox is off, so a working suite would have led to an update. Without it both selectors
// must fail and the definition must stay the same byte for byte.
TEST_P(MissingUiSuiteTest, AnswersBadCallbackAndLeavesTheControlsAlone) {
  host.SetSuiteFault(kPFParamUtilsSuite, kPFParamUtilsSuiteVersion2, GetParam());
  host.SetParamValue(PARAM_OVERRIDE_SHUTTER, 0);
  // A copy, not a reference, or the comparison at the end would check the definition against
  // itself.
  const PF_ParamDef before = host.params()[PARAM_SHUTTER_ANGLE];
  EXPECT_EQ(host.UpdateParamsUI(), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(host.UserChangedParam(PARAM_OVERRIDE_SHUTTER), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(CallCount("PF_UpdateParamUI"), 0);
  EXPECT_EQ(std::memcmp(&before, &host.params()[PARAM_SHUTTER_ANGLE], sizeof before), 0);
}

// The two ways the suite can be unavailable must give the same answer.
INSTANTIATE_TEST_SUITE_P(Faults, MissingUiSuiteTest,
                         testing::Values(vhost::SuiteFault::kMissing, vhost::SuiteFault::kNull));

TEST_F(EffectHostTest, UiUpdateFailureIsReturnedUnchanged) {
  // 33 is not the bad-callback code used for an unavailable suite, so the test can tell a
  // passed-on error from a replaced one.
  host.InjectFault(vhost::Fault{"PF_UpdateParamUI", 1, 33});
  EXPECT_EQ(host.UpdateParamsUI(), 33);
}

}  // namespace
}  // namespace veffect
