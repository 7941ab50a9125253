#include "cli/render/frame_loop.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/failure.h"
#include "cli/render/progress.h"
#include "host/cpu_budget.h"
#include "media/pixels.h"
#include "media/text.h"

namespace vcli {
namespace {

std::atomic<bool> g_cancel{false};
std::atomic<int> g_signal{0};
std::atomic<vhost::Host*> g_host{nullptr};

// Only lock-free atomic stores: the host's iterate sees the abort at its next
// row block and the effect returns the interrupt.
extern "C" void OnInterrupt(int signal) {
  g_signal.store(signal);
  g_cancel.store(true);
  vhost::Host* host = g_host.load();
  if (host) host->RequestAbort();
}

class InterruptScope {
 public:
  explicit InterruptScope(vhost::Host* host) {
    g_cancel.store(false);
    g_signal.store(0);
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

// Stops the run before the `index`th frame after Ctrl-C, once the writers are
// done: the frames counted are those whose files are whole on disk. A write
// that failed meanwhile is reported instead.
Failure Cancelled(const Scene& scene, int64_t index, RunReport report, FrameOutput& output) {
  output.Settle();
  report.rendered = output.written();
  const int64_t count = FrameCount(scene);
  const std::string where =
      index >= count ? "after the last frame" : "at frame " + std::to_string(FrameAt(scene, index));
  const bool term = g_signal.load() == SIGTERM;
  std::string message = (term ? "terminated " : "cancelled ") + where + "; " +
                        std::to_string(report.rendered) + " of " +
                        Count(count, "frame was", "frames were") + " written whole";
  if (!scene.output_movie.empty()) {
    message = (term ? "terminated " : "cancelled ") + where + "; " +
              (output.placed_movie() ? scene.output_movie + " was written whole"
                                     : std::string("no movie was written"));
  }
  if (report.skipped > 0) message += ", " + std::to_string(report.skipped) + " skipped";
  return Failure(term ? EXIT_TERMINATED : EXIT_CANCELLED, message);
}

}  // namespace

vhost::FrameSpec FrameSpecOf(const Scene& scene, int64_t frame) {
  const CompRate& rate = scene.rate;
  vhost::FrameSpec spec;
  spec.current_time = static_cast<int32_t>(frame * rate.frame_duration);
  spec.time_step = rate.frame_duration;
  spec.time_scale = rate.time_scale;
  // A duration, so at least a frame when every frame rendered is negative.
  spec.total_time =
      static_cast<int32_t>(std::max<int64_t>(scene.last_frame + 1, 1) * rate.frame_duration);
  spec.shutter_angle = scene.comp_shutter_angle;
  spec.shutter_phase = scene.comp_shutter_phase;
  spec.depth = scene.depth;
  spec.request_rect = PF_LRect{0, 0, scene.width, scene.height};
  return spec;
}

namespace {

// Whether the samples of a frame showed more than one file of an unblended
// sequence; any other layer changes between instants, and one sample asks
// for no blur.
bool SamplesDiffer(const LayerSetup& layer, const vhost::FrameReport& report) {
  if (!layer.sequence || report.checkouts.size() < 2) return true;
  const auto file = [&](const vhost::SampleRequest& r) {
    return layer.sequence->FileIndexAt(r.what_time, r.time_scale);
  };
  return std::any_of(
      report.checkouts.begin(), report.checkouts.end(),
      [&](const vhost::SampleRequest& r) { return file(r) != file(report.checkouts.front()); });
}

}  // namespace

namespace {

// Frame `number` through the effect once, the host's report in *report.
std::optional<vhost::World> RenderOnce(vhost::Host& host, const Scene& scene, LayerSetup& layer,
                                       int64_t number, vhost::FrameReport& report) {
  const std::string frame = std::to_string(number);
  vhost::World output;
  const PF_Err err = host.RenderFrame(FrameSpecOf(scene, number), *layer.source, &output, &report);
  if (err == PF_Interrupt_CANCEL || g_cancel.load()) return std::nullopt;
  const std::string read_error = layer.ReadError();
  if (!read_error.empty()) throw Failure(EXIT_FAILED, "frame " + frame + ": " + read_error);
  if (!report.layer_failure.empty()) {
    throw Failure(EXIT_FAILED, "frame " + frame + ": " + report.layer_failure);
  }
  if (err == PF_Err_OUT_OF_MEMORY) {
    throw Failure(EXIT_FAILED, "out of memory in frame " + frame +
                                   ": the effect could not get the memory it needs" +
                                   (report.render_sent ? " to render it" : " to plan it"));
  }
  if (err) {
    throw Failure(EXIT_FAILED, "the effect failed frame " + frame + " with error " +
                                   std::to_string(err) +
                                   (report.render_sent ? " in render" : " in pre-render"));
  }
  if (!report.guards_intact) {
    throw Failure(EXIT_FAILED, "the effect wrote outside a world in frame " + frame);
  }
  return PlaceOnCanvas(std::move(output), scene.width, scene.height);
}

// The instant in the middle of the frame's samples: the centre of the shutter.
const vhost::SampleRequest* CentreInstant(const vhost::FrameReport& report) {
  std::vector<const vhost::SampleRequest*> by_time;
  for (const vhost::SampleRequest& r : report.checkouts) by_time.push_back(&r);
  if (by_time.empty()) return nullptr;
  const auto middle = by_time.begin() + static_cast<std::ptrdiff_t>(by_time.size() / 2);
  std::nth_element(by_time.begin(), middle, by_time.end(),
                   [](const auto* a, const auto* b) { return a->what_time < b->what_time; });
  return *middle;
}

// The layer's other channel sets through the effect at the picture's
// instants, and its held channels at their centre. False when interrupted.
bool RenderChannels(vhost::Host& host, const Scene& scene, LayerSetup& layer, int64_t number,
                    const vhost::FrameReport& picture, FrameChannels* channels) {
  SequenceLayer& sequence = *layer.sequence;
  FrameChannels out;
  struct ShowPicture {
    SequenceLayer& layer;
    ~ShowPicture() { layer.ShowSet(0); }
  } restore{sequence};
  for (size_t set = 1; set < layer.channels->sets.size(); ++set) {
    sequence.ShowSet(static_cast<int>(set));
    vhost::FrameReport report;
    std::optional<vhost::World> world = RenderOnce(host, scene, layer, number, report);
    if (!world) return false;
    out.sets.push_back(std::move(*world));
  }
  std::string error;
  const vhost::SampleRequest* centre = CentreInstant(picture);
  if (centre && !sequence.ReadHeld(centre->what_time, centre->time_scale, &out.held, &error)) {
    throw Failure(EXIT_FAILED, "frame " + std::to_string(number) + ": " + error);
  }
  *channels = std::move(out);
  return true;
}

}  // namespace

std::optional<vhost::World> RenderWithEffect(vhost::Host& host, const Scene& scene,
                                             LayerSetup& layer, int64_t number, bool* differs,
                                             FrameChannels* channels) {
  vhost::FrameReport report;
  std::optional<vhost::World> picture = RenderOnce(host, scene, layer, number, report);
  if (!picture) return std::nullopt;
  if (differs && SamplesDiffer(layer, report)) *differs = true;
  if (channels && layer.channels && layer.sequence &&
      !RenderChannels(host, scene, layer, number, report, channels)) {
    return std::nullopt;
  }
  return picture;
}

vhost::World RenderWithoutEffect(vhost::LayerSource& layer, const Scene& scene, int64_t frame) {
  const vhost::FrameSpec spec = FrameSpecOf(scene, frame);
  vhost::SampleRequest plain;
  plain.what_time = spec.current_time;
  plain.time_step = spec.time_step;
  plain.time_scale = spec.time_scale;
  plain.depth = spec.depth;
  plain.request.rect = spec.request_rect;
  const PF_LRect b = layer.Bounds(plain);
  vhost::World without(std::max(0, b.right - b.left), std::max(0, b.bottom - b.top), spec.depth,
                       b.left, b.top);
  layer.Render(plain, without);
  return PlaceOnCanvas(std::move(without), scene.width, scene.height);
}

namespace {

// The frame events of --progress json: a frame's render time is kept until
// its files are whole, which a writer's thread says.
class FrameEvents {
 public:
  void Rendered(int64_t frame, double seconds) {
    const std::lock_guard<std::mutex> lock(mutex_);
    seconds_[frame] = seconds;
  }
  void Written(int64_t frame, const std::vector<std::string>& files) {
    double seconds = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto it = seconds_.find(frame);
      if (it != seconds_.end()) {
        seconds = it->second;
        seconds_.erase(it);
      }
    }
    uint64_t bytes = 0;
    for (const std::string& file : files) {
      std::error_code ec;
      const uintmax_t size = std::filesystem::file_size(file, ec);
      if (!ec) bytes += size;
    }
    Emit({{"event", "frame"},
          {"frame", frame},
          {"files", files},
          {"seconds", seconds},
          {"bytes", bytes},
          {"skipped", false}});
  }
  static void Skipped(int64_t frame) {
    Emit({{"event", "frame"},
          {"frame", frame},
          {"files", std::vector<std::string>()},
          {"seconds", 0},
          {"bytes", 0},
          {"skipped", true}});
  }

