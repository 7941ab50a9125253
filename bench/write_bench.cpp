// Writing one 1920x1080 photo-like frame whole, on one thread: encoding,
// writing, syncing, the check of what was written, and the rename, as a
// render writes each of its files. The file's size is a counter beside it.
// Then the two checks alone on each file: its bytes read back against a
// CRC-32, and the file decoded whole.
#include <OpenImageIO/imageio.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/photo_frame.h"
#include "media/image_write.h"

namespace {

namespace fs = std::filesystem;
using vcli::SampleType;

struct Case {
  const char* name;
  const char* ext;
  SampleType type;
  const char* compression;  // EXR only
  vcli::WriteCheck check;
  bool fresh = false;  // new buffers for each file, not a writer's own kept
  int side = 1;        // 1: 1920x1080, 2: 3840x2160
  int threads = 1;     // of the shared pool, for a large PNG's deflate
};

const Case CASES[] = {
    {"png16", "png", SampleType::kU16, "", vcli::WriteCheck::kCrc},
    {"png16_full_check", "png", SampleType::kU16, "", vcli::WriteCheck::kFull},
    {"exr_float_zip", "exr", SampleType::kF32, "zip", vcli::WriteCheck::kCrc},
    {"exr_float_zip_full_check", "exr", SampleType::kF32, "zip", vcli::WriteCheck::kFull},
    {"exr_float_piz", "exr", SampleType::kF32, "piz", vcli::WriteCheck::kCrc},
    {"exr_float_piz_full_check", "exr", SampleType::kF32, "piz", vcli::WriteCheck::kFull},
    {"exr_float_piz_fresh_buffers", "exr", SampleType::kF32, "piz", vcli::WriteCheck::kCrc, true},
    {"png16_4k", "png", SampleType::kU16, "", vcli::WriteCheck::kCrc, false, 2, 1},
    {"png16_4k_4_threads", "png", SampleType::kU16, "", vcli::WriteCheck::kCrc, false, 2, 4},
    {"png16_4k_8_threads", "png", SampleType::kU16, "", vcli::WriteCheck::kCrc, false, 2, 8},
};

void WriteFrame(benchmark::State& state, const Case& c, const fs::path& folder) {
  const vcli::Image frame = vbench::PhotoFrame(1920 * c.side, 1080 * c.side, c.type);
  auto opened = std::make_shared<vcli::OutputFolder>(folder);
  vcli::ExrOptions exr;
  exr.compression = c.compression;
  const std::string path = (folder / (std::string(c.name) + "." + c.ext)).string();
  vcli::Placing placing;
  placing.check = c.check;
  vcli::WriteBuffers kept;
  std::string error;
  for (auto _ : state) {
    if (vcli::WriteImage(frame, path, placing, &error, opened, &exr, c.fresh ? nullptr : &kept,
                         c.threads) != vcli::Placed::kPlaced) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}

void CheckCrc(benchmark::State& state, const std::string& path) {
  std::vector<unsigned char> chunk(size_t{1} << 20);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    uint32_t crc = 0;
    ssize_t n = 0;
    for (off_t at = 0; (n = ::pread(fd, chunk.data(), chunk.size(), at)) > 0; at += n) {
      crc = libdeflate_crc32(crc, chunk.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    benchmark::DoNotOptimize(crc);
  }
}

void CheckDecode(benchmark::State& state, const std::string& path) {
  std::vector<unsigned char> pixels;
  for (auto _ : state) {
    auto in = OIIO::ImageInput::open(path);
    if (!in) std::abort();
    pixels.resize(in->spec().image_bytes());
    if (!in->read_image(0, 0, 0, 4, in->spec().format, pixels.data())) std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // One thread throughout, the encoders' own pools too: the cost of one file.
  OIIO::attribute("threads", 1);
  OIIO::attribute("exr_threads", -1);
  const fs::path folder =
      fs::temp_directory_path() / ("velltrace_write_bench_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  for (const Case& c : CASES) {
    benchmark::RegisterBenchmark(c.name,
                                 [&c, &folder](benchmark::State& s) { WriteFrame(s, c, folder); })
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
  }
  for (const Case& c : CASES) {
    if (c.check != vcli::WriteCheck::kCrc || c.fresh) continue;
    const std::string path = (folder / (std::string(c.name) + "." + c.ext)).string();
    benchmark::RegisterBenchmark((std::string("check_crc_") + c.name).c_str(),
                                 [path](benchmark::State& s) { CheckCrc(s, path); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("check_decode_") + c.name).c_str(),
                                 [path](benchmark::State& s) { CheckDecode(s, path); })
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(folder);
  return 0;
}
