#include "host/iterate.h"

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/command.h"
#include "host/cpu_budget.h"
#include "host/rect.h"

namespace vhost {
namespace {

int64_t RowBlockCount(int64_t rows, int threads) {
  // About eight blocks a thread balances uneven rows and keeps abort and
  // progress responsive without measurable overhead.
  const int64_t target = static_cast<int64_t>(std::max(1, threads)) * 8;
  return std::max<int64_t>(1, std::min<int64_t>(rows, target));
}

// Calls fn once for every pixel of columns [left, right) in rows [y0, y1) and
// stops at the first error. Everything arrives by value, so the loop keeps it
// in registers across the calls instead of reloading it after each one.
template <typename P, typename Fn>
PF_Err RunRows(Fn fn, void* refcon, int32_t y0, int32_t y1, int32_t left, int32_t right,
               uint8_t* dst_data, ptrdiff_t dst_rowbytes, uint8_t* src_data,
               ptrdiff_t src_rowbytes) {
  for (int32_t y = y0; y < y1; ++y) {
    P* out = reinterpret_cast<P*>(dst_data + y * dst_rowbytes) + left;
    if (src_data) {
      P* in = reinterpret_cast<P*>(src_data + y * src_rowbytes) + left;
      for (int32_t x = left; x < right; ++x, ++in, ++out) {
        if (const PF_Err err = fn(refcon, x, y, in, out)) return err;
      }
    } else {
      for (int32_t x = left; x < right; ++x, ++out) {
        if (const PF_Err err = fn(refcon, x, y, nullptr, out)) return err;
      }
    }
  }
  return PF_Err_NONE;
}

// The same from right to left: nothing may depend on the order of pixels.
template <typename P, typename Fn>
PF_Err RunRowsReversed(Fn fn, void* refcon, int32_t y0, int32_t y1, int32_t left, int32_t right,
                       uint8_t* dst_data, ptrdiff_t dst_rowbytes, uint8_t* src_data,
                       ptrdiff_t src_rowbytes) {
  for (int32_t y = y0; y < y1; ++y) {
    P* out = reinterpret_cast<P*>(dst_data + y * dst_rowbytes);
    P* in = src_data ? reinterpret_cast<P*>(src_data + y * src_rowbytes) : nullptr;
    for (int32_t x = right; x-- > left;) {
      if (const PF_Err err = fn(refcon, x, y, in ? in + x : nullptr, out + x)) return err;
    }
  }
  return PF_Err_NONE;
}

struct RowBlock {
  int32_t y0;
  int32_t y1;
  bool reversed;
};

// Contiguous blocks in order, or under shuffling blocks of seeded sizes in a
// seeded order.
std::vector<RowBlock> PlanBlocks(const PF_LRect& region, int threads, bool shuffle,
                                 Random& random) {
  const int64_t rows = static_cast<int64_t>(region.bottom) - region.top;
  std::vector<RowBlock> blocks;
  if (!shuffle) {
    const int64_t count = RowBlockCount(rows, threads);
    for (int64_t b = 0; b < count; ++b) {
      blocks.push_back(RowBlock{region.top + static_cast<int32_t>(rows * b / count),
                                region.top + static_cast<int32_t>(rows * (b + 1) / count), false});
    }
    return blocks;
  }
  const int64_t longest = std::max<int64_t>(1, 2 * rows / RowBlockCount(rows, threads));
  for (int64_t y = 0; y < rows;) {
    const int64_t n = std::min<int64_t>(rows - y, random.Between(1, longest));
    blocks.push_back(RowBlock{region.top + static_cast<int32_t>(y),
                              region.top + static_cast<int32_t>(y + n), random.Below(2) == 1});
    y += n;
  }
  for (size_t i = blocks.size(); i > 1; --i) {
    std::swap(blocks[i - 1], blocks[static_cast<size_t>(random.Below(i))]);
  }
  return blocks;
}

template <typename P>
constexpr Depth RoutineDepth() {
  if constexpr (std::is_same_v<P, PixelOf<Depth::k8>::type>) {
    return Depth::k8;
  } else if constexpr (std::is_same_v<P, PixelOf<Depth::k16>::type>) {
    return Depth::k16;
  } else {
    static_assert(std::is_same_v<P, PixelOf<Depth::k32>::type>, "a pixel type of no depth");
    return Depth::k32;
  }
}

// A real host knows the pixel format of every world it made, so its routine
// of one depth never reads a world of another as pixels of its own size. The
// worlds of ours that are of another depth, as the call log notes them; empty
// when both may be iterated. A world that is not ours is left to the checks
// that follow.
std::string DepthRefusal(Depth routine, const PF_EffectWorld* src, const PF_EffectWorld* dst) {
  std::string refusal;
  auto check = [&](const PF_EffectWorld* world, const char* role) {
    Depth depth = routine;
    if (!world || !World::DepthOfPixels(world->data, &depth) || depth == routine) return;
    refusal += refusal.empty() ? "refused: " : ", ";
    refusal += std::to_string(static_cast<int>(depth)) + "-bit " + role;
  };
  check(src, "source");
  check(dst, "destination");
  return refusal;
}

// One pass over its row blocks, shared by the threads that run them.
template <typename P, typename Fn>
struct PassRun {
  Fn fn;
  void* refcon;
  PF_LRect region;
  uint8_t* dst_data;
  ptrdiff_t dst_rowbytes;
  uint8_t* src_data;
  ptrdiff_t src_rowbytes;
  IterateEngine& engine;
  int32_t base, final_;
  std::atomic<int64_t> rows_done{0};
  std::atomic<PF_Err> first_error{PF_Err_NONE};
  std::atomic<bool> aborted{false};

