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
  const char* name;  // as typed: "24", "29.97"
  uint32_t time_scale;
  int32_t frame_duration;
};

// The rates the composition may run at. The three fractional rates keep the
// whole rate's scale and stretch the frame to 1001 units.
const std::vector<CompRate>& CompRates();
// Null for a rate that is not in the table.
const CompRate* FindCompRate(const std::string& text);
// "24, 25, 30, 48, 50, 60, 23.976, 29.97, 59.94" for messages.
std::string CompRateList();

// A footage rate as an exact fraction of frames per second.
struct Rational {
  int64_t num = 0;
  int64_t den = 1;
};

// The composition rates (23.976 is 24000/1001), or a positive decimal of at
// most three fraction digits up to 1000 frames per second. False otherwise.
bool ParseLayerRate(const std::string& text, Rational* rate);
// The composition rate as frames per second, exactly.
Rational RateOf(const CompRate& rate);

// The footage frame shown at host time t: floor(t x rate / time_scale), in
// integers, so that a frame boundary never wobbles with rounding. Negative
// before the footage starts.
int64_t SourceFrameAt(int64_t t, const Rational& rate, uint32_t time_scale);

// Division that rounds toward negative infinity (den > 0).
int64_t FloorDiv(int64_t num, int64_t den);

}  // namespace vcli
