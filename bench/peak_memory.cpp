// Peak memory of one render, in a process of its own so that nothing else
// has raised the high-water mark. The host renders every sample at checkout
// into a world of its own and frees it at check-in, so the peak shows how
// many sample worlds the effect holds at once.
//
//   velltrace_peak_memory [--width W] [--height H] [--depth 8|16|32]
//                         [--samples N] [--threads T]
// prints one JSON object.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/support.h"
#include "host/host.h"
#include "params/params.h"
#include "shell/main_entry.h"

int main(int argc, char** argv) {
  int32_t width = 3840, height = 2160, bits = 32, samples = 255;
  int threads = vbench::CoreCount();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--width") {
      width = value;
    } else if (flag == "--height") {
      height = value;
    } else if (flag == "--depth") {
      bits = value;
    } else if (flag == "--samples") {
      samples = value;
    } else if (flag == "--threads") {
      threads = value;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  vhost::Depth depth;
  if (!vhost::DepthFromBits(bits, &depth) || width <= 0 || height <= 0 || samples < 1 ||
      samples > 255) {
    std::fprintf(stderr, "bad frame\n");
    return 2;
  }

  const int64_t baseline_kib = vbench::PeakResidentKiB();
  vhost::Host host(&MainEntry);
  host.SetRecording(false);
  host.SetThreads(threads);
  if (host.GlobalSetup() != PF_Err_NONE || host.ParamsSetup() != PF_Err_NONE) return 1;
  host.SetParamValue(veffect::PARAM_SAMPLES, samples);
  vhost::FrameSpec spec;
  spec.depth = depth;
  spec.request_rect = PF_LRect{0, 0, width, height};
  vbench::RenderedLayer layer(width, height);
  vhost::FrameReport report;
  const PF_Err err = host.RenderFrame(spec, layer, nullptr, &report);
  const int64_t peak_kib = vbench::PeakResidentKiB();

  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  const uint64_t world_bytes = pixels * vhost::PixelBytes(depth);
  const uint64_t buffer_bytes = pixels * vhost::PixelBytes(depth) * 2;
  std::printf(
      "{\"width\": %d, \"height\": %d, \"depth\": %d, \"samples\": %d, \"threads\": %d, "
      "\"render_result\": %d, \"checkouts\": %zu, \"sample_worlds_held_at_once\": %lld, "
      "\"baseline_kib\": %lld, \"peak_kib\": %lld, \"output_bytes\": %llu, "
      "\"buffer_bytes\": %llu, \"sample_bytes\": %llu}\n",
      width, height, bits, samples, threads, err, report.checkouts.size(),
      static_cast<long long>(host.counters().layer_checkouts_peak),
      static_cast<long long>(baseline_kib), static_cast<long long>(peak_kib),
      static_cast<unsigned long long>(world_bytes), static_cast<unsigned long long>(buffer_bytes),
      static_cast<unsigned long long>(world_bytes));
  return err == PF_Err_NONE ? 0 : 1;
}
