// How fast the effect renders, beside the physical limit of this machine (the
// floor) and the tool a user would reach for instead (ffmpeg's tmix), all in
// one run. scripts/bench turns the output into the report.
//
//   velltrace_bench [--quick] [--repetitions=N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/floor.h"
#include "bench/support.h"
#include "bench/tmix.h"
#include "host/host.h"
#include "params/params.h"
#include "render/driver.h"
#include "render/kernels.h"
#include "shell/main_entry.h"

namespace vbench {
namespace {

using vhost::Depth;
using vhost::Host;
using vhost::World;

constexpr int32_t HD_WIDTH = 1920, HD_HEIGHT = 1080;
constexpr int32_t UHD_WIDTH = 3840, UHD_HEIGHT = 2160;

int g_cores = 1;
bool g_quick = false;
std::string g_ffmpeg;

// ---- Running code inside a command, where the host's iterate serves it ----

std::function<void(PF_InData*)> g_command;

PF_Err CommandEntry(PF_Cmd, PF_InData* in_data, PF_OutData*, PF_ParamDef**, PF_LayerDef*, void*) {
  if (g_command) g_command(in_data);
  return PF_Err_NONE;
}

void InCommand(Host& host, const std::function<void(PF_InData*)>& body) {
  g_command = body;
  host.Send(PF_Cmd_ABOUT);
  g_command = nullptr;
}

// ---- Pixel functions through the host's iterate ----

// One pass of the effect's own over an HD world, as the driver runs it.
template <Depth D>
void PixelFunction(benchmark::State& state, veffect::AccumPass pass, int threads) {
  using Pixel = typename vhost::PixelOf<D>::type;
  using veffect::Accum;
  using veffect::AccumPass;
  const auto iterate = veffect::IteratePass<Pixel>;
  SamplePool& pool = PoolFor(HD_WIDTH, HD_HEIGHT, D, 255);
  World output(HD_WIDTH, HD_HEIGHT, D);
  std::vector<typename veffect::DepthTraits<Pixel>::Entry> entries(static_cast<size_t>(HD_WIDTH) *
                                                                   HD_HEIGHT);
  void* block = entries.data();
  Host host(&CommandEntry);
  host.SetRecording(false);
  host.SetThreads(threads);
  InCommand(host, [&](PF_InData* in) {
    veffect::AccumRefcon refcon{1, &block, HD_WIDTH, HD_HEIGHT, 0, 0, in->effect_ref, in};
    // Sums as a first sample leaves them, for the add and normalise passes.
    iterate(in, 0, HD_HEIGHT, pool.world(0).get(), &refcon, Accum<Pixel>(AccumPass::kSet).function,
            pool.world(0).get());
    const auto function = Accum<Pixel>(pass).function;
    int32_t i = 0;
    for (auto _ : state) {
      PF_EffectWorld* sample = pool.world(++i).get();
      const PF_Err err = pass == AccumPass::kNormalise
                             ? iterate(in, 0, HD_HEIGHT, nullptr, &refcon, function, output.get())
                             : iterate(in, 0, HD_HEIGHT, sample, &refcon, function, sample);
      if (err != PF_Err_NONE) {
        state.SkipWithError("iterate failed");
        break;
      }
    }
  });
  state.counters["pixels"] = static_cast<double>(HD_WIDTH) * HD_HEIGHT;
}

// ---- Dispatch: the host's iterate against a bare loop over the same pixels ----

PF_Err NoopPixel8(void*, int32_t, int32_t, PF_Pixel*, PF_Pixel*) {
  return PF_Err_NONE;
}

PF_IteratePixel8Func DispatchFunction(const std::string& name) {
  return name == "noop" ? &NoopPixel8 : veffect::AccumAdd8;
}

void DispatchIterate(benchmark::State& state, std::string fn_name, int threads) {
  SamplePool& pool = PoolFor(HD_WIDTH, HD_HEIGHT, Depth::k8, 255);
  std::vector<veffect::AccumPixel8> entries(static_cast<size_t>(HD_WIDTH) * HD_HEIGHT);
  void* block = entries.data();
  PF_IteratePixel8Func fn = DispatchFunction(fn_name);
  benchmark::DoNotOptimize(fn);
  Host host(&CommandEntry);
  host.SetRecording(false);
  host.SetThreads(threads);
  InCommand(host, [&](PF_InData* in) {
    veffect::AccumRefcon refcon{1, &block, HD_WIDTH, HD_HEIGHT, 0, 0, in->effect_ref, in};
    int32_t i = 0;
    for (auto _ : state) {
      PF_EffectWorld* sample = pool.world(++i).get();
      if (in->utils->iterate(in, 0, HD_HEIGHT, sample, nullptr, &refcon, fn, sample)) {
        state.SkipWithError("iterate failed");
        break;
      }
    }
  });
  state.counters["pixels"] = static_cast<double>(HD_WIDTH) * HD_HEIGHT;
}

// The bare loop: the same calls over the same pixels and nothing around them.
// Its arguments arrive by value, so they stay in registers across the calls.
PF_Err CallRows(PF_IteratePixel8Func fn, void* refcon, int32_t y0, int32_t y1, int32_t width,
                uint8_t* data, ptrdiff_t rowbytes) {
  for (int32_t y = y0; y < y1; ++y) {
    PF_Pixel* p = reinterpret_cast<PF_Pixel*>(data + y * rowbytes);
    for (int32_t x = 0; x < width; ++x, ++p) {
      if (const PF_Err err = fn(refcon, x, y, p, p)) return err;
    }
  }
  return PF_Err_NONE;
}

void DispatchBare(benchmark::State& state, std::string fn_name, int threads) {
  SamplePool& pool = PoolFor(HD_WIDTH, HD_HEIGHT, Depth::k8, 255);
  std::vector<veffect::AccumPixel8> entries(static_cast<size_t>(HD_WIDTH) * HD_HEIGHT);
  void* block = entries.data();
  veffect::AccumRefcon refcon{1, &block, HD_WIDTH, HD_HEIGHT, 0, 0, nullptr, nullptr};
  PF_IteratePixel8Func fn = DispatchFunction(fn_name);
  benchmark::DoNotOptimize(fn);
  Team team(threads);
  int32_t i = 0;
  for (auto _ : state) {
    World& sample = pool.world(++i);
    auto* data = reinterpret_cast<uint8_t*>(sample.get()->data);
    const ptrdiff_t rowbytes = sample.rowbytes();
    std::atomic<PF_Err> first_error{PF_Err_NONE};
    team.ForRows(HD_HEIGHT, [&](int32_t y0, int32_t y1) {
      if (const PF_Err err = CallRows(fn, &refcon, y0, y1, HD_WIDTH, data, rowbytes)) {
        first_error.store(err);
      }
    });
    if (first_error.load() != PF_Err_NONE) {
      state.SkipWithError("pixel function failed");
      break;
    }
  }
  state.counters["pixels"] = static_cast<double>(HD_WIDTH) * HD_HEIGHT;
}

// ---- Whole frames: pre-render and render through MainEntry ----

void Frame(benchmark::State& state, int32_t width, int32_t height, Depth depth, int32_t samples,
           int threads) {
  SamplePool& pool = PoolFor(width, height, depth, samples);
  HeldLayer layer(pool);
  Host host(&MainEntry);
  host.SetRecording(false);
  host.SetThreads(threads);
  if (host.GlobalSetup() != PF_Err_NONE || host.ParamsSetup() != PF_Err_NONE) {
    state.SkipWithError("set-up failed");
    return;
  }
  host.SetParamValue(veffect::PARAM_SAMPLES, samples);
  vhost::FrameSpec spec;
  spec.depth = depth;
  spec.request_rect = PF_LRect{0, 0, width, height};
  vhost::FrameReport report;
  for (auto _ : state) {
    if (host.RenderFrame(spec, layer, nullptr, &report) != PF_Err_NONE) {
      state.SkipWithError("render failed");
      break;
    }
  }
  if (static_cast<int32_t>(report.checkouts.size()) != samples) {
    state.SkipWithError("the plan did not ask for every sample");
  }
  state.counters["pixels"] = static_cast<double>(width) * height;
  state.counters["bytes_moved"] =
      static_cast<double>(Floor::FrameBytes(width, height, depth, samples));
}

// What the host itself does for every frame, whatever the effect: make and
// clear the output world, and hand out and take back a zeroed block the size
// of the accumulation buffer. Timed apart so the frame can be read without it.
void HostSetup(benchmark::State& state, int32_t width, int32_t height, Depth depth) {
  const uint64_t buffer_bytes =
      static_cast<uint64_t>(width) * height * vhost::PixelBytes(depth) * 2;
  Host host(&CommandEntry);
  host.SetRecording(false);
  InCommand(host, [&](PF_InData* in) {
    for (auto _ : state) {
      World output(width, height, depth);
      PF_Handle handle = in->utils->host_new_handle(buffer_bytes);
      if (!handle) {
        state.SkipWithError("no memory");
        break;
      }
      benchmark::DoNotOptimize(*handle);
      in->utils->host_dispose_handle(handle);
    }
  });
}

void FloorFrame(benchmark::State& state, int32_t width, int32_t height, Depth depth,
                int32_t samples, int threads) {
  SamplePool& pool = PoolFor(width, height, depth, samples);
  Floor floor(width, height, depth);
  Team team(threads);
  for (auto _ : state) floor.Frame(pool, samples, team);
  const double bytes = static_cast<double>(Floor::FrameBytes(width, height, depth, samples));
  state.counters["pixels"] = static_cast<double>(width) * height;
  state.counters["bytes_moved"] = bytes;
  state.counters["bandwidth"] = benchmark::Counter(
      bytes, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1024);
}

// ---- The peer ----

int64_t AvailableBytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  int64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return 0;
}

std::string ScratchDir() {
  return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

// The raw frames tmix reads, written once for the rounds of one shape.
std::string g_raw_path, g_raw_key;

void RemoveRawFrames() {
  if (!g_raw_path.empty()) unlink(g_raw_path.c_str());
  g_raw_path.clear();
  g_raw_key.clear();
}

std::string RawFramesFor(SamplePool& pool, int32_t frames) {
  const std::string key = std::to_string(pool.width()) + "x" + std::to_string(pool.height()) +
                          DepthName(pool.depth()) + "/" + std::to_string(frames);
  if (key == g_raw_key) return g_raw_path;
  RemoveRawFrames();
  const std::string path = ScratchDir() + "/velltrace-bench-" + std::to_string(getpid()) + ".raw";
  if (!WriteRawFrames(path, pool, frames)) {
    unlink(path.c_str());
    return "";
  }
  g_raw_path = path;
  g_raw_key = key;
  return path;
}

// ffmpeg's tmix slides its window: every output frame is the average of the
// last `samples` input frames. One run, timed from ffmpeg's progress past its
// first outputs, gives the time of an output frame in steady state, without
// ffmpeg's start-up and the filling of the window; at least 2n + 10 frames,
// so that the whole window has turned over twice.
void Tmix(benchmark::State& state, int32_t width, int32_t height, Depth depth, int32_t samples,
          int threads) {
  if (g_ffmpeg.empty()) {
    state.SkipWithError("ffmpeg not found");
    return;
  }
  const uint64_t frame_bytes = static_cast<uint64_t>(width) * height * vhost::PixelBytes(depth);
  SamplePool& pool = PoolFor(width, height, depth, samples);
  const int32_t distinct = std::min(pool.size(), samples);
  // The window, the raw file (in memory when it lives in /dev/shm) and room.
  const uint64_t needed = frame_bytes * (static_cast<uint64_t>(samples) + distinct + 8);
  if (needed > static_cast<uint64_t>(AvailableBytes()) / 2) {
    char msg[128];
    std::snprintf(msg, sizeof msg, "tmix would hold %.1f GiB, more than half the free memory",
                  static_cast<double>(needed) / (1 << 30));
    state.SkipWithError(msg);
    return;
  }
  const std::string input = RawFramesFor(pool, distinct);
  if (input.empty()) {
    state.SkipWithError("cannot write the raw frames");
    return;
  }
  TmixRun run{g_ffmpeg, input, width, height, depth, samples, threads == g_cores ? 0 : threads};
  // About a second of ffmpeg's work per run, whatever its threads.
  const double target = (g_quick ? 1.0 : 3.0) * (1 << 30) * threads / g_cores;
  const int32_t timed = std::max(
      2 * samples + 10, static_cast<int32_t>(std::min(
                            target / (static_cast<double>(frame_bytes) * samples), 1000.0)));
  const int32_t skip = 2;
  int32_t frames_timed = 0;
  for (auto _ : state) {
    // A few frames more than timed: reports come a stats period apart.
    const TmixTiming t = TimeTmix(run, skip + timed + timed / 8 + 8, skip);
    if (t.seconds_per_frame < 0 || t.frames_timed < 2 * samples + 10) {
      state.SkipWithError("ffmpeg failed or reported too few frames");
      break;
    }
    frames_timed = t.frames_timed;
    state.SetIterationTime(t.seconds_per_frame);
  }
  state.counters["pixels"] = static_cast<double>(width) * height;
  state.counters["frames_timed"] = frames_timed;
}

// ---- The set to run ----

int g_repetitions = 1;

std::string Name(const char* kind, int32_t width, int32_t height, Depth depth, int32_t samples,
                 int threads) {
  return std::string(kind) + "/" + std::to_string(width) + "x" + std::to_string(height) + "/" +
         DepthName(depth) + "/n:" + std::to_string(samples) + "/threads:" + std::to_string(threads);
}

std::vector<int> ThreadCounts() {
  std::vector<int> counts{1};
  if (g_cores > 1) counts.push_back(g_cores);
  return counts;
}

// Wall-clock timing in milliseconds, one repetition: benchmarks compared with
// each other are registered in rounds, so that each round of the two or three
// runs side by side and sees the same machine, and the fastest round counts.
benchmark::internal::Benchmark* Timed(benchmark::internal::Benchmark* b) {
  return b->UseRealTime()->MinTime(g_quick ? 0.1 : 0.5)->Unit(benchmark::kMillisecond);
}

// Rounds of a comparison: one when a single run already takes seconds, where
// a slower round would only show what else ran on the machine.
int Rounds(bool heavy) {
  return heavy ? 1 : g_repetitions;
}

// The longest tmix window timed in every round.
constexpr int32_t LONGEST_TMIX_ROUNDS = 32;

// Pixel-function calls per thread in one run of a frame.
bool Heavy(int32_t width, int32_t height, int32_t samples, int threads) {
  return static_cast<double>(width) * height * (samples + 1) / threads > 1e8;
}

template <Depth D>
void RegisterPixelFunctions() {
  for (int threads : ThreadCounts()) {
    for (const auto pass :
         {veffect::AccumPass::kSet, veffect::AccumPass::kAdd, veffect::AccumPass::kNormalise}) {
      using Pixel = typename vhost::PixelOf<D>::type;
      const std::string name = std::string("pixel/") + veffect::Accum<Pixel>(pass).name +
                               "/threads:" + std::to_string(threads);
      Timed(benchmark::RegisterBenchmark(name.c_str(), PixelFunction<D>, pass, threads))
          ->Repetitions(g_repetitions);
    }
  }
}

// Each frame next to its floor and its peer, so that the three see the same
// machine.
void RegisterFrames(int32_t width, int32_t height, Depth depth, const std::vector<int32_t>& counts,
                    const std::vector<int>& threads, bool tmix_single_thread) {
  Timed(benchmark::RegisterBenchmark(
      ("hostsetup/" + std::to_string(width) + "x" + std::to_string(height) + "/" + DepthName(depth))
          .c_str(),
      HostSetup, width, height, depth));
  for (int32_t n : counts) {
    for (int t : threads) {
      const bool heavy = Heavy(width, height, n, t);
      const bool tmix = t == g_cores || (tmix_single_thread && n <= 32);
      for (int round = 0; round < Rounds(heavy); ++round) {
        Timed(benchmark::RegisterBenchmark(Name("frame", width, height, depth, n, t).c_str(), Frame,
                                           width, height, depth, n, t));
        Timed(benchmark::RegisterBenchmark(Name("floor", width, height, depth, n, t).c_str(),
                                           FloorFrame, width, height, depth, n, t));
        // A long window already takes hundreds of frames (2n + 10) in one
        // run: one round of it.
        if (tmix && (round == 0 || n <= LONGEST_TMIX_ROUNDS)) {
          benchmark::RegisterBenchmark(Name("tmix", width, height, depth, n, t).c_str(), Tmix,
                                       width, height, depth, n, t)
              ->UseManualTime()
              ->Iterations(1)
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
}

void RegisterAll() {
  const std::vector<int> all{g_cores};
  const std::vector<int> both = ThreadCounts();

  for (const char* fn : {"AccumAdd8", "noop"}) {
    for (int t : both) {
      for (int round = 0; round < g_repetitions; ++round) {
        Timed(benchmark::RegisterBenchmark(
            ("dispatch/iterate/" + std::string(fn) + "/threads:" + std::to_string(t)).c_str(),
            DispatchIterate, std::string(fn), t));
        Timed(benchmark::RegisterBenchmark(
            ("dispatch/bare/" + std::string(fn) + "/threads:" + std::to_string(t)).c_str(),
            DispatchBare, std::string(fn), t));
      }
    }
  }
  RegisterPixelFunctions<Depth::k8>();
  RegisterPixelFunctions<Depth::k16>();
  RegisterPixelFunctions<Depth::k32>();

  if (g_quick) {
    RegisterFrames(HD_WIDTH, HD_HEIGHT, Depth::k8, {8, 32}, both, false);
    RegisterFrames(HD_WIDTH, HD_HEIGHT, Depth::k16, {32}, all, false);
    RegisterFrames(HD_WIDTH, HD_HEIGHT, Depth::k32, {32}, all, false);
    return;
  }
  const std::vector<int32_t> counts{1, 8, 32, 255};
  for (Depth depth : {Depth::k8, Depth::k16, Depth::k32}) {
    RegisterFrames(HD_WIDTH, HD_HEIGHT, depth, counts, both, true);
  }
  for (Depth depth : {Depth::k8, Depth::k16, Depth::k32}) {
    RegisterFrames(UHD_WIDTH, UHD_HEIGHT, depth, counts, both, false);
  }
}

}  // namespace
}  // namespace vbench

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      vbench::g_quick = true;
    } else if (std::strncmp(argv[i], "--repetitions=", 14) == 0) {
      vbench::g_repetitions = std::max(1, std::atoi(argv[i] + 14));
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);

  // A real host recycles its frame memory; keeping freed blocks in the heap
  // does the same here, so that the page faults of a fresh output world or
  // accumulation buffer are not counted against the effect.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);

  vbench::g_cores = vbench::CoreCount();
  vbench::g_ffmpeg = vbench::FindFfmpeg();
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::AddCustomContext("cores", std::to_string(vbench::g_cores));
  benchmark::AddCustomContext("quick", vbench::g_quick ? "true" : "false");
  benchmark::AddCustomContext("ffmpeg", vbench::FfmpegVersion(vbench::g_ffmpeg));
  vbench::RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vbench::RemoveRawFrames();
  vbench::ReleasePool();
  return 0;
}
