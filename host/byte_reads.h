// Little-endian reads and bounds checks shared by the library reader and the
// descriptor decoder: every read of either is checked with Fits first.
#pragma once

#include <cstdint>
#include <string>

namespace vhost {
namespace le {

inline uint16_t Get16(const uint8_t* p) {
  return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(Get16(p)) | (uint32_t(Get16(p + 2)) << 16);
}

// Whether `size` bytes at `offset` lie inside `total`, without overflow.
inline bool Fits(uint64_t offset, uint64_t size, uint64_t total) {
  return offset <= total && size <= total - offset;
}

// Sets the message, when asked for one, and answers false.
inline bool Fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

}  // namespace le
}  // namespace vhost