 private:
  std::mutex mutex_;
  std::map<int64_t, double> seconds_;
};

void EmitStart(const Scene& scene) {
  Emit({{"event", "start"},
        {"frames", FrameCount(scene)},
        {"first", scene.first_frame},
        {"last", scene.last_frame},
        {"size", {scene.width, scene.height}},
        {"fps", scene.rate.name},
        {"depth", static_cast<int>(scene.depth)},
        {"samples", scene.samples},
        {"output", scene.output_movie.empty() ? scene.output.text() : scene.output_movie},
        {"threads", scene.threads > 0 ? scene.threads : vhost::CpuBudget()}});
}

void EmitEnd(const RunReport& report, int exit) {
  Emit({{"event", "end"},
        {"frames", report.rendered},
        {"skipped", report.skipped},
        {"seconds", report.seconds},
        {"exit", exit}});
}

void RunFrames(vhost::Host& host, const Scene& scene, LayerSetup& layer, FrameOutput& output,
               Progress& progress, FrameEvents& events, RunReport& report) {
  const int64_t count = FrameCount(scene);
  bool differs = false;
  for (int64_t i = 0; i < count; ++i) {
    if (g_cancel.load()) throw Cancelled(scene, i, report, output);
    const int64_t f = FrameAt(scene, i);
    progress.BeginFrame(i, f);
    if (output.Skips(f)) {
      ++report.skipped;
      FrameEvents::Skipped(f);
      progress.EndFrame();
      continue;
    }
    FrameChannels channels;
    std::optional<vhost::World> with = RenderWithEffect(host, scene, layer, f, &differs, &channels);
    if (!with) throw Cancelled(scene, i, report, output);
    std::optional<vhost::World> without;
    if (output.WantsWithout(f)) {
      without = RenderWithoutEffect(*layer.source, scene, f);
      // A file that failed only now must not leave an empty frame behind.
      const std::string read_error = layer.ReadError();
      if (!read_error.empty()) {
        throw Failure(EXIT_FAILED, "frame " + std::to_string(f) + ": " + read_error);
      }
    }
    progress.EndFrame();
    events.Rendered(f, progress.frame_seconds());
    output.Write(f, std::move(*with), without ? &*without : nullptr, std::move(channels));
    ++report.rendered;
  }
  // Ctrl-C while the last frames' files were written: they are whole, but
  // the user stopped the run, so no sheet follows and the status says so.
  output.Settle();
  if (g_cancel.load()) throw Cancelled(scene, count, report, output);
  progress.Clear();
  // A signal now stops what is still to be placed; one after is reported too.
  const bool finished = output.Finish([] { return g_cancel.load(); });
  if (!finished || g_cancel.load()) throw Cancelled(scene, count, report, output);
  if (report.rendered > 0 && !differs) SayNoSampleDiffers(scene);
  report.rendered = output.written();
  report.seconds = progress.seconds();
}

}  // namespace

RunReport RenderFrames(vhost::Host& host, const Scene& scene, LayerSetup& layer,
                       FrameOutput& output) {
  EmitStart(scene);
  Progress progress(FrameCount(scene), scene.samples, ReportingOf(scene));
  // Shared with the writers, which may outlive this call.
  const auto events = std::make_shared<FrameEvents>();
  if (EmitsEvents()) {
    output.OnWritten([events](int64_t frame, const std::vector<std::string>& files) {
      events->Written(frame, files);
    });
  }
  host.SetProgress([&progress](int32_t current, int32_t total) { progress.Pass(current, total); });
  InterruptScope interrupts(&host);
  RunReport report;
  try {
    RunFrames(host, scene, layer, output, progress, *events, report);
  } catch (const Failure& f) {
    progress.Clear();
    // The end comes after the events of the files still being written.
    try {
      output.Settle();
    } catch (const Failure&) {  // the failure thrown on says more
    }
    report.rendered = output.written();
    report.seconds = progress.seconds();
    EmitEnd(report, f.status());
    throw;
  }
  EmitEnd(report, EXIT_OK);
  return report;
}

}  // namespace vcli
