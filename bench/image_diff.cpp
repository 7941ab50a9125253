// How far two renders of the same frames lie apart, so that the end-to-end
// benchmark times only renders that agree. Every channel of every pixel is
// compared in the files' own units scaled to 0..1 (8-bit 1/255 a step; float
// as stored).
//
//   velltrace_image_diff A_PATTERN B_PATTERN COUNT
//
// reads A_PATTERN and B_PATTERN with %d filled by 0 .. COUNT - 1 (printf
// style, e.g. f_%04d.png) and prints one JSON object: the largest difference
// of any channel, the frame it is in, and the frames compared. Exit 1 for a
// file that cannot be read or pictures of different sizes.
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Frame(const char* pattern, int index) {
  std::vector<char> name(std::string(pattern).size() + 32);
  std::snprintf(name.data(), name.size(), pattern, index);
  return name.data();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: velltrace_image_diff A_PATTERN B_PATTERN COUNT\n");
    return 2;
  }
  const int count = std::atoi(argv[3]);
  double worst = 0.0;
  int worst_frame = -1;
  for (int i = 0; i < count; ++i) {
    const std::string a_path = Frame(argv[1], i), b_path = Frame(argv[2], i);
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);  // PNG as stored, not premultiplied
    OIIO::ImageBuf a(a_path, 0, 0, nullptr, &config), b(b_path, 0, 0, nullptr, &config);
    if (!a.read(0, 0, true, OIIO::TypeDesc::FLOAT) || !b.read(0, 0, true, OIIO::TypeDesc::FLOAT)) {
      std::fprintf(stderr, "cannot read %s or %s: %s%s\n", a_path.c_str(), b_path.c_str(),
                   a.geterror().c_str(), b.geterror().c_str());
      return 1;
    }
    if (a.spec().width != b.spec().width || a.spec().height != b.spec().height ||
        a.spec().nchannels != b.spec().nchannels) {
      std::fprintf(stderr, "%s and %s differ in size or channels\n", a_path.c_str(),
                   b_path.c_str());
      return 1;
    }
    const OIIO::ImageBufAlgo::CompareResults r = OIIO::ImageBufAlgo::compare(a, b, 1.0f, 1.0f);
    if (r.error) {
      std::fprintf(stderr, "cannot compare %s with %s\n", a_path.c_str(), b_path.c_str());
      return 1;
    }
    if (r.maxerror > worst || worst_frame < 0) {
      worst = r.maxerror;
      worst_frame = i;
    }
  }
  std::printf("{\"frames\": %d, \"max_error\": %.9g, \"worst_frame\": %d}\n", count, worst,
              worst_frame);
  return 0;
}
