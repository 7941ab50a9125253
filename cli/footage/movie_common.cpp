/*
 * Turns FFmpeg error codes into text and silences its logging.
 */
#include "cli/footage/movie_common.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace vcli {

std::string AvError(int code, const char* fallback) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // av_strerror returns a negative value for a code it does not know.
  if (av_strerror(code, text, sizeof text) < 0 || !text[0]) return fallback;
  return text;
}

// The level is global to the process.
void QuietFfmpegLog() {
  av_log_set_level(AV_LOG_QUIET);
}

}  // namespace vcli
