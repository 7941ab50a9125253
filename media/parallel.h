// Splits rows over a few threads for the work our host does itself (drawing
// the layer), apart from the effect's iterate passes.
#pragma once

#include <functional>

namespace vcli {

// Runs fn(first, last) over [0, rows), handing out rows to the threads as they
// finish; threads <= 1 runs all rows in one call.
void ParallelRows(int rows, int threads, const std::function<void(int y0, int y1)>& fn);

}  // namespace vcli
