#include "media/parallel.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "host/thread_pool.h"

namespace vcli {

void ForEachRowBand(int rows, int threads, const std::function<void(int, int)>& fn) {
  if (rows <= 0) return;
  const int n = std::max(1, std::min(threads, rows));
  if (n == 1) {
    fn(0, rows);
    return;
  }
  // One row at a time: the layer's content is uneven, so fixed shares would
  // leave threads idle. What a row throws (memory running out) stops the
  // others and reaches the caller, instead of ending the process from a
  // thread.
  std::atomic<bool> failed{false};
  std::mutex failure_lock;
  std::exception_ptr failure;
  const std::function<void(int64_t)> row = [&](int64_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      fn(static_cast<int>(i), static_cast<int>(i) + 1);
    } catch (...) {
      failed = true;
      const std::lock_guard<std::mutex> lock(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  vhost::SharedPool().ParallelFor(rows, row, nullptr, n - 1);
  if (failure) std::rethrow_exception(failure);
}

namespace {

// Writes a one-pixel EXR file to memory, which sizes OpenEXR's pool.
void ProbeExr() {
  std::vector<unsigned char> bytes;
  OIIO::Filesystem::IOVecOutput memory(bytes);
  OIIO::Filesystem::IOProxy* proxy = &memory;
  OIIO::ImageSpec spec(1, 1, 1, OIIO::TypeDesc::HALF);
  spec.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
  const auto out = OIIO::ImageOutput::create("probe.exr");
  const float pixel = 0.0f;
  if (out && out->open("probe.exr", spec)) {
    out->write_image(OIIO::TypeDesc::FLOAT, &pixel);
    out->close();
  }
  OIIO::geterror();  // none kept for whoever asks next
}

}  // namespace

void UseThreads(int threads) {
  vhost::SetThreadBudget(threads);
  const int budget = vhost::ThreadBudget();
  // OpenImageIO's own loops (conversions, the contact sheet's resize) run on
  // whichever of our threads calls them: its pool beside ours only made the
  // two fight for the same cores (a 1080p render ran a third slower). Made
  // at its first use with as many threads as this variable says (else one
  // per core), and only then cut down to the attribute's.
  setenv("OPENIMAGEIO_THREADS", "1", 1);
  try {
    OIIO::attribute("threads", 1);
  } catch (const std::system_error&) {
    vhost::NoteThreadsRefused("the system refused OpenImageIO's thread; its loops run on ours");
  }
  // OpenEXR's pool compresses and decompresses a file's chunks; -1 does it
  // on the calling thread (0 would be one per core). It is sized as an EXR
  // file is opened: trying to open one here makes a refusal of its threads
  // come now, where it can be caught, and not from a frame's file.
  for (int n : {budget > 1 ? budget : -1, -1}) {
    OIIO::attribute("exr_threads", n);
    try {
      ProbeExr();
      break;
    } catch (const std::system_error&) {
      vhost::NoteThreadsRefused(
          "the system refused OpenEXR's threads; EXR files are coded serially");
    }
  }
}

int CodecThreads() {
  return vhost::ThreadBudget();
}

}  // namespace vcli
