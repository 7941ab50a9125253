// Small pieces of the messages users read.
#pragma once

#include <cstdint>
#include <string>

namespace vcli {

// "1 frame", "0 frames", "24 frames".
inline std::string Count(int64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace vcli
