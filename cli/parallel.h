// Splits rows over a few threads for the work our host does itself (drawing
// the layer), apart from the effect's iterate passes.
#pragma once

#include <functional>

namespace vcli {

// Runs fn(y0, y1) over [0, rows) in contiguous bands; threads <= 1 runs inline.
void ParallelRows(int rows, int threads, const std::function<void(int y0, int y1)>& fn);

}  // namespace vcli
