/*
 * Reads typed frame rates as reduced fractions, matches them with the composition table and turns
 * host time into footage frames, using integers throughout. ParseRate enforces the limits that
 * CompRateOf relies on to fit its 32-bit fields. Rates are matched by cross-multiplication, so
 * nothing is rounded until a time becomes a frame number.
 */
#include "media/fps.h"

#include <cctype>
#include <numeric>

namespace vcli {

const std::vector<CompRate>& CompRates() {
  // Built once on the first call and never changed, so the pointers FindCompRate returns stay
  // valid afterwards.
  static const std::vector<CompRate> rates = {
      {"24", 24000, 1000},     {"25", 25000, 1000},    {"30", 30000, 1000},
      {"48", 48000, 1000},     {"50", 50000, 1000},    {"60", 60000, 1000},
      {"23.976", 24000, 1001}, {"29.97", 30000, 1001}, {"59.94", 60000, 1001},
  };
  return rates;
}

const CompRate* FindCompRate(const std::string& text) {
  for (const CompRate& r : CompRates()) {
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

// The fraction stays unreduced, 24000/1000 for "24", so compare it by cross-multiplying, not field
// by field.
Rational RateOf(const CompRate& rate) {
  return Rational{static_cast<int64_t>(rate.time_scale), rate.frame_duration};
}

// The text spells out the limit of 1000 and must follow MAX_RATE.
const char* const RATE_FORMS =
    "a frame rate above 0 and up to 1000: a whole number, a decimal of at most three places "
    "or N/D (24, 29.97, 30000/1001)";

namespace {

// Digits only, at most `max_digits` of them, into *value.
bool Digits(const std::string& text, size_t max_digits, int64_t* value) {
  if (text.empty() || text.size() > max_digits) return false;
  int64_t v = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

// The NTSC rates by their usual decimal spellings, in thousandths.
constexpr struct {
  int64_t thousandths;
  int64_t whole;
} NTSC[] = {{23976, 24}, {23980, 24}, {29970, 30},  {47952, 48},
            {47950, 48}, {59940, 60}, {119880, 120}};

}  // namespace

bool ParseRate(const std::string& text, Rational* rate) {
  int64_t num = 0, den = 1;
  const size_t slash = text.find('/');
  const size_t dot = text.find('.');
  if (slash != std::string::npos) {
    if (!Digits(text.substr(0, slash), 10, &num) || !Digits(text.substr(slash + 1), 10, &den) ||
        den == 0) {
      return false;
    }
  } else if (dot != std::string::npos) {
    int64_t whole = 0, fraction = 0;
    const std::string digits = text.substr(dot + 1);
    if (!Digits(text.substr(0, dot), 4, &whole) || !Digits(digits, 3, &fraction)) return false;
    // Pads to thousandths: "29.97" gives 97, then 970, so num is 29970, just as for "29.970".
    for (size_t i = digits.size(); i < 3; ++i) fraction *= 10;
    num = whole * 1000 + fraction;
    den = 1000;
    // A rewritten num, such as 30000, equals no entry's thousandths, so a second match cannot
    // follow.
    for (const auto& n : NTSC) {
      if (num == n.thousandths) {
        num = n.whole * 1000;
        den = 1001;
      }
    }
  } else if (!Digits(text, 4, &num)) {
    return false;
  }
  // Reducing before the limits are checked lets 48000000/2000000 pass as 24/1.
  const int64_t g = std::gcd(num, den);
  if (g == 0) return false;
  num /= g;
  den /= g;
  if (num <= 0 || num > MAX_RATE * den || den > MAX_RATE_DENOMINATOR) return false;
  *rate = Rational{num, den};
  return true;
}

CompRate CompRateOf(const Rational& rate, const std::string& name) {
  for (const CompRate& r : CompRates()) {
    const Rational t = RateOf(r);
    if (t.num * rate.den == rate.num * t.den) {
      CompRate out = r;
      out.name = name;
      return out;
    }
  }
  // num <= 1000 x den and den <= 10^6: the scale stays below 2^32.
  const int64_t k = (1000 + rate.den - 1) / rate.den;
  // k is 1000 / den rounded up: 12/1 gives k = 1000, a scale of 12000 and frames of 1000 units.
  return CompRate{name, static_cast<uint32_t>(rate.num * k), static_cast<int32_t>(rate.den * k)};
}

int64_t FloorDiv(int64_t num, int64_t den) {
  int64_t q = num / den;
  // Division truncates toward zero, so a negative inexact quotient is one too high: -7 / 2 gives
  // -3, lowered to -4.
  if ((num % den != 0) && (num < 0)) --q;
  return q;
}

int64_t SourceFrameAt(int64_t t, const Rational& rate, uint32_t time_scale) {
  // In 128 bits: a time shifted by a layer's start times any rate's numerator
  // may pass 2^63.
  const __int128 num = static_cast<__int128>(t) * rate.num;
  const __int128 den = static_cast<__int128>(rate.den) * time_scale;
  // With t = 5000, scale 24000 and rate 30000/1001 this is 150000000 / 24024000, frame 6.
  __int128 q = num / den;
  if (num % den != 0 && num < 0) --q;
  return static_cast<int64_t>(q);
}

}  // namespace vcli
