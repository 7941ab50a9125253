// What the colour tests hold conversions to: sRGB's own formulas
// (IEC 61966-2-1), not OpenColorIO's, and a config that does not parse.
#pragma once

#include <cmath>

namespace vcli_test {

// Linear light to its sRGB encoding, both 0 to 1.
inline double SrgbEncode(double light) {
  return light <= 0.0031308 ? 12.92 * light : 1.055 * std::pow(light, 1 / 2.4) - 0.055;
}
// An sRGB-encoded value back to linear light.
inline double SrgbDecode(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// The text of an OpenColorIO config broken half way through its spaces.
constexpr const char* UNPARSABLE_OCIO_CONFIG = "ocio_profile_version: 2\ncolorspaces: [nonsense\n";

}  // namespace vcli_test
