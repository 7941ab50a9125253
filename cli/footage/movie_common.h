// What the movie reader and writer share: FFmpeg's error texts and its log.
#pragma once

#include <string>

namespace vcli {

// FFmpeg's text for an error code, or `fallback` when it has none.
std::string AvError(int code, const char* fallback);
// FFmpeg logs to the terminal by default; velltrace reports errors itself.
void QuietFfmpegLog();

}  // namespace vcli
