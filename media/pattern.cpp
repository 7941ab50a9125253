#include "media/pattern.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>

#include "media/text.h"

namespace vcli {
namespace {

constexpr int MAX_WIDTH = 12;  // more digits than any frame number needs

const char* const TWO_FIELDS = "has more than one frame field (\"####\" or \"%04d\")";

// Digits a mark stands for in oiiotool's sequence spec.
constexpr int SPEC_HASH_DIGITS = 4;

bool IsDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

std::string TooWide() {
  return "has a frame field wider than " + std::to_string(MAX_WIDTH) + " digits";
}

// A frame field starting at text[i]: its end and its width, or false with a
// message. "####" (as many digits as marks), "%d" or "%0Nd".
bool ReadField(const std::string& text, size_t i, size_t* end, int* width, std::string* error) {
  if (text[i] == '#' || text[i] == '@') {
    size_t j = i;
    while (j < text.size() && text[j] == text[i]) ++j;
    *end = j;
    *width = static_cast<int>(j - i);
    if (*width > MAX_WIDTH) *error = TooWide();
    return *width <= MAX_WIDTH;
  }
  // Only %d and %0Nd: anything else would be a conversion we do not do.
  size_t j = i + 1;
  int w = 0;
  bool zero = false;
  if (j < text.size() && text[j] == '0') {
    zero = true;
    ++j;
    const size_t digits = j;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
      w = w * 10 + (text[j] - '0');
      if (w > MAX_WIDTH) {
        *error = TooWide();
        return false;
      }
      ++j;
    }
    if (j == digits) zero = false;  // "%0d" is not a width
  }
  if (j >= text.size() || text[j] != 'd' || (zero && w == 0) || (!zero && j != i + 1)) {
    *error =
        "has a '%' that is not a frame field (only \"%d\" and \"%04d\"-style fields "
        "are allowed)";
    return false;
  }
  *end = j + 1;
  *width = w;
  return true;
}

// A whole number written backwards from text[end - 1]: its digits and an
// optional sign. Moves *begin to its first character.
bool NumberBefore(const std::string& text, size_t end, bool sign_needs_dash_before, size_t* begin,
                  int64_t* value) {
  size_t i = end;
  while (i > 0 && IsDigit(text[i - 1])) --i;
  if (i == end || end - i > 9) return false;
  int64_t v = std::strtoll(text.substr(i, end - i).c_str(), nullptr, 10);
  // A dash is the number's sign where it cannot be the range's own dash.
  if (i > 0 && text[i - 1] == '-' &&
      (sign_needs_dash_before ? (i > 1 && text[i - 2] == '-')
                              : (i == 1 || !IsDigit(text[i - 2])))) {
    --i;
    v = -v;
  }
  *begin = i;
  *value = v;
  return true;
}

// oiiotool's frame range just before a field at text[field]: "A-B", either
// end possibly negative. Moves *begin to the range's first character.
bool RangeBefore(const std::string& text, size_t field, size_t* begin, int64_t* first,
                 int64_t* last) {
  size_t b_begin = 0, a_begin = 0;
  if (!NumberBefore(text, field, true, &b_begin, last)) return false;
  if (b_begin == 0 || text[b_begin - 1] != '-') return false;
  if (!NumberBefore(text, b_begin - 1, false, &a_begin, first)) return false;
  *begin = a_begin;
  return true;
}

}  // namespace

namespace {

// The one frame field of `text` whose marks are among `marks`: false with a
// message for a bad or second field; *found false when there is none.
bool FindField(const std::string& text, const char* marks, bool* found, size_t* begin, size_t* end,
               int* width, std::string* error) {
  *found = false;
  for (size_t i = 0; i < text.size();) {
    if (!std::strchr(marks, text[i])) {
      ++i;
      continue;
    }
    size_t field_end = 0;
    int field_width = 0;
    if (!ReadField(text, i, &field_end, &field_width, error)) return false;
    if (*found) {
      *error = TWO_FIELDS;
      return false;
    }
    *found = true;
    *begin = i;
    *end = field_end;
    *width = field_width;
    i = field_end;
  }
  return true;
}

}  // namespace

