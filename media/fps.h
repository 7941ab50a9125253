// Frame rates: the composition's rate table and the rates a layer's footage may
// run at, with the exact integer mapping from host time to a footage frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vcli {

// A composition rate as the host keeps it: time is counted in units of
// 1/time_scale seconds and every frame lasts frame_duration units.
struct CompRate {
  std::string name = "24";  // as typed: "24", "29.97"
  uint32_t time_scale = 24000;
  int32_t frame_duration = 1000;
};

// The usual composition rates. The fractional ones keep the whole rate's
// scale and stretch the frame to 1001 units.
const std::vector<CompRate>& CompRates();
// Null for a name that is not in the table.
const CompRate* FindCompRate(const std::string& text);
// "24, 25, 30, 48, 50, 60, 23.976, 29.97, 59.94" for messages.
std::string CompRateList();

// A frame rate as an exact fraction of frames per second.
struct Rational {
  int64_t num = 0;
  int64_t den = 1;
};

// The largest rate and denominator a rate may have.
constexpr int64_t MAX_RATE = 1000;
constexpr int64_t MAX_RATE_DENOMINATOR = 1000000;

// A frame rate above 0 and up to 1000 frames per second: a whole number, a
// decimal of at most three places, or N/D. The NTSC spellings (23.976, 23.98,
// 29.97, 47.952, 59.94, 119.88, with trailing zeros or not) are the exact
// rates N x 1000/1001 they stand for. False otherwise.
bool ParseRate(const std::string& text, Rational* rate);
// What ParseRate accepts, for messages.
extern const char* const RATE_FORMS;
// The composition rate of a frame rate: the table's when it is there, else
// time counted in 1/(num x k) s and frames of den x k units, k the least that
// makes a frame at least 1000 units long.
CompRate CompRateOf(const Rational& rate, const std::string& name);
// The composition rate as frames per second, exactly.
Rational RateOf(const CompRate& rate);

// The footage frame shown at host time t: floor(t x rate / time_scale), in
// integers, so that a frame boundary never wobbles with rounding. Negative
// before the footage starts.
int64_t SourceFrameAt(int64_t t, const Rational& rate, uint32_t time_scale);

// Division that rounds toward negative infinity (den > 0).
int64_t FloorDiv(int64_t num, int64_t den);

}  // namespace vcli
