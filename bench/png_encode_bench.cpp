// PNG encoding of one 1920x1080 frame on one thread: OpenImageIO's writer
// (libpng and zlib) against ours (libdeflate). Both files are decoded before
// any timing, and must hold the same pixels.
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/photo_frame.h"
#include "media/png_encode.h"

namespace {

using vcli::Image;
using vcli::SampleType;

// Encodes into memory through an I/O proxy, so no disk access enters the timing. The file name
// serves to choose the PNG writer by its extension.
std::vector<unsigned char> OiioPng(const Image& image) {
  std::vector<unsigned char> bytes;
  OIIO::Filesystem::IOVecOutput writer(bytes);
  OIIO::ImageSpec spec(image.width, image.height, 4, OIIO::TypeDesc::UINT8);
  // Declares the colours as not premultiplied; without it the writer would divide them by alpha
  // and change the stored values.
  spec.attribute("oiio:UnassociatedAlpha", 1);
  auto out = OIIO::ImageOutput::create("frame.png");
  // The proxy has to be set before open, and the bytes are complete only after close, so the
  // chain's order matters.
  if (!out || !out->set_ioproxy(&writer) || !out->open("frame.png", spec) ||
      !out->write_image(OIIO::TypeDesc::UINT8, image.u8.data()) || !out->close()) {
    std::abort();
  }
  return bytes;
}

std::vector<uint8_t> Pixels(std::vector<unsigned char> bytes) {
  OIIO::Filesystem::IOMemReader reader(bytes.data(), bytes.size());
  OIIO::ImageSpec config, spec;
  // The reading side of the same rule: otherwise the colours would come back multiplied by alpha
  // and differ from the source.
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::create("frame.png", false, &config, &reader);
  std::vector<uint8_t> pixels;
  if (!in || !in->set_ioproxy(&reader) || !in->open("frame.png", spec, config)) std::abort();
  pixels.resize(spec.image_bytes());
  if (!in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, pixels.data())) std::abort();
  return pixels;
}

// Builds and checks the frame once, on first use. Both benchmarks call it ahead of their loops,
// which keeps the check out of the timings.
const Image& SharedFrame() {
  static const Image frame = [] {
    Image f = vbench::PhotoFrame(1920, 1080, SampleType::kU8);
    std::vector<uint8_t> ours;
    std::string error;
    if (!vcli::EncodePng(f, &ours, &error)) std::abort();
    const std::vector<unsigned char> theirs = OiioPng(f);
    // Comparing with the source as well catches an error that both files share.
    if (Pixels(std::vector<unsigned char>(ours.begin(), ours.end())) != Pixels(theirs) ||
        Pixels(theirs) != f.u8) {
      std::fprintf(stderr, "the two PNG writers disagree\n");
      std::abort();
    }
    std::fprintf(stderr, "sizes: libdeflate %zu bytes, OpenImageIO %zu bytes\n", ours.size(),
                 theirs.size());
    return f;
  }();
  return frame;
}

void BM_PngOpenImageIO(benchmark::State& state) {
  const Image& frame = SharedFrame();
  for (auto _ : state) benchmark::DoNotOptimize(OiioPng(frame));
}
BENCHMARK(BM_PngOpenImageIO)->Unit(benchmark::kMillisecond);

void BM_PngLibdeflate(benchmark::State& state) {
  const Image& frame = SharedFrame();
  std::vector<uint8_t> file;
  std::string error;
  for (auto _ : state) {
    // The result is not tested here, since SharedFrame has already encoded this frame and aborts
    // on failure.
    vcli::EncodePng(frame, &file, &error);
    benchmark::DoNotOptimize(file.data());
  }
}
BENCHMARK(BM_PngLibdeflate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
