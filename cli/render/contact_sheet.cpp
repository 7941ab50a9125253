/*
 * Builds a two-row picture that compares chosen frames before and after the effect. ContactFrames
 * picks frame numbers; a ContactSheet built with such a list answers Wants for each rendered
 * frame, and Add shrinks the two worlds to thumbnails at once, so the full-size frames need not be
 * kept. Write lays the thumbnails out in columns, flattens them over checkerboards and hands an
 * 8-bit image to WriteImage. The frame list, without_ and with_ share one index, which is also the
 * column.
 */
#include "cli/render/contact_sheet.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#include <algorithm>
#include <cmath>

#include "media/image_write.h"
#include "media/pixels.h"

namespace vcli {
namespace {

constexpr int MAX_CELL_WIDTH = 480;
constexpr int MARGIN = 20;
constexpr int LABEL_HEIGHT = 30;
constexpr int CHECKER = 12;
constexpr float BACKGROUND[3] = {0.105f, 0.113f, 0.133f};
constexpr float CHECKER_DARK = 0.24f, CHECKER_LIGHT = 0.32f;
constexpr int FONT_SIZE = 17;

// Puts a cell's premultiplied thumbnail, `width` x `height`, over a
// checkerboard at `left`, `top` of the sheet; an empty cell shows the
// checkerboard alone.
void PasteCell(const std::vector<float>& cell, int width, int height, int left, int top,
               OIIO::ImageBuf& sheet) {
  namespace IBA = OIIO::ImageBufAlgo;
  // The checkerboard starts dark at each cell's corner.
  const float dark[4] = {CHECKER_DARK, CHECKER_DARK, CHECKER_DARK, 1.0f};
  const float light[4] = {CHECKER_LIGHT, CHECKER_LIGHT, CHECKER_LIGHT, 1.0f};
  const OIIO::ImageBuf under = IBA::checker(CHECKER, CHECKER, 1, dark, light, 0, 0, 0,
                                            OIIO::ROI(0, width, 0, height, 0, 1, 0, 4));
  if (cell.empty()) {
    IBA::paste(sheet, left, top, 0, 0, under);
    return;
  }
  const OIIO::ImageBuf thumbnail(OIIO::ImageSpec(width, height, 4, OIIO::TypeDesc::FLOAT),
                                 const_cast<float*>(cell.data()));
  IBA::paste(sheet, left, top, 0, 0, IBA::over(thumbnail, under));
}

}  // namespace

// A range no longer than count is returned whole, and last < first gives an empty list. Otherwise
// the steps are rounded: 10..20 with count 4 has n = 11 and offsets 0, 3.33, 6.67 and 10, so
// frames 10, 13, 17 and 20.
std::vector<int64_t> ContactFrames(int64_t first, int64_t last, int count) {
  std::vector<int64_t> out;
  const int64_t n = last - first + 1;
  if (n <= count) {
    for (int64_t f = first; f <= last; ++f) out.push_back(f);
    return out;
  }
  for (int i = 0; i < count; ++i) {
    out.push_back(first + static_cast<int64_t>(std::llround(
                              static_cast<double>(i) * static_cast<double>(n - 1) / (count - 1))));
  }
  return out;
}

ContactSheet::ContactSheet(int width, int height, std::vector<int64_t> frames, std::string caption,
                           std::shared_ptr<const ColourConversion> display)
    : width_(width),
      height_(height),
      frames_(std::move(frames)),
      caption_(std::move(caption)),
      display_(std::move(display)) {
  // Frames are shrunk to the cell width but not enlarged: 1920x1080 gives 480x270, while a
  // 320-wide frame stays 320. The height is held to at least 1, since a very flat frame such as
  // 4000x2 would round to 0.
  cell_w_ = std::min(width, MAX_CELL_WIDTH);
  cell_h_ =
      std::max(1, static_cast<int>(std::lround(static_cast<double>(height) * cell_w_ / width)));
  // An entry stays empty until Add fills it, and PasteCell takes an empty one as a missing
  // thumbnail.
  without_.resize(frames_.size());
  with_.resize(frames_.size());
}

bool ContactSheet::Wants(int64_t frame) const {
  return std::find(frames_.begin(), frames_.end(), frame) != frames_.end();
}

std::vector<float> ContactSheet::Thumbnail(const vhost::World& world) const {
  namespace IBA = OIIO::ImageBufAlgo;
  std::vector<float> src = WorldToFloat(world);
  // This buffer wraps the memory of src instead of copying it, so src must outlive it, and the
  // clamp and premult below change src itself.
  OIIO::ImageBuf frame(OIIO::ImageSpec(width_, height_, 4, OIIO::TypeDesc::FLOAT), src.data());
  // An area average of premultiplied colour, so that edges do not darken; an
  // alpha out of 0..1 is held to it first, colour is left as it is. Both in
  // place: a copy of a large frame costs more than the steps themselves.
  OIIO::ROI alpha = frame.roi();
  alpha.chbegin = 3;
  alpha.chend = 4;
  const float low[4] = {0, 0, 0, 0}, high[4] = {1, 1, 1, 1};
  IBA::clamp(frame, frame, low, high, false, alpha);
  IBA::premult(frame, frame);
  OIIO::ImageBuf small(OIIO::ImageSpec(cell_w_, cell_h_, 4, OIIO::TypeDesc::FLOAT));
  IBA::resize(small, frame, "box", 1.0f);
  std::vector<float> out(static_cast<size_t>(cell_w_) * cell_h_ * 4);
  small.get_pixels(OIIO::ROI(0, cell_w_, 0, cell_h_, 0, 1, 0, 4), OIIO::TypeDesc::FLOAT,
                   out.data());
  // Averaged in the working space, then shown: straight colour converted.
  if (display_) {
    // The conversion is not linear in general, so it must see straight colour: a stored 0.2 at
    // alpha 0.5 is divided to 0.4, converted, then multiplied by 0.5 again. Pixels with zero alpha
    // skip the division, which would be by zero, and the multiplication afterwards leaves them at
    // 0.
    for (size_t i = 0; i < out.size(); i += 4) {
      if (out[i + 3] > 0.0f) {
        for (int c = 0; c < 3; ++c) out[i + c] /= out[i + 3];
      }
    }
    display_->Apply(out.data(), static_cast<int64_t>(out.size() / 4));
    for (size_t i = 0; i < out.size(); i += 4) {
      for (int c = 0; c < 3; ++c) out[i + c] *= out[i + 3];
    }
  }
  return out;
}

void ContactSheet::Add(int64_t frame, const vhost::World& without, const vhost::World& with) {
  // The loop goes on after a match, so a frame listed twice fills both of its columns. A frame
  // that is not listed changes nothing.
  for (size_t i = 0; i < frames_.size(); ++i) {
    if (frames_[i] != frame) continue;
    without_[i] = Thumbnail(without);
    with_[i] = Thumbnail(with);
  }
}

Placed ContactSheet::Write(const std::string& path, const Placing& placing,
                           std::shared_ptr<OutputFolder> folder, std::string* error) const {
  namespace IBA = OIIO::ImageBufAlgo;
  // Three cells of 480x270 give a sheet 20 + 3 * 500 = 1520 wide and 2 * 320 + 10 = 650 high. The
  // rows then start at 10 and 330, their cells 30 lower at 40 and 360, and the second row ends at
  // 630, a margin above the bottom edge.
  const int columns = static_cast<int>(frames_.size());
  const int sheet_w = MARGIN + columns * (cell_w_ + MARGIN);
  const int sheet_h = 2 * (LABEL_HEIGHT + cell_h_ + MARGIN) + MARGIN / 2;
  OIIO::ImageBuf sheet(OIIO::ImageSpec(sheet_w, sheet_h, 4, OIIO::TypeDesc::FLOAT));
  const float bg[4] = {BACKGROUND[0], BACKGROUND[1], BACKGROUND[2], 1.0f};
  IBA::fill(sheet, bg);
  const float text_colour[4] = {0.92f, 0.92f, 0.92f, 1.0f};
  const char* rows[2] = {"without the effect", "with the effect"};
  for (int r = 0; r < 2; ++r) {
    const int top = MARGIN / 2 + r * (LABEL_HEIGHT + cell_h_ + MARGIN);
    const std::string label = std::string(rows[r]) + (r == 1 ? "  (" + caption_ + ")" : "");
    // Labels need a font; without one the sheet is still a sheet.
    IBA::render_text(sheet, MARGIN, top + LABEL_HEIGHT - 9, label, FONT_SIZE, "DejaVuSans",
                     text_colour);
    for (int c = 0; c < columns; ++c) {
      const std::vector<float>& cell =
          r == 0 ? without_[static_cast<size_t>(c)] : with_[static_cast<size_t>(c)];
      const int left = MARGIN + c * (cell_w_ + MARGIN);
      // Only the upper row carries frame numbers, as the cell below each one shows the same frame.
      if (r == 0) {
        IBA::render_text(sheet, left + cell_w_ - 90, top + LABEL_HEIGHT - 9,
                         "frame " + std::to_string(frames_[static_cast<size_t>(c)]), FONT_SIZE - 3,
                         "DejaVuSans", text_colour);
      }
      PasteCell(cell, cell_w_, cell_h_, left, top + LABEL_HEIGHT, sheet);
    }
  }
  Image out;
  out.Allocate(sheet_w, sheet_h, SampleType::kU8);
  std::vector<float> pixels(static_cast<size_t>(sheet_w) * sheet_h * 4);
  sheet.get_pixels(OIIO::ROI(0, sheet_w, 0, sheet_h, 0, 1, 0, 4), OIIO::TypeDesc::FLOAT,
                   pixels.data());
  // Colour may lie outside 0..1, since Thumbnail clamps alpha alone; without this clamp such
  // values would wrap in the cast to uint8_t.
  for (size_t i = 0; i < pixels.size(); ++i) {
    out.u8[i] = static_cast<uint8_t>(std::lround(std::clamp(pixels[i], 0.0f, 1.0f) * 255.0f));
  }
  return WriteImage(out, path, placing, error, std::move(folder));
}

}  // namespace vcli
