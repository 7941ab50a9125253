// File-name patterns with one frame-number field: "####" (as many digits as
// marks) or "%d" / "%0Nd". The pattern is parsed once into its literal parts,
// so the user's text is never handed to a formatting function.
#pragma once

#include <cstdint>
#include <string>

namespace vcli {

class FramePattern {
 public:
  // False with a message in *error for a pattern without a frame field, with
  // more than one, or with any other '%' conversion.
  static bool Parse(const std::string& text, FramePattern* pattern, std::string* error);

  // The file name of frame `frame` (not negative).
  std::string Format(int64_t frame) const;
  // The frame number when `name` is exactly what Format gives for it.
  bool Match(const std::string& name, int64_t* frame) const;
  // The same pattern with `tag` put before the extension of the file name:
  // "out/f_####.png" with "_without" gives "out/f_####_without.png".
  FramePattern WithSuffixBeforeExtension(const std::string& tag) const;

  const std::string& text() const { return text_; }
  const std::string& prefix() const { return prefix_; }
  const std::string& suffix() const { return suffix_; }
  int width() const { return width_; }  // minimum digits, zero-padded

 private:
  std::string text_;
  std::string prefix_;
  std::string suffix_;
  int width_ = 0;
};

// The lower-case extension of a path's file name without the dot ("png"),
// empty when there is none.
std::string ExtensionOf(const std::string& path);

}  // namespace vcli
