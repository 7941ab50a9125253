// The iterate routines: one pixel-function call per pixel of the destination,
// spread over the host's threads in row blocks, with progress, abort and,
// under HostOptions::shuffle_iterate, a seeded order of blocks of seeded
// sizes on a seeded number of threads. Each routine iterates worlds of its
// own depth only and refuses the others.
#pragma once

#include <atomic>
#include <memory>

#include "host/host.h"
#include "host/thread_pool.h"
#include "hostapi/pf_api.h"
#include "hostapi/pf_iterate.h"

namespace vhost {

class IterateEngine {
 public:
  IterateEngine();
  void SetThreads(int threads);  // 0 = CpuBudget()
  int threads() const { return threads_; }
  void SetProgress(ProgressFn progress) { progress_ = std::move(progress); }
  const ProgressFn& progress() const { return progress_; }
  std::atomic<bool>& abort() { return abort_; }
  ThreadPool& pool() { return *pool_; }

 private:
  int threads_ = 1;
  std::unique_ptr<ThreadPool> pool_;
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
