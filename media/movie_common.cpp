/*
 * Helpers that let FFmpeg do its I/O through callbacks and report failures as text. Log messages
 * go to whichever capture is innermost on the thread, and are dropped when there is none. A Source
 * keeps its own position, which Read advances and Seek moves by way of SeekPosition.
 */
#include "media/movie_common.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace vcli {

std::string AvError(int code, const char* fallback) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0 || !text[0]) return fallback;
  return text;
}

namespace {

constexpr int IO_BUFFER = 1 << 16;

// The text of the innermost live LogCapture on this thread, null when there is none.
thread_local std::string* captured = nullptr;

void Log(void* context, int level, const char* format, va_list args) {
  if (!captured || level > AV_LOG_ERROR) return;
  char line[1024] = {};
  int prefix = 0;  // without the "[context @ address]" before it
  av_log_format_line2(context, level, format, args, line, sizeof line, &prefix);
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return;
  if (!captured->empty()) *captured += "; ";
  *captured += text;
}

}  // namespace

void QuietFfmpegLog() {
  // The level only silences FFmpeg's default callback; av_log calls a custom one whatever the
  // level, so Log filters for itself.
  av_log_set_level(AV_LOG_QUIET);
  av_log_set_callback(Log);
}

LogCapture::LogCapture() : outer_(captured) {
  // Captures nest: the inner one takes the messages until its destructor restores the outer, so
  // they must end in reverse order on the same thread.
  captured = &text_;
}

LogCapture::~LogCapture() {
  captured = outer_;
}

AVIOContext* NewIo(void* opaque, int (*read)(void*, uint8_t*, int),
                   int (*write)(void*, uint8_t*, int), int64_t (*seek)(void*, int64_t, int)) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER));
  AVIOContext* io =
      buffer ? avio_alloc_context(buffer, IO_BUFFER, write ? 1 : 0, opaque, read, write, seek)
             : nullptr;
  if (!io) av_free(buffer);
  return io;
}

void FreeIo(AVIOContext** io) {
  // FFmpeg may have replaced the buffer NewIo gave it, so the context's current one is freed, and
  // first, as avio_context_free leaves it.
  if (*io) av_freep(&(*io)->buffer);
  avio_context_free(io);
}

CodecHandles::~CodecHandles() {
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
  FreeIo(&io);
}

bool CodecHandles::Allocate(const AVCodec* with) {
  codec = avcodec_alloc_context3(with);
  packet = av_packet_alloc();
  frame = av_frame_alloc();
  // After a partial failure the destructor frees what was allocated.
  return codec && packet && frame;
}

int64_t SeekPosition(int64_t at, int64_t size, int64_t offset, int whence) {
  if (whence == AVSEEK_SIZE) return size;
  whence &= ~AVSEEK_FORCE;
  const int64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? at
                       : whence == SEEK_END ? size
                                            : -1;
  // From 40, SEEK_CUR by -50 gives -10 and is refused; a position past the size is allowed, and
  // Source::Read then reports the end.
  if (base < 0 || base + offset < 0) return AVERROR(EINVAL);
  return base + offset;
}

int Source::Read(void* opaque, uint8_t* buffer, int size) {
  Source& s = *static_cast<Source*>(opaque);
  const int64_t left = s.end - s.at;
  if (left <= 0) return AVERROR_EOF;
  const size_t want = static_cast<size_t>(std::min<int64_t>(size, left));
  for (;;) {
    // pread leaves the descriptor's own offset alone, so `at` is the only position.
    const ssize_t n = ::pread(s.fd, buffer, want, static_cast<off_t>(s.at));
    if (n > 0) {
      s.at += n;
      return static_cast<int>(n);
    }
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t Source::Seek(void* opaque, int64_t offset, int whence) {
  Source& s = *static_cast<Source*>(opaque);
  const int64_t to = SeekPosition(s.at, s.end, offset, whence);
  if (to >= 0 && whence != AVSEEK_SIZE) s.at = to;
  return to;
}

}  // namespace vcli
