/*
 * Reads keyframe text into tracks and samples them. Track::Parse cuts text into pairs,
 * ParseKeyTime and ParseNumber read the numbers, and a key keeps its unit until KeysInSeconds
 * converts it. Track::Of then checks the order again across the former units. At compares raw
 * times, so a track with frame keys must go through KeysInSeconds and Of before it is sampled.
 */
#include "layers/keyframes.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vcli {

bool ParseNumber(const std::string& text, double* value) {
  // strtod would skip leading white space, so it is refused here; *value stays untouched on each
  // failure.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The end test refuses trailing text such as "1.5x", and errno refuses numbers out of range such
  // as "1e999".
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  // strtod also reads hexadecimal and "inf"; only plain decimals are meant.
  for (char c : text) {
    // "0x10" gets past strtod as 16 and is stopped here by its 'x'.
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
          c == 'e' || c == 'E')) {
      return false;
    }
  }
  *value = v;
  return true;
}

bool ParseKeyTime(const std::string& text, Keyframe* key) {
  const char unit = text.empty() ? '\0' : text.back();
  const bool frames = unit == 'f';
  // One unit letter at most is cut off: "36f" leaves "36", while a bare "f" leaves empty text,
  // which ParseNumber refuses.
  const std::string number = frames || unit == 's' ? text.substr(0, text.size() - 1) : text;
  if (!ParseNumber(number, &key->time)) return false;
  key->in_frames = frames;
  return true;
}

std::string KeyTimeText(const Keyframe& key) {
  char text[40];
  // Seventeen significant digits bring the same double back when the text is read again.
  std::snprintf(text, sizeof text, "%.17g", key.time);
  return std::string(text) + (key.in_frames ? "f" : "");
}

std::vector<Keyframe> KeysInSeconds(std::vector<Keyframe> keys, double frame_seconds) {
  for (Keyframe& k : keys) {
    // Clearing the flag below keeps a second call from scaling a key twice. At 1/24 s a frame, 36f
    // becomes 1.5.
    if (!k.in_frames) continue;
    k.time *= frame_seconds;
    k.in_frames = false;
  }
  return keys;
}

Track::Track(double v0, double v1) {
  Keyframe k;
  k.value[0] = v0;
  k.value[1] = v1;
  keys_.push_back(k);
}

bool Track::Parse(const std::string& text, int dims, Track* track, std::string* error) {
  // Filled locally, so that *track keeps its old keys when a pair is refused.
  Track out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == ';'))
      ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) && text[j] != ';')
      ++j;
    const std::string pair = text.substr(i, j - i);
    i = j;
    const size_t colon = pair.find(':');
    if (colon == std::string::npos) {
      *error = "\"" + pair + "\" is not a time:value pair";
      return false;
    }
    Keyframe k;
    if (!ParseKeyTime(pair.substr(0, colon), &k)) {
      *error = "\"" + pair + "\" has no time before ':' (seconds, 1.5 or 1.5s, or frames, 36f)";
      return false;
    }
    const std::string value = pair.substr(colon + 1);
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      const size_t comma = value.find(',', start);
      parts.push_back(
          value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (static_cast<int>(parts.size()) != dims) {
      *error = "\"" + pair + "\" needs " +
               (dims == 1 ? std::string("one number") : std::string("x,y")) + " after ':'";
      return false;
    }
    for (int d = 0; d < dims; ++d) {
      // A Keyframe holds two values, so dims may be at most 2. An empty part, as in "1:5,", fails
      // here.
      if (!ParseNumber(parts[d], &k.value[d])) {
        *error = "\"" + pair + "\" has a value that is not a number";
        return false;
      }
    }
    // Only neighbours in the same unit can be compared yet; equal times are refused too.
    if (!out.keys_.empty() && out.keys_.back().in_frames == k.in_frames &&
        !(k.time > out.keys_.back().time)) {
      *error = "times must rise from one pair to the next (\"" + pair + "\")";
      return false;
    }
    out.keys_.push_back(k);
  }
  if (out.keys_.empty()) {
    *error = "has no time:value pairs";
    return false;
  }
  *track = std::move(out);
  return true;
}

bool Track::Of(std::vector<Keyframe> keys, Track* track, std::string* error) {
  for (size_t i = 1; i < keys.size(); ++i) {
    if (!(keys[i].time > keys[i - 1].time)) {
      char at[64];
      std::snprintf(at, sizeof at, "%g s after %g s", keys[i].time, keys[i - 1].time);
      *error = std::string("times must rise from one keyframe to the next (") + at + ")";
      return false;
    }
  }
  if (keys.empty()) {
    *error = "has no keyframes";
    return false;
  }
  track->keys_ = std::move(keys);
  return true;
}

double Track::At(double t, int i) const {
  if (keys_.empty()) return 0;
  if (t <= keys_.front().time) return keys_.front().value[i];
  if (t >= keys_.back().time) return keys_.back().value[i];
  // Here t lies strictly between the first and last times, so the scan stops in range with k0.time
  // < t <= k1.time and the divisor is above zero. Keys 0:480 and 1:600 at t = 0.25 give 510.
  size_t b = 1;
  while (keys_[b].time < t) ++b;
  const Keyframe& k0 = keys_[b - 1];
  const Keyframe& k1 = keys_[b];
  const double u = (t - k0.time) / (k1.time - k0.time);
  return k0.value[i] + (k1.value[i] - k0.value[i]) * u;
}

}  // namespace vcli
