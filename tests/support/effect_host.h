// What the host-driven effect tests share: a host running the linked effect,
// a fixture that proves every suite, handle and checkout was given back, and
// layers that fill sample worlds in every depth.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/world.h"
#include "shell/main_entry.h"

namespace veffect::testing_support {

// The strict host every effect test runs on: it moves unlocked blocks,
// poisons released suites, crops and pads sample worlds and shuffles iterate.
// VELLTRACE_HOST_SEED=n replays the tests with another seed.
inline vhost::HostOptions StrictHostOptions() {
  uint64_t seed = 1;
  if (const char* text = std::getenv("VELLTRACE_HOST_SEED")) seed = std::strtoull(text, nullptr, 0);
  return vhost::HostOptions::Strict(seed);
}

// The host's contract violations, one a line, for a failure message.
inline std::string ViolationText(const vhost::Host& host) {
  std::string text;
  for (const vhost::Violation& v : host.Violations()) text += v.what + " (in " + v.during + ")\n";
  return text;
}

// A colour on the nominal 0..1 scale, put into a depth's channel.
template <class P>
P MakePixel(double a, double r, double g, double b) {
  if constexpr (std::is_same_v<P, PF_PixelFloat>) {
    return P{static_cast<float>(a), static_cast<float>(r), static_cast<float>(g),
             static_cast<float>(b)};
  } else {
    using C = decltype(P::alpha);
    const double max = std::is_same_v<P, PF_Pixel> ? 255.0 : 32768.0;
    auto q = [&](double v) { return static_cast<C>(std::lround(v * max)); };
    return P{q(a), q(r), q(g), q(b)};
  }
}

// Fills a sample world from a function of its pixel, in the world's depth.
using ColourFn = std::function<void(int32_t x, int32_t y, double rgba[4])>;
inline void Fill(vhost::World& world, const ColourFn& colour) {
  for (int32_t y = 0; y < world.height(); ++y) {
    for (int32_t x = 0; x < world.width(); ++x) {
      double c[4];
      colour(x, y, c);
      switch (world.depth()) {
        case vhost::Depth::k8:
          world.at<PF_Pixel>(x, y) = MakePixel<PF_Pixel>(c[0], c[1], c[2], c[3]);
          break;
        case vhost::Depth::k16:
          world.at<PF_Pixel16>(x, y) = MakePixel<PF_Pixel16>(c[0], c[1], c[2], c[3]);
          break;
        case vhost::Depth::k32:
          world.at<PF_PixelFloat>(x, y) = MakePixel<PF_PixelFloat>(c[0], c[1], c[2], c[3]);
          break;
      }
    }
  }
}

// A layer of one colour over fixed bounds; chosen checkouts come back
// without pixels or with bounds of their own.
class SolidLayer : public vhost::LayerSource {
 public:
  explicit SolidLayer(PF_LRect bounds, double a = 1, double r = 1, double g = 0.5, double b = 0)
      : bounds_(bounds), colour_{a, r, g, b} {}
  std::set<int32_t> no_pixels;
  std::function<void(int32_t checkout_id, PF_LRect* bounds)> bounds_for;

  PF_LRect Bounds(const vhost::SampleRequest& request) override {
    PF_LRect b = bounds_;
    if (bounds_for) bounds_for(request.checkout_id, &b);
    return b;
  }
  bool Render(const vhost::SampleRequest& request, vhost::World& into) override {
    if (no_pixels.count(request.checkout_id)) return false;
    Fill(into, [&](int32_t, int32_t, double c[4]) {
      for (int i = 0; i < 4; ++i) c[i] = colour_[i];
    });
    return true;
  }

 private:
  PF_LRect bounds_;
  double colour_[4];
};

// A partly transparent pattern that moves right and down with time.
class MovingLayer : public vhost::LayerSource {
 public:
  static constexpr int32_t WIDTH = 23;
  static constexpr int32_t HEIGHT = 17;
  static PF_LRect BoundsAt(int32_t what_time) {
    const int32_t left = 5 + what_time / 40;
    const int32_t top = -3 + what_time / 90;
    return PF_LRect{left, top, left + WIDTH, top + HEIGHT};
  }
  static void Colour(int32_t x, int32_t y, int32_t what_time, double c[4]) {
    const int32_t t = what_time < 0 ? -what_time : what_time;
    c[0] = ((x * 7 + y * 3 + t) % 6) / 5.0;  // transparent, partial and opaque
    c[1] = ((x * 13 + t) % 17) / 16.0;
    c[2] = ((y * 5 + x) % 11) / 10.0;
    c[3] = ((x + y + t / 7) % 9) / 8.0;
  }

  PF_LRect Bounds(const vhost::SampleRequest& request) override {
    return BoundsAt(request.what_time);
  }
  bool Render(const vhost::SampleRequest& request, vhost::World& into) override {
    const int32_t t = request.what_time;
    Fill(into, [t](int32_t x, int32_t y, double c[4]) { Colour(x, y, t, c); });
    return true;
  }
};

// Runs the effect linked into the test. Every test ends with every suite
// released, every handle disposed of, every checkout given back and no
// contract of the host broken.
class EffectHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host.GlobalSetup(), PF_Err_NONE);
    ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
    host.ClearCalls();
  }
  void TearDown() override {
    const vhost::Counters c = host.counters();
    EXPECT_EQ(c.suites_outstanding, 0);
    EXPECT_TRUE(host.SuiteBalance().empty());
    EXPECT_EQ(c.handles_alive, 0);
    EXPECT_EQ(c.layer_checkouts_outstanding, 0);
    EXPECT_EQ(c.param_checkouts_outstanding, 0);
    EXPECT_EQ(c.violations, 0) << ViolationText(host);
  }

  // A frame whose output covers the request whatever the layer reports.
  static vhost::FrameSpec Frame(vhost::Depth depth = vhost::Depth::k8) {
    vhost::FrameSpec spec;
    spec.depth = depth;
    spec.request_rect = PF_LRect{-200, -200, 200, 200};
    return spec;
  }

  // The ids of the calls named `name`, from their first argument.
  std::vector<int64_t> FirstArgs(const std::string& name) const {
    std::vector<int64_t> out;
    for (const vhost::CallRecord& r : host.CallsNamed(name)) {
      out.push_back(r.args.empty() ? -1 : r.args[0]);
    }
    return out;
  }
  int CallCount(const std::string& name) const {
    return static_cast<int>(host.CallsNamed(name).size());
  }

  vhost::Host host{&MainEntry, StrictHostOptions()};
};

}  // namespace veffect::testing_support
