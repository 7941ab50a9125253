// Smart render: checkouts registered in pre-render, sample worlds checked out
// and in, the output, the pre-render data carried across; under the strict
// options sample worlds cover only the result rectangle, with rows padded per
// world, and a write to one is caught at check-in.
#include "host/smart_render.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <set>
#include <stdexcept>

#include "tests/host/scripted_effect.h"

namespace {

using host_testing::GradientLayer;
using host_testing::ScriptedEntry;
using vhost::Depth;
using vhost::FrameReport;
using vhost::FrameSpec;
using vhost::Host;
using vhost::HostOptions;
using vhost::World;

// Renders whole frames through a Host whose effect is a script: in pre-render it registers layer
// checkouts by id, and in render it borrows and returns sample worlds under the same ids.
// GradientLayer writes each pixel's own place into it, so one pixel tells where a world lies.
// Frame plays the usual course and hands each world to a test's callback; tests that need other
// steps or a FrameReport write their own script. What the host noticed is then read from its
// counters, its violations and the report.
class SmartRenderTest : public host_testing::ScriptedHostTest {
 protected:
  // A frame whose pre-render checks out `ids` and whose render runs `render`
  // with each sample world it checks out.
  PF_Err Frame(Host& host, vhost::LayerSource& layer, const std::vector<int32_t>& ids,
               const std::function<void(PF_InData*, PF_SmartRenderExtra*, int32_t id,
                                        PF_EffectWorld*)>& render,
               const PF_LRect& request = PF_LRect{0, 0, 10, 10}) {
    Script([&](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, void* extra) -> PF_Err {
      if (cmd == PF_Cmd_SMART_PRE_RENDER) {
        auto* pre = static_cast<PF_PreRenderExtra*>(extra);
        for (int32_t id : ids) {
          PF_CheckoutResult result;
          PF_Err err = pre->cb->checkout_layer(in->effect_ref, 0, id, &pre->input->output_request,
                                               0, 0, 1, &result);
          if (err) return err;
          // Each checkout overwrites the last one's rectangle. That is enough here, because
          // GradientLayer gives the same bounds for every id.
          pre->output->result_rect = pre->output->max_result_rect = result.result_rect;
        }
        return PF_Err_NONE;
      }
      auto* sr = static_cast<PF_SmartRenderExtra*>(extra);
      for (int32_t id : ids) {
        PF_EffectWorld* w = nullptr;
        EXPECT_EQ(sr->cb->checkout_layer_pixels(in->effect_ref, id, &w), PF_Err_NONE);
        render(in, sr, id, w);
        // The world goes back after `render` has run, so a write made there is already in the
        // pixels when the host checks them. The result is not looked at; tests read the violations
        // instead.
        sr->cb->checkin_layer_pixels(in->effect_ref, id);
      }
      return PF_Err_NONE;
    });
    FrameSpec spec;
    spec.request_rect = request;
    return host.RenderFrame(spec, layer, nullptr);
  }
};

TEST_F(SmartRenderTest, FrameCarriesPreRenderDataChecksInLeftoversAndCallsTheDeleter) {
  Host host(&ScriptedEntry);
  GradientLayer layer(PF_LRect{2, 3, 12, 9});
  // Render returns false for this id, which stands for a layer without pixels: its checkout must
  // succeed and give a null world.
  layer.no_pixels.insert(1001);
  static std::atomic<int> deleted{0};
  // A static keeps its value when the test is repeated in one process, so the count is set back to
  // zero here.
  deleted = 0;
  void* handed_over = nullptr;
  std::vector<PF_EffectWorld> worlds;  // copies: the host frees the sample worlds
  std::vector<bool> had_pixels;
  Script([&](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, void* extra) -> PF_Err {
    if (cmd == PF_Cmd_SMART_PRE_RENDER) {
      auto* pre = static_cast<PF_PreRenderExtra*>(extra);
      PF_CheckoutResult result;
      for (int32_t id : {1000, 1001}) {
        // The id doubles as the time asked for, so the two checkouts ask for different moments of
        // the layer.
        PF_Err err = pre->cb->checkout_layer(in->effect_ref, 0, id, &pre->input->output_request, id,
                                             0, in->time_scale, &result);
        if (err) return err;
      }
      // The full extent keeps the layer's own left edge, while the result rectangle is cut to the
      // request: the layer ends at 12, the request at 10.
      EXPECT_EQ(result.max_result_rect.left, 2);
      EXPECT_EQ(result.result_rect.right, 10);  // clipped to the request
      // Wider than what the layer covers, so the output's width of 10 must come from this
      // rectangle and not from the layer.
      pre->output->result_rect = PF_LRect{0, 0, 10, 10};
      pre->output->pre_render_data = &deleted;
      pre->output->delete_pre_render_data_func = [](void* p) {
        static_cast<std::atomic<int>*>(p)->fetch_add(1);
      };
      return PF_Err_NONE;
    }
    if (cmd == PF_Cmd_SMART_RENDER) {
      auto* sr = static_cast<PF_SmartRenderExtra*>(extra);
      handed_over = sr->input->pre_render_data;
      for (int32_t id : {1000, 1001}) {
        // Starts out as something other than null, so a null afterwards proves that the callback
        // wrote it.
        PF_EffectWorld* w = reinterpret_cast<PF_EffectWorld*>(1);
        EXPECT_EQ(sr->cb->checkout_layer_pixels(in->effect_ref, id, &w), PF_Err_NONE);
        had_pixels.push_back(w != nullptr);
        // Copies the world's fields but not its pixels, so the copy's data pointer must not be
        // followed once the frame is over.
        worlds.push_back(w ? *w : PF_EffectWorld{});
      }
      PF_EffectWorld* unknown = nullptr;
      // Pre-render never registered 1002, so render may not borrow it.
      EXPECT_EQ(sr->cb->checkout_layer_pixels(in->effect_ref, 1002, &unknown),
                PF_Err_BAD_CALLBACK_PARAM);
      // A checkout that gave no pixels still has to be checked in, and just once. 1000 is left out
      // on purpose, for the host to clean up.
      EXPECT_EQ(sr->cb->checkin_layer_pixels(in->effect_ref, 1001), PF_Err_NONE);
      EXPECT_EQ(sr->cb->checkin_layer_pixels(in->effect_ref, 1001), PF_Err_BAD_CALLBACK_PARAM);
      PF_EffectWorld* out = nullptr;
      EXPECT_EQ(sr->cb->checkout_output(in->effect_ref, &out), PF_Err_NONE);
      EXPECT_EQ(out->width, 10);
      PF_PixelFormat format = 0;
      const void* suite = nullptr;
      in->pica_basicP->AcquireSuite(kPFWorldSuite, 2, &suite);
      static_cast<const PF_WorldSuite2*>(suite)->PF_GetPixelFormat(out, &format);
      in->pica_basicP->ReleaseSuite(kPFWorldSuite, 2);
      // Four channels of 32 bits make 128, matching the depth the frame asks for.
      EXPECT_EQ(format, PF_PixelFormat_ARGB128);
      return PF_Err_NONE;
    }
    return PF_Err_NONE;
  });
  FrameSpec spec;
  spec.depth = Depth::k32;
  spec.request_rect = PF_LRect{0, 0, 10, 10};
  World output;
  FrameReport report;
  ASSERT_EQ(host.RenderFrame(spec, layer, &output, &report), PF_Err_NONE);
  EXPECT_EQ(handed_over, &deleted);
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_EQ(had_pixels, (std::vector<bool>{true, false}));  // no pixels for 1001
  EXPECT_EQ(worlds[0].origin_x, 2);
  // Without cropping, the world covers the layer's whole width from 2 to 12, though the result
  // rectangle stops at 10.
  EXPECT_EQ(worlds[0].width, 10);
  // The report names the checkout left open, and the next check shows that the host closed it.
  EXPECT_EQ(report.left_checked_out, (std::vector<int32_t>{1000}));
  EXPECT_EQ(host.counters().layer_checkouts_outstanding, 0);
  EXPECT_EQ(report.checkouts.size(), 2u);
  EXPECT_EQ(output.width(), 10);
  EXPECT_TRUE(report.guards_intact);
  // The refused checkout of 1002 gives an error code but no violation; only the second check-in of
  // 1001 is recorded.
  EXPECT_EQ(Whats(host),
            std::vector<std::string>{"checkin_layer_pixels of checkout 1001, checked in already"});
}

TEST_F(SmartRenderTest, CroppedSamplesCoverTheResultRectAtItsOrigin) {
  HostOptions options;
  options.crop_samples = true;
  Host host(&ScriptedEntry, options);
  // Cut to the request, these bounds become (0, 4)-(10, 9): 10 wide and 5 high.
  GradientLayer layer(PF_LRect{-5, 4, 20, 9});
  PF_EffectWorld seen{};
  PF_Pixel corner{};
  Frame(host, layer, {1000}, [&](PF_InData*, PF_SmartRenderExtra*, int32_t, PF_EffectWorld* w) {
    // World and corner pixel are copied while the world is still on loan.
    seen = *w;
    corner = *static_cast<PF_Pixel*>(w->data);
  });
  // The layer's bounds inside the request (0, 0)-(10, 10).
  EXPECT_EQ(seen.origin_x, 0);
  EXPECT_EQ(seen.origin_y, 4);
  EXPECT_EQ(seen.width, 10);
  EXPECT_EQ(seen.height, 5);
  // Without cropping the corner would lie at x = -5, which red would store as 251.
  EXPECT_EQ(corner.red, 0);  // layer pixel (0, 4), not the bounds' corner (-5, 4)
  EXPECT_EQ(corner.green, 4);
  EXPECT_EQ(host.counters().violations, 0);
}

TEST_F(SmartRenderTest, RowPaddingVariesFromWorldToWorld) {
  HostOptions options;
  options.vary_row_padding = true;
  options.seed = 3;
  Host host(&ScriptedEntry, options);
  GradientLayer layer(PF_LRect{0, 0, 10, 10});
  std::set<int32_t> rowbytes;
  Frame(host, layer, {1000, 1001, 1002, 1003, 1004, 1005},
        [&](PF_InData*, PF_SmartRenderExtra*, int32_t, PF_EffectWorld* w) {
          rowbytes.insert(w->rowbytes);
          // Ten pixels of 4 bytes need at least 40 bytes a row; the next check keeps each row
          // starting on a whole pixel.
          EXPECT_GE(w->rowbytes, 10 * 4);
          EXPECT_EQ(w->rowbytes % 4, 0);
        });
  // Two different row lengths among the six worlds are enough; which ones they are is left open.
  EXPECT_GT(rowbytes.size(), 1u);
}

TEST_F(SmartRenderTest, AWriteToASampleWorldIsCaughtAtCheckIn) {
  HostOptions options;
  options.checksum_samples = true;
  Host host(&ScriptedEntry, options);
  GradientLayer layer(PF_LRect{0, 0, 10, 10});
  Frame(host, layer, {1000, 1001},
        [&](PF_InData*, PF_SmartRenderExtra*, int32_t id, PF_EffectWorld* w) {
          // Flipping a bit is sure to change the pixel, where storing a constant might match what
          // is there. Blue holds the low byte of the id, 233 for 1001, and becomes 232.
          if (id == 1001) static_cast<PF_Pixel*>(w->data)[3].blue ^= 1;
        });
  EXPECT_EQ(Whats(host),
            std::vector<std::string>{"a write to sample world 1001, lent only to read"});
}

TEST_F(SmartRenderTest, CheckingInWhatIsNotCheckedOutIsAViolation) {
  Host host(&ScriptedEntry);
  GradientLayer layer(PF_LRect{0, 0, 10, 10});
  Frame(host, layer, {1000}, [&](PF_InData* in, PF_SmartRenderExtra* sr, int32_t, PF_EffectWorld*) {
    // 1007 was never checked out, which the host words differently from a second check-in of the
    // same id.
    EXPECT_EQ(sr->cb->checkin_layer_pixels(in->effect_ref, 1007), PF_Err_BAD_CALLBACK_PARAM);
  });
  EXPECT_EQ(Whats(host), std::vector<std::string>{
                             "checkin_layer_pixels of checkout 1007, which is not checked out"});
}

// A layer source that throws where a library under it would: OpenCV's
// exception on footage too small for it, or memory running out at 8K.
class ThrowingLayer : public GradientLayer {
 public:
  enum class Where { kBounds, kRender };
  // The exception comes from a function, so a case can throw anything at all, even a plain number.
  ThrowingLayer(Where where, std::function<void()> thrower)
      : GradientLayer(PF_LRect{0, 0, 10, 10}), where_(where), throw_(std::move(thrower)) {}
  PF_LRect Bounds(const vhost::SampleRequest& r) override {
    // Throws before the base class does its part, so no bounds come back.
    if (where_ == Where::kBounds) throw_();
    return GradientLayer::Bounds(r);
  }
  bool Render(const vhost::SampleRequest& r, vhost::World& into) override {
    if (where_ == Where::kRender) throw_();
    return GradientLayer::Render(r, into);
  }