  void RunBlock(const RowBlock& b) {
    if (first_error.load(std::memory_order_relaxed) != PF_Err_NONE) return;
    if (engine.abort().load(std::memory_order_relaxed)) {
      aborted.store(true, std::memory_order_relaxed);
      return;
    }
    const PF_Err err = b.reversed
                           ? RunRowsReversed<P>(fn, refcon, b.y0, b.y1, region.left, region.right,
                                                dst_data, dst_rowbytes, src_data, src_rowbytes)
                           : RunRows<P>(fn, refcon, b.y0, b.y1, region.left, region.right, dst_data,
                                        dst_rowbytes, src_data, src_rowbytes);
    if (err != PF_Err_NONE) {
      PF_Err expected = PF_Err_NONE;
      first_error.compare_exchange_strong(expected, err);
      return;
    }
    rows_done.fetch_add(b.y1 - b.y0, std::memory_order_relaxed);
  }
  void Report() {
    if (engine.progress()) {
      engine.progress()(base + static_cast<int32_t>(rows_done.load(std::memory_order_relaxed)),
                        final_);
    }
  }
};

// Runs the first `runs` blocks of `plan` on the shared pool: in order, or
// with `shuffle` by a seeded number of lanes that claim the blocks in turn.
template <typename Run>
void RunBlocks(Run& run, const std::vector<RowBlock>& plan, size_t runs, bool shuffle, int threads,
               Random& random) {
  if (!shuffle) {
    const std::function<void(int64_t)> block_fn = [&](int64_t b) {
      if (static_cast<size_t>(b) < runs) run.RunBlock(plan[static_cast<size_t>(b)]);
    };
    SharedPool().ParallelFor(
        static_cast<int64_t>(plan.size()), block_fn, [&] { run.Report(); }, threads - 1);
    return;
  }
  const int64_t lanes = random.Between(1, std::max(1, threads));
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<size_t> next{0};
  const std::function<void(int64_t)> lane_fn = [&](int64_t) {
    for (size_t i = next++; i < runs; i = next++) {
      run.RunBlock(plan[i]);
      if (std::this_thread::get_id() == caller) run.Report();
    }
  };
  SharedPool().ParallelFor(
      lanes, lane_fn, [] {}, threads - 1);
}

// The part of `dst` the pass covers, or a code that ends the pass first.
PF_Err PassRegion(const PF_EffectWorld* src, const PF_Rect* area, const PF_EffectWorld* dst,
                  PF_LRect* region) {
  *region = PF_LRect{0, 0, std::max(0, dst->width), std::max(0, dst->height)};
  if (area) *region = Intersect(*region, *area);
  if (Empty(*region)) return PF_Err_NONE;
  if (!dst->data) return PF_Err_BAD_CALLBACK_PARAM;
  if (src && (!src->data || src->width < region->right || src->height < region->bottom)) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  return PF_Err_NONE;
}

template <typename P, typename Fn>
PF_Err Iterate(const char* name, PF_InData* in_data, int32_t base, int32_t final_,
               PF_EffectWorld* src, const PF_Rect* area, void* refcon, Fn fn, PF_EffectWorld* dst) {
  Command* c = CommandOf(in_data ? in_data->effect_ref : nullptr, name);
  if (!c) return PF_Err_BAD_CALLBACK_PARAM;
  HostState& h = c->host;
  std::string refusal = DepthRefusal(RoutineDepth<P>(), src, dst);
  const bool refused = !refusal.empty();
  const std::optional<Fault> fault =
      c->Enter(name, true,
               {base, final_, src ? src->width : -1, src ? src->height : -1, dst ? dst->width : -1,
                dst ? dst->height : -1, area ? 1 : 0},
               std::move(refusal));
  if (fault && !fault->part_way) return fault->code;
  if (!dst || !fn) return PF_Err_BAD_CALLBACK_PARAM;
  // Not a violation: the host may have handed over the world itself.
  if (refused) return PF_Err_BAD_CALLBACK_PARAM;
  PF_LRect region{};
  if (PF_Err err = PassRegion(src, area, dst, &region)) return err;
  if (Empty(region)) return fault ? fault->code : PF_Err_NONE;
  IterateEngine& engine = h.iterate;
  const int threads = engine.threads();
  const bool shuffle = h.options.shuffle_iterate;
  const std::vector<RowBlock> plan = PlanBlocks(region, threads, shuffle, h.random);
  // A pass failing part-way runs a seeded share of its blocks first: at
  // least one and never all, where there are two or more.
  const size_t runs =
      !fault ? plan.size()
      : plan.size() < 2
          ? 0
          : static_cast<size_t>(h.random.Between(1, static_cast<int64_t>(plan.size()) - 1));
  PassRun<P, Fn> run{fn,
                     refcon,
                     region,
                     static_cast<uint8_t*>(dst->data),
                     dst->rowbytes,
                     src ? static_cast<uint8_t*>(src->data) : nullptr,
                     src ? src->rowbytes : 0,
                     engine,
                     base,
                     final_};
  RunBlocks(run, plan, runs, shuffle, threads, h.random);
  // The workers may have run every block; the pass's end is always told.
  run.Report();
  if (run.first_error.load() != PF_Err_NONE) return run.first_error.load();
  // A pass the host fails part-way fails with its code, whether or not an
  // abort came in meanwhile: what the pass returns must not depend on which
  // thread saw the abort first.
  if (fault) return fault->code;
  if (run.aborted.load()) return PF_Interrupt_CANCEL;
  return PF_Err_NONE;
}

}  // namespace

template <typename P>
PF_Err IterateRoutine(PF_InData* in_data, int32_t base, int32_t final_, PF_EffectWorld* src,
                      const PF_Rect* area, void* refcon, PF_IteratePixelFunc<P> fn,
                      PF_EffectWorld* dst) {
  return Iterate<P>(PF_PixelIterate<P>::NAME, in_data, base, final_, src, area, refcon, fn, dst);
}

template PF_Err IterateRoutine<PF_Pixel>(PF_InData*, int32_t, int32_t, PF_EffectWorld*,
                                         const PF_Rect*, void*, PF_IteratePixelFunc<PF_Pixel>,
                                         PF_EffectWorld*);
template PF_Err IterateRoutine<PF_Pixel16>(PF_InData*, int32_t, int32_t, PF_EffectWorld*,
                                           const PF_Rect*, void*, PF_IteratePixelFunc<PF_Pixel16>,
                                           PF_EffectWorld*);
template PF_Err IterateRoutine<PF_PixelFloat>(PF_InData*, int32_t, int32_t, PF_EffectWorld*,
                                              const PF_Rect*, void*,
                                              PF_IteratePixelFunc<PF_PixelFloat>, PF_EffectWorld*);

}  // namespace vhost
