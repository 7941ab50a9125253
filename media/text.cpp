/*
 * Formats and checks short texts for a command line: counted nouns, wrapped paragraphs, spelling
 * suggestions, integers and paths. The functions keep no state between calls; TerminalWidth reads
 * $COLUMNS through ParseInt, Suggest ranks candidates by Distance, and CheckPathText quotes a
 * refused path through Printable, so that its message carries no raw control character. Lengths
 * are counted in bytes.
 */
#include "media/text.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace vcli {
namespace {

constexpr int FALLBACK_WIDTH = 80;

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of neighbours, each one step.
size_t Distance(const std::string& a, const std::string& b) {
  // d[i][j] is the cost of turning the first i bytes of `a` into the first j of `b`, so row and
  // column 0 are pure insertions and deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap counts once: "ab" to "ba" costs 1 here, against 2 by substitution.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string Count(int64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Wrap(const std::string& text, int width) {
  std::istringstream words(text);
  std::string word, line, out;
  while (words >> word) {
    // The 1 is the joining space: at width 10, "hello" and "world" need 11 and are split.
    if (!line.empty() && static_cast<int>(line.size() + 1 + word.size()) > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

std::string Suggest(const std::string& word, const std::vector<std::string>& known) {
  std::string best;
  size_t best_distance = 3;
  for (const std::string& k : known) {
    const size_t d = Distance(word, k);
    // Strictly less, so the first of equally close names wins; "ab" for "ac" is refused, as 1 * 2
    // is not below 2.
    if (d < best_distance && d * 2 < std::max(word.size(), k.size())) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

int TerminalWidth(int fd) {
  winsize ws{};
  // A terminal may report zero columns, which counts as unknown.
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  int64_t columns = 0;
  const char* env = std::getenv("COLUMNS");
  if (env && ParseInt(env, 1, 10000, &columns)) return static_cast<int>(columns);
  return FALLBACK_WIDTH;
}

bool ParseInt(const std::string& text, int64_t lo, int64_t hi, int64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    // Leaves room for any next digit, so the line below cannot overflow.
    if (v > (std::numeric_limits<int64_t>::max() - 9) / 10) return false;
    v = v * 10 + (text[i] - '0');
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return false;
  *value = v;
  return true;
}

std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
    if (u < 0x20 || u == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

bool CheckPathText(const std::string& text, std::string* why) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", u);
      *why =
          "\"" + Printable(text) + "\" holds a control character (" + hex + "), which no path may";
      return false;
    }
  }
  return true;
}

}  // namespace vcli
