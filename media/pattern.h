// File-name patterns with one frame-number field: "####" or "@@@@" (as many
// digits as marks), "%d" / "%0Nd", or oiiotool's sequence spec, a frame range
// before the field ("shot.1001-1012#.exr", where "#" stands for four digits
// and "@" for one, as oiiotool reads them). Negative frames carry their sign
// inside the width, as printf's "%04d" writes them ("-001"). The pattern is
// parsed once into its literal parts, so the user's text is never handed to a
// formatting function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vcli {

class FramePattern {
 public:
  // False with a message in *error for a pattern without a frame field, with
  // more than one, or with any other '%' conversion.
  static bool Parse(const std::string& text, FramePattern* pattern, std::string* error);

  // The one file of a single-frame render, a name without a frame field:
  // `frame` is the frame it holds.
  static FramePattern Still(const std::string& name, int64_t frame);

  // The file name of frame `frame`.
  std::string Format(int64_t frame) const;
  // The frame number when `name` is exactly what Format gives for it.
  bool Match(const std::string& name, int64_t* frame) const;
  // The same pattern with `tag` put before the extension of the file name:
  // "out/f_####.png" with "_without" gives "out/f_####_without.png".
  FramePattern WithSuffixBeforeExtension(const std::string& tag) const;

  const std::string& text() const { return text_; }
  const std::string& prefix() const { return prefix_; }
  const std::string& suffix() const { return suffix_; }
  int width() const { return width_; }  // minimum characters, zero-padded
  bool still() const { return still_; }
  // The frames a sequence spec names, first to last; without one, every frame.
  bool has_range() const { return has_range_; }
  int64_t range_first() const { return range_first_; }
  int64_t range_last() const { return range_last_; }
  bool Covers(int64_t frame) const {
    return !has_range_ || (frame >= range_first_ && frame <= range_last_);
  }

 private:
  std::string text_;
  std::string prefix_;
  std::string suffix_;
  int width_ = 0;
  bool has_range_ = false;
  bool still_ = false;
  int64_t still_frame_ = 0;
  int64_t range_first_ = 0, range_last_ = 0;
};

// Of `names` (paths in the pattern's folder), the numbered file name pattern
// most likely meant when `asked` matches none of them, written with "#"
// fields ("shot.####.png" for "shot_####.png"), or empty.
std::string SimilarPattern(const FramePattern& asked, const std::vector<std::string>& names);

// The lower-case extension of a path's file name without the dot ("png"),
// empty when there is none.
std::string ExtensionOf(const std::string& path);

}  // namespace vcli
