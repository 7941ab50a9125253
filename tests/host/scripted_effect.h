// A stand-in effect for the host's own tests: each test scripts what the
// effect does inside a command, so that every callback can be driven without
// the real effect's rules in the way.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "host/host.h"
#include "host/world.h"

namespace host_testing {

using Script = std::function<PF_Err(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef**, void*)>;

inline Script& CurrentScript() {
  static Script script;
  return script;
}

inline PF_Err ScriptedEntry(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[],
                            PF_LayerDef*, void* extra) {
  return CurrentScript() ? CurrentScript()(cmd, in, out, params, extra) : PF_Err_NONE;
}

// Runs `body` inside a command, as the effect would run it.
inline PF_Err InCommand(vhost::Host& host, const std::function<PF_Err(PF_InData*)>& body) {
  CurrentScript() = [&](PF_Cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, void*) {
    return body(in);
  };
  return host.Send(PF_Cmd_ABOUT);
}

class ScriptedHostTest : public ::testing::Test {
 protected:
  void TearDown() override { CurrentScript() = nullptr; }
  void Script(host_testing::Script script) { CurrentScript() = std::move(script); }
  PF_Err InCommand(vhost::Host& host, const std::function<PF_Err(PF_InData*)>& body) {
    return host_testing::InCommand(host, body);
  }
  // The violations' descriptions, in order.
  static std::vector<std::string> Whats(const vhost::Host& host) {
    std::vector<std::string> out;
    for (const vhost::Violation& v : host.Violations()) out.push_back(v.what);
    return out;
  }
};

// A source whose pixels encode their own place in layer coordinates, for
// checking where a sample world lies and what `in` points at.
class GradientLayer : public vhost::LayerSource {
 public:
  explicit GradientLayer(PF_LRect bounds) : bounds_(bounds) {}
  PF_LRect Bounds(const vhost::SampleRequest&) override { return bounds_; }
  bool Render(const vhost::SampleRequest& r, vhost::World& into) override {
    rendered.push_back(r.checkout_id);
    for (int32_t y = 0; y < into.height(); ++y) {
      for (int32_t x = 0; x < into.width(); ++x) {
        into.at<PF_Pixel>(x, y) = PF_Pixel{255, static_cast<uint8_t>(x + into.get()->origin_x),
                                           static_cast<uint8_t>(y + into.get()->origin_y),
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

}  // namespace host_testing
