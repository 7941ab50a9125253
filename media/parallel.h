// Rows of the work our host does itself (drawing the layer, blending and
// moving footage, checking files) spread over the process's one pool, beside
// the effect's iterate passes; and the thread counts of the libraries that
// run threads of their own, set from the same budget.
#pragma once

#include <functional>

namespace vcli {

// Runs fn(first, last) over [0, rows), handing out rows (or bands of them)
// to the caller and at most threads - 1 of the pool's workers as they
// finish; threads <= 1 runs all rows in one call on the caller. The pool's
// threads live on, so what a row keeps in thread_local storage (a band's
// buffer) is reused from call to call. What a row throws stops the rows not
// yet started and is thrown here.
void ForEachRowBand(int rows, int threads, const std::function<void(int y0, int y1)>& fn);

// Sets the process's thread budget (0: every usable CPU) for our pool and for
// OpenImageIO's and OpenEXR's own pools; FFmpeg's codecs and OpenCV take
// theirs from vhost::ThreadBudget() as they start. Call it before a command
// starts its work.
void UseThreads(int threads);

// Threads an FFmpeg codec context may run: none of its own at one thread.
int CodecThreads();

}  // namespace vcli
