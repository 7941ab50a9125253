// Rectangle arithmetic of the host, safe against hostile coordinates.
#pragma once

#include <algorithm>
#include <cstdint>

#include "hostapi/pf_api.h"

namespace vhost {

inline bool Empty(const PF_LRect& r) {
  return r.left >= r.right || r.top >= r.bottom;
}

// A rectangle's extent, computed wide and saturated into 32 bits (0 when
// empty), so that hostile coordinates cannot overflow.
inline int32_t Extent(int32_t low, int32_t high) {
  const int64_t d = static_cast<int64_t>(high) - low;
  return static_cast<int32_t>(std::clamp<int64_t>(d, 0, INT32_MAX));
}
inline int32_t Width(const PF_LRect& r) {
  return Extent(r.left, r.right);
}
inline int32_t Height(const PF_LRect& r) {
  return Extent(r.top, r.bottom);
}

inline PF_LRect Intersect(const PF_LRect& a, const PF_LRect& b) {
  PF_LRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
             std::min(a.bottom, b.bottom)};
  if (Empty(r)) return PF_LRect{0, 0, 0, 0};
  return r;
}

}  // namespace vhost
