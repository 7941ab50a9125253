// What opening a movie and reading one frame of it costs in reads: the bytes
// the process read (rchar of /proc/self/io, through the page cache or not)
// and those it made the disk fetch (read_bytes).
//
//   velltrace_movie_read_bytes clip.mov [frame]    (the middle one by default)
#include <cstdio>
#include <fstream>
#include <string>

#include "media/movie.h"

namespace {

struct Io {
  long long rchar = 0, read_bytes = 0;
};

Io ReadIo() {
  Io io;
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") io.rchar = value;
    if (key == "read_bytes:") io.read_bytes = value;
  }
  return io;
}

void Say(const char* what, const Io& from, const Io& to) {
  std::printf("%-10s %14lld bytes read (%lld from the disk)\n", what, to.rchar - from.rchar,
              to.read_bytes - from.read_bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MOVIE [FRAME]\n", argv[0]);
    return 2;
  }
  std::string error;
  const Io start = ReadIo();
  auto reader = vcli::MovieReader::Open(argv[1], &error);
  if (!reader) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const Io opened = ReadIo();
  const int64_t frame = argc > 2 ? std::stoll(argv[2]) : reader->info().frames / 2;
  vcli::Image image;
  if (!reader->Read(frame, &image, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const Io done = ReadIo();
  std::printf("%s: %lld frames of %dx%d; frame %lld\n", argv[1],
              static_cast<long long>(reader->info().frames), reader->info().width,
              reader->info().height, static_cast<long long>(frame));
  Say("open", start, opened);
  Say("one frame", opened, done);
  Say("in all", start, done);
  return 0;
}
