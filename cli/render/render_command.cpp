// `velltrace render`, as stages read top to bottom: load the effect, check the
// scene against its controls, set up the layer and the output, set the
// controls, run the frame loop, and say what was done.
#include <algorithm>
#include <cstdio>
#include <thread>

#include "cli/commands.h"
#include "cli/render/effect.h"
#include "cli/render/frame_loop.h"
#include "cli/render/layer_stage.h"
#include "cli/render/output.h"
#include "cli/scene.h"
#include "host/cpu_budget.h"
#include "host/frame_memory.h"
#include "media/parallel.h"
#include "media/text.h"

namespace vcli {

constexpr uint64_t KEPT_FRAMES = 8;
constexpr uint64_t KEPT_BYTES = uint64_t{512} << 20;

EffectControls RenderControls(const Effect& effect) {
  if (effect.files.descriptor_from_library && vhost::FourCCText(effect.descriptor.kind) != "eFKT") {
    throw Failure(EXIT_BAD_INPUT, "--plugin " + effect.files.descriptor_path +
                                      ": its descriptor is not an effect's (kind " +
                                      vhost::FourCCText(effect.descriptor.kind) + ")");
  }
  if (!(effect.out_flags2 & PF_OutFlag2_SUPPORTS_SMART_RENDER)) {
    throw Failure(EXIT_FAILED,
                  "the effect does not declare smart render, the only way this host renders");
  }
  EffectControls controls;
  std::string error;
  if (!FindEffectControls(effect.controls, &controls, &error)) throw Failure(EXIT_FAILED, error);
  return controls;
}

Scene CheckScene(const Options& raw, const EffectControls& controls, const Effect& effect) {
  Scene scene;
  std::string error;
  if (!ParseScene(raw, controls, &scene, &error)) throw Failure(EXIT_BAD_INPUT, error);
  if (scene.depth == vhost::Depth::k16 && !(effect.out_flags & PF_OutFlag_DEEP_COLOR_AWARE)) {
    throw Failure(EXIT_BAD_INPUT, "--depth: the effect does not render 16-bit worlds");
  }
  if (scene.depth == vhost::Depth::k32 && !(effect.out_flags2 & PF_OutFlag2_FLOAT_COLOR_AWARE)) {
    throw Failure(EXIT_BAD_INPUT, "--depth: the effect does not render float worlds");
  }
  return scene;
}

namespace {

// The controls as the host stores them, then the UI update a host sends.
void SetControls(vhost::Host& host, const EffectControls& controls, const Scene& scene) {
  host.SetParamValue(controls.samples.index, scene.samples);
  host.SetParamValue(controls.override_shutter.index, scene.override_shutter);
  host.SetParamValue(controls.shutter_angle.index, scene.shutter_angle);
  host.SetParamValue(controls.native_blur.index, scene.native_blur);
  const PF_Err err = host.UpdateParamsUI();
  if (err) {
    throw Failure(EXIT_FAILED,
                  "the effect failed the controls' UI update (error " + std::to_string(err) + ")");
  }
  host.SetThreads(scene.threads);
}

void Say(const Scene& scene, const char* format, const std::string& text) {
  if (!scene.quiet) std::fprintf(stderr, format, text.c_str());
}

void SayDone(const Scene& scene, const RunReport& report, const FrameOutput& output) {
  if (scene.quiet) return;
  if (report.rendered > 0 || report.skipped == 0) {
    std::fprintf(
        stderr, "velltrace: rendered %s (%dx%d, %d-bit, %s) to %s in %.1f s\n",
        Count(report.rendered, "frame", "frames").c_str(), scene.width, scene.height,
        static_cast<int>(scene.depth), Count(scene.samples, "sample", "samples").c_str(),
        scene.output_movie.empty() ? scene.output.text().c_str() : scene.output_movie.c_str(),
        report.seconds);
  }
  if (report.skipped > 0) {
    std::fprintf(stderr, "velltrace: skipped %s whose files exist (--no-clobber)\n",
                 Count(report.skipped, "frame", "frames").c_str());
  }
  if (output.has_contact_sheet()) Say(scene, "velltrace: contact sheet %s\n", scene.contact_sheet);
  if (output.kept_contact_sheet()) {
    Say(scene, "velltrace: contact sheet %s exists, left as it was (--no-clobber)\n",
        scene.contact_sheet);
  }
}

}  // namespace

int RunRender(const Options& raw) {
  // The effect first: its controls decide what values are valid.
  const std::unique_ptr<Effect> effect =
      LoadEffect(raw.count("plugin") ? raw.at("plugin").text : "", false);
  const EffectControls controls = RenderControls(*effect);
  Scene scene = CheckScene(raw, controls, *effect);
  UseThreads(scene.threads);
  SetReporting(ReportingOf(scene));
  const int draw_threads = scene.threads > 0 ? scene.threads : vhost::CpuBudget();
  LayerSetup layer = SetUpLayer(raw, &scene, draw_threads);
  // After the layer's set-up, which picks the depth a float file is drawn at.
  const LayerRangeWarning range_warning(scene);
  // Worlds of the frame's size come and go every frame: a few frames' worth
  // of their memory is kept for the next ones instead of mapped afresh.
  vhost::KeepFrameMemory(std::min(KEPT_BYTES, KEPT_FRAMES * static_cast<uint64_t>(scene.width) *
                                                  static_cast<uint64_t>(scene.height) *
                                                  vhost::PixelBytes(scene.depth)));
  FrameOutput output(scene, layer.files, layer.colour);
  output.CarryChannels(layer.channels);
  if (!effect->files.note.empty()) Say(scene, "velltrace: %s\n", effect->files.note);
  SetControls(*effect->host, controls, scene);
  const RunReport report = RenderFrames(*effect->host, scene, layer, output);
  SayDone(scene, report, output);
  return EXIT_OK;
}

}  // namespace vcli
