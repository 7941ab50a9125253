// What the movie reader and writer share: FFmpeg's error texts and its log.
#pragma once

#include <cstdint>
#include <string>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwsContext;

namespace vcli {

// FFmpeg's text for an error code, or `fallback` when it has none.
std::string AvError(int code, const char* fallback);
// FFmpeg logs to the terminal by default; velltrace reports errors itself,
// with what FFmpeg logged as its reason where a LogCapture asks for it.
void QuietFfmpegLog();

// The errors FFmpeg logs on this thread while it lives: some refusals (an
// encoder's settings) give their reason only in the log.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The messages, joined by "; ", without FFmpeg's context names.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string* outer_;
};
// A file FFmpeg reads through an AVIOContext of ours, as far as `end`: a
// movie read, or a movie written read back by its muxer.
struct Source {
  int fd = -1;
  int64_t at = 0;
  int64_t end = 0;
  // The AVIOContext's read and seek, `opaque` a Source.
  static int Read(void* opaque, uint8_t* buffer, int size);
  static int64_t Seek(void* opaque, int64_t offset, int whence);
};

// An AVIOContext over `opaque` with a buffer of its own (for writing when
// `write` is given); null when out of memory. FreeIo frees both.
AVIOContext* NewIo(void* opaque, int (*read)(void*, uint8_t*, int),
                   int (*write)(void*, uint8_t*, int), int64_t (*seek)(void*, int64_t, int));
void FreeIo(AVIOContext** io);

// What a movie reader or writer holds of FFmpeg's beside its container: the
// file's I/O, the codec with a packet and a frame, and the pixel conversion,
// freed together once the container is.
struct CodecHandles {
  AVIOContext* io = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;

  CodecHandles() = default;
  ~CodecHandles();
  CodecHandles(const CodecHandles&) = delete;
  CodecHandles& operator=(const CodecHandles&) = delete;
  // The codec's context, a packet and a frame. False when out of memory.
  bool Allocate(const AVCodec* codec);
};

// Where an AVIOContext's seek goes in a stream of `size` bytes now at `at`:
// the new position, the size for AVSEEK_SIZE, or a negative AVERROR.
int64_t SeekPosition(int64_t at, int64_t size, int64_t offset, int whence);

}  // namespace vcli
