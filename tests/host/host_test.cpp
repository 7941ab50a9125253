// Our host's own behaviour, driven by a scripted stand-in effect so that each
// callback can be exercised without the real effect's rules in the way.
#include "host/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include "host/module.h"

namespace {

using vhost::Depth;
using vhost::Fault;
using vhost::FrameReport;
using vhost::FrameSpec;
using vhost::Host;
using vhost::World;

using Script = std::function<PF_Err(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef**, void*)>;
Script g_script;

PF_Err ScriptedEntry(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[],
                     PF_LayerDef*, void* extra) {
  return g_script ? g_script(cmd, in, out, params, extra) : PF_Err_NONE;
}

class HostTest : public ::testing::Test {
 protected:
  void TearDown() override { g_script = nullptr; }
  // Runs `body` inside a command, as the effect would run it.
  PF_Err InCommand(Host& host, const std::function<PF_Err(PF_InData*)>& body) {
    g_script = [&](PF_Cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, void*) { return body(in); };
    return host.Send(PF_Cmd_ABOUT);
  }
};

// A source whose pixels encode their own position, for checking `in`.
class GradientLayer : public vhost::LayerSource {
 public:
  explicit GradientLayer(PF_LRect bounds) : bounds_(bounds) {}
  PF_LRect Bounds(const vhost::SampleRequest&) override { return bounds_; }
  bool Render(const vhost::SampleRequest& r, World& into) override {
    rendered.push_back(r.checkout_id);
    for (int32_t y = 0; y < into.height(); ++y) {
      for (int32_t x = 0; x < into.width(); ++x) {
        into.at<PF_Pixel>(x, y) = PF_Pixel{255, static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                                           static_cast<uint8_t>(r.checkout_id)};
      }
    }
    return !no_pixels.count(r.checkout_id);
  }
  std::vector<int32_t> rendered;
  std::set<int32_t> no_pixels;

