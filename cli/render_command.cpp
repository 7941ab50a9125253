/*
 * Renders a range of frames through one effect module and writes each as an image file, with a
 * second file without the effect and a contact sheet on request. RunRender loads the effect first,
 * since its registered controls are needed to parse the options into a Scene; then it opens the
 * layer, checks the output names, hands the control values to the host and enters the frame loop.
 * Failures leave through Fail, which turns a message into an exit status. A signal handler reaches
 * the running render through two global atomics that InterruptScope manages, and the loop polls
 * one of them.
 */
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "cli/commands.h"
#include "cli/contact_sheet.h"
#include "cli/controls.h"
#include "cli/image_io.h"
#include "cli/image_read.h"
#include "cli/layers.h"
#include "cli/plugin.h"
#include "cli/progress.h"
#include "host/host.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;

constexpr int CONTACT_FRAMES = 4;
const char* const COMPARE_TAG = "_without";

std::atomic<bool> g_cancel{false};
// Borrowed from RunRender's stack and non-null just while an InterruptScope lives, so the handler
// tests it before use.
std::atomic<vhost::Host*> g_host{nullptr};

// Only lock-free atomic stores: the host's iterate sees the abort at its next
// row block and the effect returns the interrupt.
extern "C" void OnInterrupt(int) {
  // The flag is set before the host is asked to abort, so when a render returns because of that
  // abort, RunRender's own check of g_cancel already sees it.
  g_cancel.store(true);
  vhost::Host* host = g_host.load();
  if (host) host->RequestAbort();
}

// Routes SIGINT and SIGTERM to OnInterrupt for its lifetime and puts the previous handlers back
// afterwards. The host must outlive the scope, and two scopes must not overlap, because they would
// share the same two globals.
class InterruptScope {
 public:
  explicit InterruptScope(vhost::Host* host) {
    // The globals are ready before the first handler goes in: a signal landing straight after
    // sigaction finds the right host, and its cancel flag is not wiped by this store.
    g_cancel.store(false);
    g_host.store(host);
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
  }
  ~InterruptScope() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    g_host.store(nullptr);
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "velltrace: %s\n", message.c_str());
  return status;
}

std::string Decimal(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Would writing `target` replace one of the layer's source files?
bool Overwrites(const std::string& target, const std::vector<std::string>& sources) {
  // equivalent compares the files themselves, not the spelling of their names, so a relative path
  // or a link to a source is caught too. A target that does not exist has nothing to replace.
  std::error_code ec;
  if (!fs::exists(target, ec)) return false;
  for (const std::string& s : sources) {
    if (fs::equivalent(target, s, ec)) return true;
  }
  return false;
}

}  // namespace

