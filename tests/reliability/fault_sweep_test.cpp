// Every host call of a frame fails in turn. For each render scenario the
// calls of a clean run are counted, then call k fails for every k: the frame
// must return the failure's code (or what the effect makes of that failure),
// release every suite, free every handle, give back every checkout it is
// answerable for, break no contract of the host, and leave the output as the
// host supplied it whenever it fails. Every iterate pass also fails part-way,
// with a code of its own and as an interrupt. The host is the strict one: a
// failed AcquireSuite leaves an unreadable suite pointer behind, blocks move
// at every call, sample worlds are cropped and padded.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/world.h"
#include "params/params.h"
#include "pattern_layer.h"
#include "render/plan.h"
#include "shell/main_entry.h"
#include "tests/support/effect_host.h"

namespace reliability {
namespace {

using vhost::Depth;

// A code no part of the effect or our host produces, so that passing it on
// unchanged is told apart from making one of its own.
constexpr PF_Err FAULT_CODE = 0x7E57;
constexpr uint8_t OUTPUT_FILL = 0x5A;
constexpr int32_t FIRST = veffect::FIRST_SAMPLE_CHECKOUT_ID;

struct Scenario {
  const char* name;
  Depth depth;
  int32_t samples;
  int32_t missing;          // a later sample without pixels, or 0 for none
  bool null_first = false;  // the first sample comes back without pixels
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

std::string PrintScenario(const testing::TestParamInfo<Scenario>& info) {
  return info.param.name;
}

struct FrameRun {
  PF_Err result = 0;
  vhost::FrameReport report;
  vhost::World output;
  std::vector<vhost::CallRecord> calls;
  vhost::Counters counters;
  std::map<std::pair<std::string, int32_t>, int64_t> suite_balance;
};

class FaultSweepTest : public testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.GlobalSetup(), PF_Err_NONE);
    ASSERT_EQ(host_.ParamsSetup(), PF_Err_NONE);
    host_.SetThreads(2);
    host_.SetParamValue(veffect::PARAM_SAMPLES, GetParam().samples);
    if (GetParam().missing) layer_.no_pixels.insert(FIRST + GetParam().missing);
    if (GetParam().null_first) layer_.no_pixels.insert(FIRST);
  }

  FrameRun Render() {
    vhost::FrameSpec spec;
    spec.depth = GetParam().depth;
    spec.request_rect = PF_LRect{-8, -8, 24, 24};
    spec.output_fill = OUTPUT_FILL;
    spec.row_padding = 16;
    host_.ClearCalls();
    FrameRun run;
    run.result = host_.RenderFrame(spec, layer_, &run.output, &run.report);
    run.calls = host_.Calls();
    run.counters = host_.counters();
    run.suite_balance = host_.SuiteBalance();
    return run;
  }

  vhost::Host host_{&MainEntry, veffect::testing_support::StrictHostOptions()};
  PatternLayer layer_{12, 10};
};

// The failable calls of a run, in order.
std::vector<const vhost::CallRecord*> Failable(const std::vector<vhost::CallRecord>& calls) {
  std::vector<const vhost::CallRecord*> out;
  for (const vhost::CallRecord& r : calls) {
    if (r.failable) out.push_back(&r);
  }
  return out;
}

int32_t FirstArg(const vhost::CallRecord& r) {
  return r.args.empty() ? -1 : static_cast<int32_t>(r.args[0]);
}

