/*
 * Holds the table of composition rates and the integer arithmetic that turns a host time into a
 * footage frame. Layer rate text is looked up in the table first and read as a decimal only when
 * no name matches, so 23.976 stays 24000/1001 and does not become 23976/1000. SourceFrameAt then
 * takes such a fraction and leaves the rounding to FloorDiv.
 */
#include "cli/fps.h"

#include <cctype>

namespace vcli {

const std::vector<CompRate>& CompRates() {
  static const std::vector<CompRate> rates = {
      {"24", 24000, 1000},     {"25", 25000, 1000},    {"30", 30000, 1000},
      {"48", 48000, 1000},     {"50", 50000, 1000},    {"60", 60000, 1000},
      {"23.976", 24000, 1001}, {"29.97", 30000, 1001}, {"59.94", 60000, 1001},
  };
  return rates;
}

const CompRate* FindCompRate(const std::string& text) {
  for (const CompRate& r : CompRates()) {
    // The text must match exactly: "24.0" is not found here, and ParseLayerRate reads it as
    // 240/10.
    if (text == r.name) return &r;
  }
  return nullptr;
}

std::string CompRateList() {
  std::string out;
  for (const CompRate& r : CompRates()) {
    if (!out.empty()) out += ", ";
    out += r.name;
  }
  return out;
}

Rational RateOf(const CompRate& rate) {
  return Rational{static_cast<int64_t>(rate.time_scale), rate.frame_duration};
}

bool ParseLayerRate(const std::string& text, Rational* rate) {
  if (const CompRate* comp = FindCompRate(text)) {
    *rate = RateOf(*comp);
    return true;
  }
  // A plain decimal: digits, then at most three fraction digits.
  constexpr int64_t MAX_FPS = 1000;
  int64_t whole = 0;
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    whole = whole * 10 + (text[i] - '0');
    // Tested after each digit, so a long run of digits cannot overflow.
    if (whole > MAX_FPS) return false;
    ++i;
  }
  if (i == 0) return false;
  int64_t fraction = 0;
  int64_t den = 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const size_t first = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      if (i - first >= 3) return false;
      fraction = fraction * 10 + (text[i] - '0');
      // For "12.5" the loop ends with fraction 5 and den 10, giving 125/10; the result is not
      // reduced.
      den *= 10;
      ++i;
    }
    // A point needs a digit after it, so "12." is refused.
    if (i == first) return false;
  }
  if (i != text.size()) return false;
  const int64_t num = whole * den + fraction;
  // Catches zero, and "1000.5" as 10005 against 10000.
  if (num <= 0 || num > MAX_FPS * den) return false;
  *rate = Rational{num, den};
  return true;
}

int64_t FloorDiv(int64_t num, int64_t den) {
  int64_t q = num / den;
  // C++ division drops the fraction toward zero: -7 / 2 gives -3, which is lowered to -4, while -6
  // / 2 stays -3.
  if ((num % den != 0) && (num < 0)) --q;
  return q;
}

int64_t SourceFrameAt(int64_t t, const Rational& rate, uint32_t time_scale) {
  // |t| < 2^31, num <= 10^6 and den * time_scale < 2^42: no product overflows.
  return FloorDiv(t * rate.num, rate.den * static_cast<int64_t>(time_scale));
}

}  // namespace vcli