int RunRender(const RawOptions& raw) {
  // The effect first: its controls decide what values are valid.
  PluginFiles files;
  std::string error;
  if (!ResolvePlugin(raw.count("plugin") ? raw.at("plugin").text : "", &files, &error)) {
    return Fail(EXIT_BAD_INPUT, error);
  }
  // A descriptor that comes from a library is checked before the module is opened, so a plug-in of
  // another kind is refused without its entry point being called.
  if (files.descriptor_from_library) {
    vhost::Descriptor descriptor;
    if (!ReadPluginDescriptor(files, &descriptor, &error)) {
      return Fail(EXIT_BAD_INPUT, "--plugin " + files.descriptor_path + ": " + error);
    }
    if (vhost::FourCCText(descriptor.kind) != "eFKT") {
      return Fail(EXIT_BAD_INPUT, "--plugin " + files.descriptor_path +
                                      ": its descriptor is not "
                                      "an effect's (kind " +
                                      vhost::FourCCText(descriptor.kind) + ")");
    }
  }
  auto module = vhost::Module::Open(files.module_path, &error);
  if (!module) return Fail(EXIT_BAD_INPUT, error);
  vhost::Host host(module->entry());
  host.SetRecording(false);  // a long render would keep every call otherwise
  PF_Err err = host.GlobalSetup();
  if (err)
    return Fail(EXIT_FAILED, "the effect failed global set-up (error " + std::to_string(err) + ")");
  const PF_OutFlags2 flags2 = host.out_data().out_flags2;
  if (!(flags2 & PF_OutFlag2_SUPPORTS_SMART_RENDER)) {
    return Fail(EXIT_FAILED,
                "the effect does not declare smart render, the only way this host renders");
  }
  err = host.ParamsSetup();
  if (err)
    return Fail(EXIT_FAILED,
                "the effect failed to register its controls (error " + std::to_string(err) + ")");
  EffectControls controls;
  if (!FindEffectControls(DescribeControls(host.params()), &controls, &error)) {
    return Fail(EXIT_FAILED, error);
  }

  Scene scene;
  if (!ParseScene(raw, controls, &scene, &error)) return Fail(EXIT_BAD_INPUT, error);
  const PF_OutFlags flags = host.out_data().out_flags;
  if (scene.depth == vhost::Depth::k16 && !(flags & PF_OutFlag_DEEP_COLOR_AWARE)) {
    return Fail(EXIT_BAD_INPUT, "--depth: the effect does not render 16-bit worlds");
  }
  if (scene.depth == vhost::Depth::k32 && !(flags2 & PF_OutFlag2_FLOAT_COLOR_AWARE)) {
    return Fail(EXIT_BAD_INPUT, "--depth: the effect does not render float worlds");
  }
  const int threads = scene.threads;
  HostBlur blur;
  blur.on = scene.host_blur;
  blur.samples = scene.host_blur_samples;
  // The composition shutter is stored as a 16.16 fraction of a frame: 180 degrees is 32768, which
  // gives 0.5 here.
  blur.shutter_fraction = scene.comp_shutter_angle / 65536.0;
  blur.phase_fraction = scene.comp_shutter_phase / 65536.0;
  // Zero threads means one per hardware thread, and hardware_concurrency may itself return 0 when
  // it cannot tell, hence the floor of 1.
  const int draw_threads =
      threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  // The layer, opened and checked before anything is written.
  std::unique_ptr<vhost::LayerSource> layer;
  SequenceLayer* sequence_layer = nullptr;
  std::vector<std::string> sources;
  if (scene.layer == LayerKind::kImage) {
    Image image;
    if (!ReadImage(scene.layer_path, &image, &error)) {
      return Fail(EXIT_BAD_INPUT, raw.at("layer-image").origin + ": " + error);
    }
    if (!scene.size_given) {
      scene.width = image.width;
      scene.height = image.height;
    }
    ImageTransform transform{scene.position, scene.rotation, scene.scale};
    layer = std::make_unique<AnimatedLayer>(scene.width, scene.height, std::move(image), transform,
                                            blur, draw_threads);
    sources.push_back(scene.layer_path);
  } else if (scene.layer == LayerKind::kSequence) {
    FramePattern pattern;
    FramePattern::Parse(scene.layer_path, &pattern, &error);
    Sequence sequence;
    if (!ScanSequence(pattern, &sequence, &error)) {
      return Fail(EXIT_BAD_INPUT, raw.at("layer-sequence").origin + ": " + error);
    }
    // Every file these frames can show is read once now, so that one broken
    // past its header is bad input, not a failure after frames were written.
    // A checkout of frame f lies within the phase plus the longer shutter of
    // f's start; a frame more on either side covers the rounding.
    const int64_t duration = scene.rate->frame_duration;
    // The two angles have different units: the effect's is in 16.16 degrees and needs the division
    // by 360, the composition's is already a fraction of a frame. With 180 degrees in both and a
    // phase of -90, shutter is 0.5, the phase adds 0.25, ceil gives 1 and reach is three frame
    // durations, so a render from frame 10 checks files from the time of frame 7.
    const double shutter = std::max(scene.shutter_angle / 65536.0 / 360.0,
                                    std::fabs(scene.comp_shutter_angle / 65536.0));
    const int64_t reach =
        duration * (2 + static_cast<int64_t>(
                            std::ceil(shutter + std::fabs(scene.comp_shutter_phase / 65536.0))));
    if (!CheckSequenceFiles(sequence, scene.layer_rate, scene.rate->time_scale,
                            scene.first_frame * duration - reach,
                            scene.last_frame * duration + reach, &error)) {
      return Fail(EXIT_BAD_INPUT, raw.at("layer-sequence").origin + ": " + error);
    }
    if (!scene.size_given) {
      scene.width = sequence.width;
      scene.height = sequence.height;
    }
    // Copied before the sequence is moved into the layer; the paths are needed below to refuse
    // outputs that land on a source.
    sources = sequence.paths;
    auto s = std::make_unique<SequenceLayer>(std::move(sequence), scene.layer_rate);
    sequence_layer = s.get();
    layer = std::move(s);
  } else {
    layer = std::make_unique<AnimatedLayer>(scene.width, scene.height, blur, draw_threads);
  }

  const FramePattern compare_pattern = scene.output.WithSuffixBeforeExtension(COMPARE_TAG);
  // Names are checked for the whole range before rendering, so a clash at the last frame is found
  // before any file is written. The names of the files without the effect are checked even if none
  // are asked for.
  for (int64_t f = scene.first_frame; f <= scene.last_frame; ++f) {
    for (const std::string& name : {scene.output.Format(f), compare_pattern.Format(f)}) {
      if (Overwrites(name, sources)) {
        return Fail(EXIT_BAD_INPUT,
                    "--output: " + name + " would overwrite the layer's own source");
      }
    }
  }
  if (!scene.contact_sheet.empty() && Overwrites(scene.contact_sheet, sources)) {
    return Fail(EXIT_BAD_INPUT, "--contact-sheet: " + scene.contact_sheet +
                                    " would overwrite the layer's own source");
  }
  if (!scene.quiet && !files.note.empty())
    std::fprintf(stderr, "velltrace: %s\n", files.note.c_str());

  // The controls as the host stores them, then the UI update a host sends.
  host.SetParamValue(controls.samples.index, scene.samples);
  host.SetParamValue(controls.override_shutter.index, scene.override_shutter);
  host.SetParamValue(controls.shutter_angle.index, scene.shutter_angle);
  host.SetParamValue(controls.native_blur.index, scene.native_blur);
  err = host.UpdateParamsUI();
  if (err)
    return Fail(EXIT_FAILED,
                "the effect failed the controls' UI update (error " + std::to_string(err) + ")");
  host.SetThreads(threads);

  const CompRate& rate = *scene.rate;
  const int64_t count = scene.last_frame - scene.first_frame + 1;
  Progress progress(count, scene.quiet);
  host.SetProgress([&progress](int32_t current, int32_t total) { progress.Pass(current, total); });
  const SampleType file_type = FileSampleType(scene.output_ext, scene.depth);
  const SampleType compare_type = file_type;
  std::unique_ptr<ContactSheet> sheet;
  if (!scene.contact_sheet.empty()) {
    std::string caption = std::to_string(scene.samples) + " samples, ";
    // Each angle is brought to degrees in its own way. With 16 samples, an override of 180 and
    // native blur on, the caption reads: 16 samples, shutter angle 180 deg, native blur on.
    caption += scene.override_shutter
                   ? "shutter angle " + Decimal(scene.shutter_angle / 65536.0)
                   : "composition shutter " + Decimal(scene.comp_shutter_angle / 65536.0 * 360.0);
    caption += scene.native_blur_on ? " deg, native blur on" : " deg";
    sheet = std::make_unique<ContactSheet>(
        scene.width, scene.height,
        ContactFrames(scene.first_frame, scene.last_frame, CONTACT_FRAMES), caption);
  }

  // From here on a Ctrl-C is a request that the loop answers between its steps. Declared after
  // host, so it is destroyed first and the handler cannot reach a dead host.
  InterruptScope interrupts(&host);
  int64_t written = 0;
  // Reads written by reference, so the count is that of the moment of the call. A frame past the
  // last one marks a cancel after the loop: with frames 0 to 9, passing 10 prints "after the last
  // frame".
  auto cancelled = [&](int64_t frame) {
    progress.Clear();
    const std::string where =
        frame > scene.last_frame ? "after the last frame" : "at frame " + std::to_string(frame);
    return Fail(EXIT_CANCELLED, "cancelled " + where + "; " + std::to_string(written) + " of " +
                                    std::to_string(count) + " frames were written whole");
  };
  for (int64_t f = scene.first_frame; f <= scene.last_frame; ++f) {
    if (g_cancel.load()) return cancelled(f);
    progress.BeginFrame(f - scene.first_frame, f);
    vhost::FrameSpec spec;
    spec.current_time = static_cast<int32_t>(f * rate.frame_duration);
    spec.time_step = rate.frame_duration;
    spec.time_scale = rate.time_scale;
    spec.total_time = static_cast<int32_t>((scene.last_frame + 1) * rate.frame_duration);
    spec.shutter_angle = scene.comp_shutter_angle;
    spec.shutter_phase = scene.comp_shutter_phase;
    spec.depth = scene.depth;
    spec.request_rect = PF_LRect{0, 0, scene.width, scene.height};
    vhost::World output;
    vhost::FrameReport report;
    err = host.RenderFrame(spec, *layer, &output, &report);
    // Cancellation is tested before the other outcomes, so an abort is not reported as a failure
    // of the effect. A frame that finished just as the signal came is dropped unwritten.
    if (err == PF_Interrupt_CANCEL || g_cancel.load()) return cancelled(f);
    // Ahead of err: a layer file that could not be read is the cause worth naming, whether or not
    // the effect returned an error because of it.
    if (sequence_layer && sequence_layer->failed()) {
      progress.Clear();
      return Fail(EXIT_FAILED, "frame " + std::to_string(f) + ": " + sequence_layer->error());
    }
    if (err) {
      progress.Clear();
      return Fail(EXIT_FAILED, "the effect failed frame " + std::to_string(f) + " with error " +
                                   std::to_string(err) +
                                   (report.render_sent ? " in render" : " in pre-render"));
    }
    if (!report.guards_intact) {
      progress.Clear();
      return Fail(EXIT_FAILED, "the effect wrote outside a world in frame " + std::to_string(f));
    }
    const vhost::World canvas = PlaceOnCanvas(output, scene.width, scene.height);
    const std::string name = scene.output.Format(f);
    if (!WriteImageAtomic(WorldToImage(canvas, file_type), name, &error)) {
      progress.Clear();
      return Fail(EXIT_FAILED, error);
    }
    // Counted once the effect's own file is complete; the file without the effect, written below,
    // does not change the count in a cancel message.
    ++written;
    if (scene.compare || (sheet && sheet->Wants(f))) {
      // The layer as the host shows it without the effect: at the frame's
      // time, with its own motion blur over the frame when that is on.
      vhost::SampleRequest plain;
      plain.what_time = spec.current_time;
      plain.time_step = spec.time_step;
      plain.time_scale = spec.time_scale;
      plain.depth = spec.depth;
      plain.request.rect = spec.request_rect;
      const PF_LRect b = layer->Bounds(plain);
      // The world covers the layer's bounds, which need not match the frame, and keeps their left
      // and top as its origin. The max turns an inverted rectangle into an empty one: left 100 and
      // right 40 give width 0, not -60.
      vhost::World without(std::max(0, b.right - b.left), std::max(0, b.bottom - b.top), spec.depth,
                           b.left, b.top);
      layer->Render(plain, without);
      const vhost::World without_canvas = PlaceOnCanvas(without, scene.width, scene.height);
      if (scene.compare && !WriteImageAtomic(WorldToImage(without_canvas, compare_type),
                                             compare_pattern.Format(f), &error)) {
        progress.Clear();
        return Fail(EXIT_FAILED, error);
      }
      // Asked again because --compare alone also leads here, on frames the sheet does not show.
      if (sheet && sheet->Wants(f)) sheet->Add(f, without_canvas, canvas);
    }
    progress.EndFrame();
  }
  // Ctrl-C while the last frame's files were written: they are whole, but
  // the user stopped the run, so no sheet follows and the status says so.
  if (g_cancel.load()) return cancelled(scene.last_frame + 1);
  progress.Clear();
  if (sheet && !sheet->Write(scene.contact_sheet, &error)) return Fail(EXIT_FAILED, error);
  if (!scene.quiet) {
    std::fprintf(stderr,
                 "velltrace: rendered %lld frame%s (%dx%d, %d-bit, %d samples) to %s in %.1f s\n",
                 static_cast<long long>(count), count == 1 ? "" : "s", scene.width, scene.height,
                 static_cast<int>(scene.depth), scene.samples, scene.output.text().c_str(),
                 progress.seconds());
    if (sheet) std::fprintf(stderr, "velltrace: contact sheet %s\n", scene.contact_sheet.c_str());
  }
  return EXIT_OK;
}

}  // namespace vcli
