// Animated values of a layer: lists of time:value pairs, linear between them
// and held before the first and after the last.
#pragma once

#include <string>
#include <vector>

namespace vcli {

struct Keyframe {
  double time = 0;  // seconds
  double value[2] = {0, 0};
};

class Track {
 public:
  Track() = default;
  // A constant track.
  Track(double v0, double v1 = 0);
  // "0:480,270 1:600,300" (or separated by ';'): `dims` numbers per value.
  // Times must rise strictly. False with a message in *error.
  static bool Parse(const std::string& text, int dims, Track* track, std::string* error);
  // Keys read elsewhere (a scene file's list); times must rise strictly.
  static bool Of(std::vector<Keyframe> keys, Track* track, std::string* error);

  // The value at time t (seconds), component i.
  double At(double t, int i = 0) const;
  const std::vector<Keyframe>& keys() const { return keys_; }
  bool animated() const { return keys_.size() > 1; }

 private:
  std::vector<Keyframe> keys_;
};

// Strict decimal number: the whole text, finite.
bool ParseNumber(const std::string& text, double* value);

}  // namespace vcli
