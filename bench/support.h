// What the benchmarks share: the machine's core count, sample content, a pool
// of sample worlds the host hands out without copying, and a plain thread
// team for the loops that stand beside the host (floor, bare dispatch).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/world.h"
#include "render/plan.h"

namespace vbench {

// Threads this process can keep busy, chosen as the host chooses them.
int CoreCount();

// Peak resident set of this process in KiB (VmHWM), 0 when unreadable.
int64_t PeakResidentKiB();

const char* DepthName(vhost::Depth depth);

// Fills a world with deterministic content: every pixel covered (alpha never
// 0), so that the effect does all its work on every pixel, as against the
// floor, which always does.
void FillSample(vhost::World& world, uint32_t seed);

// Distinct sample worlds of one shape, enough of them to exceed the caches
// several times, handed out in turn. Samples are checked in before the next
// is checked out, so reusing a world across samples is safe.
class SamplePool {
 public:
  SamplePool(int32_t width, int32_t height, vhost::Depth depth, int32_t samples);
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  vhost::Depth depth() const { return depth_; }
  int32_t size() const { return static_cast<int32_t>(worlds_.size()); }
  vhost::World& world(int32_t sample) { return worlds_[sample % worlds_.size()]; }
  bool Fits(int32_t width, int32_t height, vhost::Depth depth, int32_t samples) const;

 private:
  int32_t width_, height_;
  vhost::Depth depth_;
  std::vector<vhost::World> worlds_;
};

// One pool alive at a time, rebuilt when the shape changes.
SamplePool& PoolFor(int32_t width, int32_t height, vhost::Depth depth, int32_t samples);
void ReleasePool();

// The layer as the host holds it: already rendered, borrowed at checkout.
class HeldLayer : public vhost::LayerSource {
 public:
  explicit HeldLayer(SamplePool& pool) : pool_(pool) {}
  PF_LRect Bounds(const vhost::SampleRequest&) override {
    return PF_LRect{0, 0, pool_.width(), pool_.height()};
  }
  bool Render(const vhost::SampleRequest&, vhost::World&) override { return false; }
  vhost::World* Borrow(const vhost::SampleRequest& request) override {
    return &pool_.world(request.checkout_id - veffect::FIRST_SAMPLE_CHECKOUT_ID);
  }

 private:
  SamplePool& pool_;
};

// A layer the host renders at every checkout into a world of its own, freed
// at check-in: the streaming case whose peak memory is measured.
class RenderedLayer : public vhost::LayerSource {
 public:
  RenderedLayer(int32_t width, int32_t height) : width_(width), height_(height) {}
  PF_LRect Bounds(const vhost::SampleRequest&) override { return PF_LRect{0, 0, width_, height_}; }
  bool Render(const vhost::SampleRequest& request, vhost::World& into) override {
    FillSample(into, static_cast<uint32_t>(request.checkout_id));
    return true;
  }

 private:
  int32_t width_, height_;
};

// A team of threads, the caller included, drawn from the process's one pool
// (vhost::SharedPool()) as the renderer's are: the plainest way to run a loop
// on every core.
class Team {
 public:
  explicit Team(int threads) : threads_(threads < 1 ? 1 : threads) {}
  int threads() const { return threads_; }
  // Runs rows(y0, y1) over [0, rows) in blocks of a few rows. Each member
  // takes the blocks of its own contiguous share first, so that it meets the
  // same rows on every pass, then helps with what is left of the others'
  // (another process on the machine may hold one member back).
  void ForRows(int32_t rows, const std::function<void(int32_t, int32_t)>& work);

 private:
  int threads_;
};

}  // namespace vbench
