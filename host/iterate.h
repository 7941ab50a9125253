// The iterate routines: one pixel-function call per pixel of the destination,
// spread over the host's threads in row blocks, with progress, abort and,
// under HostOptions::shuffle_iterate, a seeded order of blocks of seeded
// sizes on a seeded number of threads. Each routine iterates worlds of its
// own depth only and refuses the others.
#pragma once

#include <atomic>

#include "host/host.h"
#include "host/thread_pool.h"
#include "hostapi/pf_api.h"
#include "hostapi/pf_iterate.h"

namespace vhost {

class IterateEngine {
 public:
  // Threads of a pass, the caller included, drawn from SharedPool(); 0 = as
  // many as the pool has.
  void SetThreads(int threads) { threads_ = threads > 0 ? threads : 0; }
  int threads() const { return threads_ > 0 ? threads_ : ThreadBudget(); }
  void SetProgress(ProgressFn progress) { progress_ = std::move(progress); }
  const ProgressFn& progress() const { return progress_; }
  std::atomic<bool>& abort() { return abort_; }

 private:
  int threads_ = 0;
  ProgressFn progress_;
  std::atomic<bool> abort_{false};
};

// The iterate routine of each pixel type: utils->iterate, utils->iterate16
// and "PF iterateFloat Suite" 1's iterate.
template <typename P>
PF_Err IterateRoutine(PF_InData* in_data, int32_t progress_base, int32_t progress_final,
                      PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                      PF_IteratePixelFunc<P> fn, PF_EffectWorld* dst);

}  // namespace vhost
