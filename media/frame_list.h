// Frame lists as artists type them, in oiiotool's grammar: "1001-1012",
// "1-10x2" (every second frame: 1 3 5 7 9), "1-10y2" (the frames x2 skips:
// 2 4 6 8 10), "12-1" (counting down), negative numbers ("-5--1"), and lists
// of these joined by commas ("1001,1005,1010-1012").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vcli {

// The frames of `text`, in the order it names them, each from `lo` to `hi`.
// At most `max_count` frames, so that a typing slip cannot ask for billions.
// False with a message that says what is wrong.
bool ParseFrameList(const std::string& text, int64_t lo, int64_t hi, std::vector<int64_t>* frames,
                    std::string* error, size_t max_count = 10000000);

// "3, 7-9, 12": frame numbers, ascending, in runs; at most `limit` runs,
// then "and N more".
std::string FrameListText(const std::vector<int64_t>& frames, size_t limit = 12);

}  // namespace vcli
