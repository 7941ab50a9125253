// Parameters: every command gets exactly num_params entries with nothing
// readable behind them, checkouts are limited to num_params, and the smart
// commands may get no array at all.
#include "host/parameters.h"

#include <gtest/gtest.h>

#include "tests/host/scripted_effect.h"

namespace {

using host_testing::ScriptedEntry;
using vhost::Host;
using vhost::HostOptions;

class ParametersTest : public host_testing::ScriptedHostTest {
 protected:
  // Adds `count` sliders in a params set-up.
  void AddControls(Host& host, int count) {
    // The count is captured by value because the script may run after this function has returned.
    Script([count](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, void*) -> PF_Err {
      if (cmd != PF_Cmd_PARAMS_SETUP) return PF_Err_NONE;
      for (int i = 0; i < count; ++i) {
        PF_ParamDef def{};
        def.param_type = PF_Param_SLIDER;
        // The values differ from slider to slider, 10, 11 and 12 for three of them, so a shifted
        // or swapped entry shows when they are read back.
        def.u.sd.value = 10 + i;
        // The first failing add ends the set-up, and its code becomes the result of the command,
        // which the assertion below checks.
        if (PF_Err err = in->inter.add_param(in->effect_ref, -1, &def)) return err;
      }
      return PF_Err_NONE;
    });
    // A failed assertion here returns from this helper only; the calling test is marked as failed
    // but runs on.
    ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
  }
};

TEST_F(ParametersTest, ListHoldsExactlyNumParamsEntries) {
  Host host(&ScriptedEntry);
  AddControls(host, 3);
  // Stays -1 if the script never runs, which no real entry count could be mistaken for.
  int32_t seen = -1;
  std::vector<int32_t> values;
  Script([&](PF_Cmd, PF_InData* in, PF_OutData*, PF_ParamDef** params, void*) {
    seen = in->num_params;
    // Entry 0 is not one of the added sliders: three of them make num_params 4, and their values
    // sit at indices 1 to 3.
    for (int32_t i = 1; i < in->num_params; ++i) values.push_back(params[i]->u.sd.value);
    return PF_Err_NONE;
  });
  host.UpdateParamsUI();
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(values, (std::vector<int32_t>{10, 11, 12}));
}

using ParametersDeathTest = ParametersTest;

TEST_F(ParametersDeathTest, ReadingPastTheLastEntryFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HostOptions options;
  options.guard_params = true;
  // These counts give arrays of 1, 2 and 5 entries, so the unreadable memory has to begin right
  // behind the last entry whatever the length.
  for (int count : {0, 1, 4}) {
    Host host(&ScriptedEntry, options);
    AddControls(host, count);
    Script([](PF_Cmd, PF_InData* in, PF_OutData*, PF_ParamDef** params, void*) {
      // The index is one past the last valid one. Loading the pointer from that slot is what must
      // fault; the pointer is never followed.
      volatile PF_ParamDef* past = params[in->num_params];
      // The loaded value goes into the result, so the load is not left unused and open to removal.
      return static_cast<PF_Err>(reinterpret_cast<uintptr_t>(past) & 1);
    });
    EXPECT_DEATH(host.UpdateParamsUI(), "") << count << " controls";
  }
}

TEST_F(ParametersTest, CheckoutOutsideNumParamsIsAViolation) {
  Host host(&ScriptedEntry);
  AddControls(host, 2);
  std::vector<PF_Err> results;
  InCommand(host, [&](PF_InData* in) {
    // Two controls make num_params 3, so index 2 is the last valid one, 3 the first beyond it, and
    // -1 lies below the range.
    for (int32_t index : {2, 3, -1}) {
      PF_ParamDef def{};
      results.push_back(in->inter.checkout_param(in->effect_ref, index, 0, 1, 1, &def));
      // Only a checkout that succeeded is given back. The outstanding count must then end at 0,
      // which also shows that refused checkouts are not counted.
      if (results.back() == PF_Err_NONE) in->inter.checkin_param(in->effect_ref, &def);
    }
    return PF_Err_NONE;
  });
  EXPECT_EQ(results, (std::vector<PF_Err>{PF_Err_NONE, PF_Err_BAD_CALLBACK_PARAM,
                                          PF_Err_BAD_CALLBACK_PARAM}));
  EXPECT_EQ(Whats(host),
            (std::vector<std::string>{"checkout_param of index 3 outside num_params 3",
                                      "checkout_param of index -1 outside num_params 3"}));
  EXPECT_EQ(host.counters().param_checkouts_outstanding, 0);
}

TEST_F(ParametersTest, AnEffectRefOfNoCommandIsRefused) {
  Host host(&ScriptedEntry);
  AddControls(host, 1);
  PF_ProgPtr earlier = nullptr;
  InCommand(host, [&](PF_InData* in) {
    earlier = in->effect_ref;
    return PF_Err_NONE;
  });
  PF_Err err = 0;
  InCommand(host, [&](PF_InData* in) {
    PF_ParamDef def{};
    // Index 1 is valid with one control added, so the reference left over from the finished
    // command is the only reason for a refusal.
    err = in->inter.checkout_param(earlier, 1, 0, 1, 1, &def);
    return PF_Err_NONE;
  });
  EXPECT_EQ(err, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(Whats(host), std::vector<std::string>{
                             "checkout_param with an effect_ref that names no current command"});
}

TEST_F(ParametersTest, SmartCommandsMayGetNoArray) {
  for (bool null_params : {false, true}) {
    HostOptions options;
    options.null_render_params = null_params;
    Host host(&ScriptedEntry, options);
    AddControls(host, 1);
    std::vector<bool> had_params;
    Script([&](PF_Cmd cmd, PF_InData*, PF_OutData*, PF_ParamDef** params, void*) {
      // Only the two smart commands are recorded, so whatever else is sent for a frame does not
      // disturb the expected list.
      if (cmd == PF_Cmd_SMART_PRE_RENDER || cmd == PF_Cmd_SMART_RENDER) {
        had_params.push_back(params != nullptr);
      }
      return PF_Err_NONE;
    });
    host_testing::GradientLayer layer(PF_LRect{0, 0, 4, 4});
    vhost::FrameSpec spec;
    spec.request_rect = PF_LRect{0, 0, 4, 4};
    spec.initial_result_rect = spec.request_rect;
    host.RenderFrame(spec, layer, nullptr);
    // One entry comes from the pre-render and one from the render: both true with the option off,
    // both false with it on.
    EXPECT_EQ(had_params, (std::vector<bool>{!null_params, !null_params}));
  }
}

}  // namespace