 private:
  Where where_;
  std::function<void()> throw_;
};

TEST_F(SmartRenderTest, ALayerSourceThrowingInACallbackFailsOnlyThatCallbackAndNamesTheCause) {
  using Where = ThrowingLayer::Where;
  struct Case {
    const char* what;
    Where where;
    std::function<void()> thrower;
    PF_Err code;
    std::string cause;
  };
  // Running out of memory has its own error code; other exceptions share one. The first
  // exception's text ends in a line break, which must not appear in the recorded cause.
  const std::vector<Case> cases = {
      {"bad_alloc drawing", Where::kRender, [] { throw std::bad_alloc(); }, PF_Err_OUT_OF_MEMORY,
       "out of memory in the layer"},
      {"an exception drawing", Where::kRender, [] { throw std::runtime_error("too small\n"); },
       PF_Err_INTERNAL_STRUCT_DAMAGED, "the layer failed: too small"},
      {"an exception sizing", Where::kBounds, [] { throw std::runtime_error("no header"); },
       PF_Err_INTERNAL_STRUCT_DAMAGED, "the layer failed: no header"},
      {"anything else", Where::kRender, [] { throw 7; }, PF_Err_INTERNAL_STRUCT_DAMAGED,
       "the layer failed (an unknown exception)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new host for each case, so counters and violations start empty.
    Host host(&ScriptedEntry);
    ThrowingLayer layer(c.where, c.thrower);
    // The effect passes on what a callback returns, as a real one does.
    std::vector<PF_Err> returned;
    Script([&](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, void* extra) -> PF_Err {
      if (cmd == PF_Cmd_SMART_PRE_RENDER) {
        auto* pre = static_cast<PF_PreRenderExtra*>(extra);
        PF_CheckoutResult result;
        returned.push_back(pre->cb->checkout_layer(in->effect_ref, 0, 1000,
                                                   &pre->input->output_request, 0, 0, 1, &result));
        pre->output->result_rect = pre->output->max_result_rect = result.result_rect;
        return returned.back();
      }
      auto* sr = static_cast<PF_SmartRenderExtra*>(extra);
      PF_EffectWorld* w = nullptr;
      returned.push_back(sr->cb->checkout_layer_pixels(in->effect_ref, 1000, &w));
      // A failed checkout must not leave a world behind for the effect to use.
      EXPECT_EQ(w, nullptr);
      return returned.back();
    });
    FrameSpec spec;
    spec.request_rect = PF_LRect{0, 0, 10, 10};
    FrameReport report;
    // The code reaches the caller of RenderFrame unchanged because the script returns what the
    // callback gave it.
    EXPECT_EQ(host.RenderFrame(spec, layer, nullptr, &report), c.code);
    EXPECT_EQ(returned.back(), c.code);
    EXPECT_EQ(report.layer_failure, c.cause);
    // A checkout that failed halfway must not stay counted as open.
    EXPECT_EQ(host.counters().layer_checkouts_outstanding, 0);
    // The fault is the layer's, so it must not be held against the effect as a violation.
    EXPECT_TRUE(Whats(host).empty());
  }
}

}  // namespace