 private:
  PF_LRect bounds_;
};

struct VisitCounter {
  std::vector<std::atomic<int>> hits;
  int32_t width;
  PF_EffectWorld* src;
  std::atomic<int> bad_in{0};
};

PF_Err CountVisit(void* refcon, int32_t x, int32_t y, PF_Pixel* in, PF_Pixel* out) {
  auto* v = static_cast<VisitCounter*>(refcon);
  v->hits[static_cast<size_t>(y) * v->width + x].fetch_add(1);
  const PF_Pixel* expected = reinterpret_cast<const PF_Pixel*>(
                                 static_cast<const uint8_t*>(v->src->data) + y * v->src->rowbytes) +
                             x;
  if (in != expected) v->bad_in.fetch_add(1);
  out->alpha = 7;
  return PF_Err_NONE;
}

TEST_F(HostTest, IterateVisitsEveryPixelOnceWithItsSourceOnAnyThreadCount) {
  for (int threads : {1, 3, 16}) {
    Host host(&ScriptedEntry);
    host.SetThreads(threads);
    std::vector<std::pair<int32_t, int32_t>> progress;
    host.SetProgress([&](int32_t current, int32_t total) { progress.push_back({current, total}); });
    World world(37, 53, Depth::k8, 0, 0, /*row_padding=*/12);
    VisitCounter v{std::vector<std::atomic<int>>(37 * 53), 37, world.get()};
    const PF_Err err = InCommand(host, [&](PF_InData* in) {
      return in->utils->iterate(in, 100, 500, world.get(), nullptr, &v, &CountVisit, world.get());
    });
    ASSERT_EQ(err, PF_Err_NONE);
    for (auto& h : v.hits) ASSERT_EQ(h.load(), 1) << threads << " threads";
    EXPECT_EQ(v.bad_in.load(), 0);
    EXPECT_TRUE(world.GuardsIntact());
    ASSERT_FALSE(progress.empty());
    for (size_t i = 1; i < progress.size(); ++i) {
      EXPECT_LE(progress[i - 1].first, progress[i].first);
    }
    EXPECT_EQ(progress.back().second, 500);
    EXPECT_LE(progress.back().first, 100 + 53);
  }
}

PF_Err FailAtRow(void*, int32_t, int32_t y, PF_Pixel*, PF_Pixel*) {
  return y == 20 ? 77 : 0;
}
PF_Err Nothing(void*, int32_t, int32_t, PF_Pixel*, PF_Pixel*) {
  return PF_Err_NONE;
}

TEST_F(HostTest, IteratePassesOnAPixelErrorAndStopsOnAbort) {
  Host host(&ScriptedEntry);
  host.SetThreads(4);
  World world(8, 40, Depth::k8);
  EXPECT_EQ(InCommand(host,
                      [&](PF_InData* in) {
                        return in->utils->iterate(in, 0, 40, nullptr, nullptr, nullptr, &FailAtRow,
                                                  world.get());
                      }),
            77);
  host.RequestAbort();
  EXPECT_EQ(InCommand(host,
                      [&](PF_InData* in) {
                        return in->utils->iterate(in, 0, 40, nullptr, nullptr, nullptr, &Nothing,
                                                  world.get());
                      }),
            PF_Interrupt_CANCEL);
  host.ClearAbort();
}

TEST_F(HostTest, FaultsHitTheNthCallOfOneCallbackOrOfAll) {
  Host host(&ScriptedEntry);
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
  any.InjectFault(Fault{"*", 3, 1234});
  std::vector<SPErr> results;
  InCommand(any, [&](PF_InData* in) {
    const void* suite = nullptr;
    for (int i = 0; i < 4; ++i) {
      results.push_back(in->pica_basicP->AcquireSuite(kPFHandleSuite, 2, &suite));
      if (results.back() == kSPNoError) in->pica_basicP->ReleaseSuite(kPFHandleSuite, 2);
    }
    return PF_Err_NONE;
  });
  EXPECT_EQ(results, (std::vector<SPErr>{0, 0, 1234, 0}));
  EXPECT_TRUE(any.SuiteBalance().empty());
  EXPECT_EQ(any.counters().suites_acquired, 3);
  EXPECT_EQ(any.counters().suites_released, 3);
}

// A handle the host did not hand out, or has freed already, is refused without
// being read: the host cannot trust the effect's pointer.
TEST_F(HostTest, HandleCallsRefuseHandlesThatAreNotLive) {
  Host host(&ScriptedEntry);
  struct Case {
    const char* what;
    std::function<PF_Handle(PF_InData*)> make;
  } cases[] = {
      {"disposed already",
       [](PF_InData* in) {
         PF_Handle h = in->utils->host_new_handle(16);
         in->utils->host_dispose_handle(h);
         return h;
       }},
      {"a pointer-sized block of the effect's own",
       [](PF_InData*) {
         static void* foreign = nullptr;
         return reinterpret_cast<PF_Handle>(&foreign);
       }},
  };
  for (const Case& c : cases) {
    InCommand(host, [&](PF_InData* in) {
      PF_Handle h = c.make(in);
      EXPECT_EQ(in->utils->host_lock_handle(h), nullptr) << c.what;
      in->utils->host_unlock_handle(h);
      EXPECT_EQ(in->utils->host_get_handle_size(h), 0u) << c.what;
      in->utils->host_dispose_handle(h);
      EXPECT_EQ(host.counters().handles_alive, 0) << c.what;
      return PF_Err_NONE;
    });
  }
}

TEST_F(HostTest, SuiteFaultsAndUnknownSuites) {
  Host host(&ScriptedEntry);
  host.SetSuiteFault(kPFWorldSuite, 2, vhost::SuiteFault::kMissing);
  host.SetSuiteFault(kPFIterateFloatSuite, 1, vhost::SuiteFault::kNull);
  InCommand(host, [&](PF_InData* in) {
    const void* suite = reinterpret_cast<const void*>(1);
    EXPECT_NE(in->pica_basicP->AcquireSuite(kPFWorldSuite, 2, &suite), kSPNoError);
    EXPECT_EQ(in->pica_basicP->AcquireSuite(kPFIterateFloatSuite, 1, &suite), kSPNoError);
    EXPECT_EQ(suite, nullptr);
    EXPECT_NE(in->pica_basicP->AcquireSuite(kPFWorldSuite, 1, &suite), kSPNoError);
    EXPECT_EQ(in->pica_basicP->AcquireSuite(kPFParamUtilsSuite, 2, &suite), kSPNoError);
    EXPECT_NE(suite, nullptr);
    return PF_Err_NONE;
  });
  // The param-utils suite was never released.
  EXPECT_EQ(host.SuiteBalance().size(), 1u);
  EXPECT_EQ(host.counters().suites_outstanding, 1);
}

TEST_F(HostTest, FrameCarriesPreRenderDataChecksInLeftoversAndCallsTheDeleter) {
  Host host(&ScriptedEntry);
  GradientLayer layer(PF_LRect{2, 3, 12, 9});
  layer.no_pixels.insert(1001);
  static std::atomic<int> deleted{0};
  deleted = 0;
  void* handed_over = nullptr;
  std::vector<PF_EffectWorld> worlds;  // copies: the host frees the sample worlds
  std::vector<bool> had_pixels;
  g_script = [&](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, void* extra) -> PF_Err {
    if (cmd == PF_Cmd_SMART_PRE_RENDER) {
      auto* pre = static_cast<PF_PreRenderExtra*>(extra);
      PF_CheckoutResult result;
      for (int32_t id : {1000, 1001}) {
        PF_Err err = pre->cb->checkout_layer(in->effect_ref, 0, id, &pre->input->output_request, id,
                                             0, in->time_scale, &result);
        if (err) return err;
      }
      EXPECT_EQ(result.max_result_rect.left, 2);
      EXPECT_EQ(result.result_rect.right, 10);  // clipped to the request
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
        PF_EffectWorld* w = reinterpret_cast<PF_EffectWorld*>(1);
        EXPECT_EQ(sr->cb->checkout_layer_pixels(in->effect_ref, id, &w), PF_Err_NONE);
        had_pixels.push_back(w != nullptr);
        worlds.push_back(w ? *w : PF_EffectWorld{});
      }
      PF_EffectWorld* unknown = nullptr;
      EXPECT_EQ(sr->cb->checkout_layer_pixels(in->effect_ref, 1002, &unknown),
                PF_Err_BAD_CALLBACK_PARAM);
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
      EXPECT_EQ(format, PF_PixelFormat_ARGB128);
      return PF_Err_NONE;
    }
    return PF_Err_NONE;
  };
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
  EXPECT_EQ(worlds[0].width, 10);
  EXPECT_EQ(report.left_checked_out, (std::vector<int32_t>{1000}));
  EXPECT_EQ(host.counters().layer_checkouts_outstanding, 0);
  EXPECT_EQ(report.checkouts.size(), 2u);
  EXPECT_EQ(output.width(), 10);
  EXPECT_TRUE(report.guards_intact);
}

TEST(WorldTest, StartsTransparentBlackAndItsGuardsSeeStrayWrites) {
  World w(5, 4, Depth::k16, 0, 0, 6);
  for (uint8_t b : w.PackedBytes()) ASSERT_EQ(b, 0);
  EXPECT_TRUE(w.GuardsIntact());
  w.row_bytes(2)[5 * sizeof(PF_Pixel16)] = 1;  // into the row padding
  EXPECT_FALSE(w.GuardsIntact());
  const int64_t alive = World::Alive();
  { World other(1, 1, Depth::k8); }
  EXPECT_EQ(World::Alive(), alive);
}

TEST(ModuleTest, ExplainsWhyALibraryDoesNotLoad) {
  std::string error;
  EXPECT_EQ(vhost::Module::Open("/nonexistent/Mirevo.so", &error), nullptr);
  EXPECT_NE(error.find("cannot load"), std::string::npos);
}

}  // namespace