bool FramePattern::Parse(const std::string& text, FramePattern* pattern, std::string* error) {
  FramePattern p;
  p.text_ = text;
  bool found = false;
  size_t field_begin = 0, field_end = 0;
  if (!FindField(text, "#%", &found, &field_begin, &field_end, &p.width_, error)) return false;
  // '@' marks a field only in a pattern without another: names such as
  // "logo@2x_####.png" keep theirs.
  if (!found && !FindField(text, "@", &found, &field_begin, &field_end, &p.width_, error)) {
    return false;
  }
  if (!found) {
    *error = "has no frame field (use \"####\" or \"%04d\" for the frame number)";
    return false;
  }
  size_t range_begin = 0;
  if ((text[field_begin] == '#' || text[field_begin] == '@') &&
      RangeBefore(text, field_begin, &range_begin, &p.range_first_, &p.range_last_)) {
    if (p.range_first_ > p.range_last_) {
      *error = "has a frame range that runs backwards (" + std::to_string(p.range_first_) + "-" +
               std::to_string(p.range_last_) + ")";
      return false;
    }
    p.has_range_ = true;
    if (text[field_begin] == '#') p.width_ *= SPEC_HASH_DIGITS;
    if (p.width_ > MAX_WIDTH) {
      *error = TooWide();
      return false;
    }
    field_begin = range_begin;
  }
  p.prefix_ = text.substr(0, field_begin);
  p.suffix_ = text.substr(field_end);
  if (p.suffix_.find('/') != std::string::npos) {
    *error = "has its frame field in a folder name; put it in the file name";
    return false;
  }
  *pattern = std::move(p);
  return true;
}

FramePattern FramePattern::Still(const std::string& name, int64_t frame) {
  FramePattern p;
  p.text_ = name;
  const size_t slash = name.rfind('/');
  p.prefix_ = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  p.suffix_ = name.substr(p.prefix_.size());
  p.still_ = true;
  p.still_frame_ = frame;
  return p;
}

std::string FramePattern::Format(int64_t frame) const {
  if (still_) return prefix_ + suffix_;
  // As printf's "%0Nd": a sign counts in the width.
  const bool negative = frame < 0;
  std::string digits = std::to_string(negative ? -static_cast<uint64_t>(frame) : frame);
  const int width = width_ - (negative ? 1 : 0);
  if (static_cast<int>(digits.size()) < width) {
    digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  }
  return prefix_ + (negative ? "-" : "") + digits + suffix_;
}

bool FramePattern::Match(const std::string& name, int64_t* frame) const {
  if (still_) {
    if (name != prefix_ + suffix_) return false;
    *frame = still_frame_;
    return true;
  }
  if (name.size() <= prefix_.size() + suffix_.size()) return false;
  if (name.compare(0, prefix_.size(), prefix_) != 0) return false;
  if (name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) != 0) return false;
  const std::string digits =
      name.substr(prefix_.size(), name.size() - prefix_.size() - suffix_.size());
  const bool negative = digits[0] == '-';
  if (digits.size() > 18 || digits.size() == (negative ? 1u : 0u)) return false;
  int64_t n = 0;
  for (size_t i = negative ? 1 : 0; i < digits.size(); ++i) {
    if (!IsDigit(digits[i])) return false;
    n = n * 10 + (digits[i] - '0');
  }
  if (negative) n = -n;
  if (Format(n) != name) return false;  // "7" against "####", or a stray leading zero
  *frame = n;
  return true;
}

FramePattern FramePattern::WithSuffixBeforeExtension(const std::string& tag) const {
  FramePattern p = *this;
  const size_t slash = p.suffix_.rfind('/');
  const size_t dot = p.suffix_.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    p.suffix_.insert(dot, tag);
  } else {
    p.suffix_ += tag;
  }
  std::string field = p.width_ > 0 ? std::string(static_cast<size_t>(p.width_), '#') : "%d";
  if (p.still_) field.clear();
  p.text_ = p.prefix_ + field + p.suffix_;
  return p;
}

namespace {

// A file name with its last run of digits (and a sign before it) written as
// one '#' a character, or empty when it has none.
std::string NumberedShape(const std::string& name) {
  const size_t slash = name.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t end = name.size();
  while (end > base && !IsDigit(name[end - 1])) --end;
  if (end == base) return "";
  size_t begin = end;
  while (begin > base && IsDigit(name[begin - 1])) --begin;
  if (begin > base && name[begin - 1] == '-') --begin;
  return name.substr(0, begin) + std::string(end - begin, '#') + name.substr(end);
}

}  // namespace

std::string SimilarPattern(const FramePattern& asked, const std::vector<std::string>& names) {
  const std::string want = asked.prefix() +
                           std::string(static_cast<size_t>(std::max(asked.width(), 1)), '#') +
                           asked.suffix();
  std::set<std::string> shapes;
  for (const std::string& name : names) {
    std::string shape = NumberedShape(name);
    if (!shape.empty()) shapes.insert(std::move(shape));
  }
  return Suggest(want, std::vector<std::string>(shapes.begin(), shapes.end()));
}

std::string ExtensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace vcli
