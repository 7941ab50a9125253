/*
 * Expands typed frame lists into frame numbers and writes frame numbers back as short text.
 * ParseFrameList cuts the text at commas, has ReadRange parse each part through ReadNumber, checks
 * the ends against the bounds and then appends the frames. The caller's vector is replaced only
 * when the whole list succeeds; on failure just the message is set.
 */
#include "media/frame_list.h"

#include <cctype>

namespace vcli {
namespace {

// A whole number starting at text[*i], with an optional '-'; moves *i past it.
bool ReadNumber(const std::string& text, size_t* i, int64_t* value) {
  // Works on a copy of the position, so a failed read leaves *i and *value untouched.
  size_t j = *i;
  const bool negative = j < text.size() && text[j] == '-';
  if (negative) ++j;
  const size_t digits = j;
  int64_t v = 0;
  while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
    // At most 18 digits keep v below 10^18, so neither negating it nor subtracting two range ends
    // can overflow.
    if (j - digits >= 18) return false;
    v = v * 10 + (text[j] - '0');
    ++j;
  }
  if (j == digits) return false;
  *value = negative ? -v : v;
  *i = j;
  return true;
}

struct Range {
  int64_t first = 0, last = 0, step = 1;
  bool complement = false;  // 'y': the frames the step skips
};

// "A", "A-B", "A-BxN" or "A-ByN", the whole of `part`.
bool ReadRange(const std::string& part, Range* r) {
  size_t i = 0;
  if (!ReadNumber(part, &i, &r->first)) return false;
  r->last = r->first;
  if (i == part.size()) return true;
  // ReadNumber has already taken any sign, so in "-5--1" this dash is the separator and the next
  // belongs to -1.
  if (part[i] != '-') return false;
  ++i;
  if (!ReadNumber(part, &i, &r->last)) return false;
  if (i == part.size()) return true;
  if (part[i] != 'x' && part[i] != 'y') return false;
  r->complement = part[i] == 'y';
  ++i;
  // ReadNumber accepts a minus sign and zero, but the caller divides by the step, so it must be
  // positive.
  return ReadNumber(part, &i, &r->step) && i == part.size() && r->step > 0;
}

}  // namespace

bool ParseFrameList(const std::string& text, int64_t lo, int64_t hi, std::vector<int64_t>* frames,
                    std::string* error, size_t max_count) {
  std::vector<int64_t> out;
  size_t begin = 0;
  while (true) {
    const size_t comma = text.find(',', begin);
    const std::string part =
        text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    Range r;
    if (!ReadRange(part, &r)) {
      *error = "\"" + part + "\" is not a frame, a range A-B or a stepped range A-BxN or A-ByN";
      return false;
    }
    for (const int64_t end : {r.first, r.last}) {
      if (end < lo || end > hi) {
        *error = "frame " + std::to_string(end) + " is outside " + std::to_string(lo) + " to " +
                 std::to_string(hi);
        return false;
      }
    }
    const int64_t dir = r.last < r.first ? -1 : 1;
    const uint64_t span = static_cast<uint64_t>((r.last - r.first) * dir);
    // A range with x names span / step + 1 frames, hence >=: "1-10x2" has span 9 and needs room
    // for 5.
    if (span / static_cast<uint64_t>(r.step) >= max_count - out.size()) {
      *error = "\"" + part + "\" names more than " + std::to_string(max_count) + " frames";
      return false;
    }
    for (uint64_t k = 0; k <= span; ++k) {
      // For "1-10x2" the even k pass, giving 1 3 5 7 9; complement flips the test to the odd k.
      if ((k % static_cast<uint64_t>(r.step) == 0) != r.complement) {
        out.push_back(r.first + dir * static_cast<int64_t>(k));
      }
    }
    if (out.size() > max_count) {
      *error = "\"" + text + "\" names more than " + std::to_string(max_count) + " frames";
      return false;
    }
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  *frames = std::move(out);
  return true;
}

std::string FrameListText(const std::vector<int64_t>& frames, size_t limit) {
  std::string text;
  size_t runs = 0, i = 0;
  while (i < frames.size()) {
    size_t j = i;
    while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
    // The remainder counts frames, not runs: 3 7 8 9 12 with a limit of 2 gives "3, 7-9 and 1
    // more".
    if (runs == limit) {
      text += " and " + std::to_string(frames.size() - i) + " more";
      break;
    }
    if (!text.empty()) text += ", ";
    text += std::to_string(frames[i]);
    if (j > i) text += "-" + std::to_string(frames[j]);
    ++runs;
    i = j + 1;
  }
  return text;
}

}  // namespace vcli
