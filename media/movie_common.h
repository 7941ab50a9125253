// What the movie reader and writer share: FFmpeg's error texts and its log.
#pragma once

#include <cstdint>
#include <string>

namespace vcli {

// FFmpeg's text for an error code, or `fallback` when it has none.
std::string AvError(int code, const char* fallback);
// FFmpeg logs to the terminal by default; velltrace reports errors itself.
void QuietFfmpegLog();
// An AVIOContext's seek on a file we opened: lseek, or the size for
// AVSEEK_SIZE; a negative AVERROR on failure.
int64_t SeekFile(int fd, int64_t offset, int whence);

}  // namespace vcli
