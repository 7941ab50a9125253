#include "media/pattern.h"

#include <cctype>

namespace vcli {
namespace {

constexpr int MAX_WIDTH = 12;  // more digits than any frame number needs

const char* const TWO_FIELDS = "has more than one frame field (\"####\" or \"%04d\")";

std::string TooWide() {
  return "has a frame field wider than " + std::to_string(MAX_WIDTH) + " digits";
}

// A frame field starting at text[i]: its end and its width, or false with a
// message. "####" (as many digits as marks), "%d" or "%0Nd".
bool ReadField(const std::string& text, size_t i, size_t* end, int* width, std::string* error) {
  if (text[i] == '#') {
    size_t j = i;
    while (j < text.size() && text[j] == '#') ++j;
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

}  // namespace

bool FramePattern::Parse(const std::string& text, FramePattern* pattern, std::string* error) {
  FramePattern p;
  p.text_ = text;
  bool found = false;
  size_t field_begin = 0, field_end = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '#' && text[i] != '%') {
      ++i;
      continue;
    }
    size_t end = 0;
    int width = 0;
    if (!ReadField(text, i, &end, &width, error)) return false;
    if (found) {
      *error = TWO_FIELDS;
      return false;
    }
    found = true;
    field_begin = i;
    field_end = end;
    p.width_ = width;
    i = end;
  }
  if (!found) {
    *error = "has no frame field (use \"####\" or \"%04d\" for the frame number)";
    return false;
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

std::string FramePattern::Format(int64_t frame) const {
  std::string digits = std::to_string(frame < 0 ? 0 : frame);
  if (static_cast<int>(digits.size()) < width_) {
    digits.insert(0, static_cast<size_t>(width_) - digits.size(), '0');
  }
  return prefix_ + digits + suffix_;
}

bool FramePattern::Match(const std::string& name, int64_t* frame) const {
  if (name.size() <= prefix_.size() + suffix_.size()) return false;
  if (name.compare(0, prefix_.size(), prefix_) != 0) return false;
  if (name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) != 0) return false;
  const std::string digits =
      name.substr(prefix_.size(), name.size() - prefix_.size() - suffix_.size());
  if (digits.size() > 18) return false;
  int64_t n = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    n = n * 10 + (c - '0');
  }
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
  p.text_ = p.prefix_ + (p.width_ > 0 ? std::string(static_cast<size_t>(p.width_), '#') : "%d") +
            p.suffix_;
  return p;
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