// What a frame returns when `failed` fails: the code itself, unless the
// effect goes on without that call's answer or turns its failure into one of
// its own codes.
PF_Err ExpectedResult(const vhost::CallRecord& failed, Depth depth) {
  const std::string& name = failed.name;
  // Control values are read whatever the callbacks say, and a later
  // sample's check-in result is not examined.
  if (name == "checkout_param" || name == "checkin_param") return PF_Err_NONE;
  if (name == "checkin_layer_pixels" && FirstArg(failed) != FIRST) return PF_Err_NONE;
  if (name == "AcquireSuite") {
    // Without the world suite the output's flags choose the depth: 8 bits
    // for a float frame, whose worlds the 8-bit iterate refuses.
    if (failed.text != kPFWorldSuite) return PF_Err_BAD_CALLBACK_PARAM;
    return depth == Depth::k32 ? PF_Err_BAD_CALLBACK_PARAM : PF_Err_NONE;
  }
  // No pre-render data, or no buffer.
  if (name == "host_new_handle" || name == "host_lock_handle") return PF_Err_OUT_OF_MEMORY;
  // A format that was never written stays undetermined.
  if (name == "PF_GetPixelFormat") return PF_Err_BAD_CALLBACK_PARAM;
  return FAULT_CODE;
}

bool AllBytes(const vhost::World& world, uint8_t value) {
  for (uint8_t b : world.PackedBytes()) {
    if (b != value) return false;
  }
  return true;
}

bool IsIterate(const vhost::CallRecord& r) {
  return r.name == "iterate" || r.name == "iterate16" || r.name == "iterateFloat";
}

// What the clean run of a scenario tells about the sweep's runs.
struct CleanRun {
  std::vector<const vhost::CallRecord*> calls;
  // Where the first sample goes back; calls.size() when it never does.
  size_t first_checkin;
  size_t final_pass;  // the normalise pass, the last iterate
  std::vector<uint8_t> output;
};

TEST_P(FaultSweepTest, EveryHostCallFailsInTurn) {
  const FrameRun clean = Render();
  ASSERT_EQ(clean.result, PF_Err_NONE);
  const bool null_first = GetParam().null_first;
  // A first sample without pixels is not the effect's to check in.
  ASSERT_EQ(clean.report.left_checked_out,
            null_first ? std::vector<int32_t>{FIRST} : std::vector<int32_t>{});
  ASSERT_FALSE(AllBytes(clean.output, OUTPUT_FILL)) << "the clean frame draws something";
  CleanRun c{Failable(clean.calls), 0, 0, clean.output.PackedBytes()};
  ASSERT_GT(c.calls.size(), 10u);
  c.first_checkin = c.calls.size();
  for (size_t i = 0; i < c.calls.size(); ++i) {
    if (c.calls[i]->name == "checkin_layer_pixels" && FirstArg(*c.calls[i]) == FIRST) {
      c.first_checkin = i;
    }
    if (IsIterate(*c.calls[i])) c.final_pass = i;
  }
  ASSERT_EQ(c.first_checkin < c.calls.size(), !null_first);

  struct Sweep {
    PF_Err code;
    bool part_way;
  };
  int runs = 0;
  for (const Sweep sweep :
       {Sweep{FAULT_CODE, false}, Sweep{FAULT_CODE, true}, Sweep{PF_Interrupt_CANCEL, true}}) {
    for (size_t k = 0; k < c.calls.size(); ++k) {
      const vhost::CallRecord& target = *c.calls[k];
      if (sweep.part_way && !IsIterate(target)) continue;
      SCOPED_TRACE("call " + std::to_string(k + 1) + " of " + std::to_string(c.calls.size()) +
                   ": " + target.name + (target.text.empty() ? "" : " \"" + target.text + "\"") +
                   " " + (target.args.empty() ? "" : std::to_string(target.args[0])) +
                   (sweep.part_way ? ", part-way with " + std::to_string(sweep.code) : ""));
      host_.ClearFaults();
      host_.InjectFault(vhost::Fault{"*", static_cast<int64_t>(k + 1), sweep.code, sweep.part_way});
      const FrameRun run = Render();
      host_.ClearFaults();
      ++runs;

      // The same call failed as the one counted in the clean run.
      const std::vector<const vhost::CallRecord*> failable = Failable(run.calls);
      ASSERT_GT(failable.size(), k);
      ASSERT_TRUE(failable[k]->failed);
      ASSERT_EQ(failable[k]->name, target.name);

      EXPECT_EQ(run.result, sweep.part_way ? sweep.code : ExpectedResult(target, GetParam().depth));

      // Suites released, buffer and pre-render data freed, no contract broken.
      EXPECT_TRUE(run.suite_balance.empty());
      EXPECT_EQ(run.counters.violations, 0) << veffect::testing_support::ViolationText(host_);
      EXPECT_EQ(run.counters.suites_outstanding, 0);
      EXPECT_EQ(run.counters.handles_alive, 0);
      EXPECT_TRUE(run.report.guards_intact);
      EXPECT_TRUE(run.output.GuardsIntact());

      // Checkouts: a later sample always goes back unless its own check-in
      // failed; the first goes back once the driver reaches it, and never
      // when it came without pixels.
      std::vector<int32_t> expected_left;
      bool first_taken = false;
      for (const vhost::CallRecord& r : run.calls) {
        first_taken |= r.name == "checkout_layer_pixels" && FirstArg(r) == FIRST && !r.failed;
      }
      if (first_taken && (null_first || (run.result != PF_Err_NONE && k <= c.first_checkin))) {
        expected_left.push_back(FIRST);
      }
      if (target.name == "checkin_layer_pixels" && FirstArg(target) != FIRST) {
        expected_left.push_back(FirstArg(target));
      }
      EXPECT_EQ(run.report.left_checked_out, expected_left);
      int64_t param_checkouts = 0;
      for (const vhost::CallRecord& r : run.calls) {
        param_checkouts += r.name == "checkout_param" ? 1 : r.name == "checkin_param" ? -1 : 0;
      }
      EXPECT_EQ(param_checkouts, 0) << "every control checked out is checked in";

      if (run.result != PF_Err_NONE) {
        // Only the final pass writes the output; failing part-way it leaves
        // a part written, which the host discards.
        const bool partly_written = sweep.part_way && k == c.final_pass;
        if (run.report.render_sent && !partly_written) {
          EXPECT_TRUE(AllBytes(run.output, OUTPUT_FILL)) << "a failed frame wrote its output";
        }
      } else if (target.name == "checkin_layer_pixels") {
        // Nothing about the frame changed but the host's bookkeeping.
        EXPECT_EQ(run.output.PackedBytes(), c.output);
      }
    }
  }
  std::cout << "[ sweep    ] " << GetParam().name << ": " << c.calls.size() << " calls, " << runs
            << " faulty frames\n";
}

