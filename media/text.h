// Small pieces of the messages and help users read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vcli {

// "1 frame", "0 frames", "24 frames".
std::string Count(int64_t n, const std::string& one, const std::string& many);

// The text broken at spaces into lines of at most `width` characters (a word
// longer than that keeps a line of its own), joined by '\n'.
std::string Wrap(const std::string& text, int width);

// The one of `known` that `word` is most likely a typing slip of (at most two
// letters wrong, swapped, missing or extra, and fewer than half of them), or
// empty.
std::string Suggest(const std::string& word, const std::vector<std::string>& known);

// The width of the terminal at `fd`, else $COLUMNS, else 80.
int TerminalWidth(int fd);

// Strict whole-text integer in [lo, hi].
bool ParseInt(const std::string& text, int64_t lo, int64_t hi, int64_t* value);
// A path as it may be used: not empty of meaning through a NUL (which would
// cut it short) or another control character. False with a message.
bool CheckPathText(const std::string& text, std::string* why);
// The text with control characters shown as \xNN, for messages.
std::string Printable(const std::string& text);

}  // namespace vcli
