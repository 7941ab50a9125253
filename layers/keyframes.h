// Animated values of a layer: lists of time:value pairs, linear between them
// and held before the first and after the last. A time is in seconds unless
// it ends in 'f' ("24f"), a composition frame, which the scene turns into
// seconds once it knows the rate.
#pragma once

#include <string>
#include <vector>

namespace vcli {

struct Keyframe {
  double time = 0;  // seconds, or frames while in_frames
  double value[2] = {0, 0};
  bool in_frames = false;
};

// "1.5" or "1.5s": seconds; "36f": composition frames. False for anything else.
bool ParseKeyTime(const std::string& text, Keyframe* key);
// The time as ParseKeyTime reads it back: "1.5" or "36f".
std::string KeyTimeText(const Keyframe& key);
// `keys` with their frame times in seconds, at `frame_seconds` a frame.
std::vector<Keyframe> KeysInSeconds(std::vector<Keyframe> keys, double frame_seconds);

class Track {
 public:
  Track() = default;
  // A constant track.
  Track(double v0, double v1 = 0);
  // "0:480,270 1:600,300" (or separated by ';'): `dims` numbers per value.
  // Times in one unit must rise strictly (seconds and frames are compared
  // once the rate is known, by Of). False with a message in *error.
  static bool Parse(const std::string& text, int dims, Track* track, std::string* error);
  // Keys read elsewhere (a scene file's list), in seconds; times must rise
  // strictly.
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