INSTANTIATE_TEST_SUITE_P(Frames, FaultSweepTest,
                         testing::Values(Scenario{"Depth8OneSample", Depth::k8, 1, 0},
                                         Scenario{"Depth8TwoSamples", Depth::k8, 2, 0},
                                         Scenario{"Depth8FiveSamples", Depth::k8, 5, 0},
                                         Scenario{"Depth8MissingSample", Depth::k8, 5, 2},
                                         Scenario{"Depth16OneSample", Depth::k16, 1, 0},
                                         Scenario{"Depth16TwoSamples", Depth::k16, 2, 0},
                                         Scenario{"Depth16FiveSamples", Depth::k16, 5, 0},
                                         Scenario{"Depth16MissingSample", Depth::k16, 5, 2},
                                         Scenario{"FloatOneSample", Depth::k32, 1, 0},
                                         Scenario{"FloatTwoSamples", Depth::k32, 2, 0},
                                         Scenario{"FloatFiveSamples", Depth::k32, 5, 0},
                                         Scenario{"FloatMissingSample", Depth::k32, 5, 2},
                                         Scenario{"Depth8NullFirst", Depth::k8, 4, 0, true},
                                         Scenario{"Depth16NullFirstMissing", Depth::k16, 5, 3,
                                                  true},
                                         Scenario{"FloatNullFirst", Depth::k32, 3, 0, true}),
                         PrintScenario);

}  // namespace
}  // namespace reliability
