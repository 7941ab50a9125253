#include "host/host.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <unordered_set>

#include "host/cpu_budget.h"
#include "host/thread_pool.h"
#include "hostapi/pf_iterate.h"

namespace vhost {

// ---- The state of one command ------------------------------------------------

struct Host::Call {
  Host* host = nullptr;
  PF_InData in_data{};
  // Frame commands only.
  const FrameSpec* spec = nullptr;
  LayerSource* layer = nullptr;
  FrameReport* report = nullptr;
  World* output = nullptr;
  std::map<int32_t, SampleRequest> registered;
  struct Held {
    World own;
    World* world = nullptr;  // own, borrowed, or null for no pixels
  };
  std::map<int32_t, Held> held;
};

namespace {

thread_local Host::Call* tl_call = nullptr;

// Sets the command whose context-free callbacks (handles, suites) this thread
// serves, and restores the previous one.
class CallScope {
 public:
  explicit CallScope(Host::Call* call) : previous_(tl_call) { tl_call = call; }
  ~CallScope() { tl_call = previous_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  Host::Call* previous_;
};

Host::Call* FromRef(PF_ProgPtr effect_ref) {
  return reinterpret_cast<Host::Call*>(effect_ref);
}

constexpr uint32_t HANDLE_MAGIC = 0x564C4844;  // "VLHD"

// A handle is the address of the block pointer, so one dereference gives the
// memory, as the effect relies on.
struct HandleBlock {
  void* ptr;
  uint64_t size;
  Host* owner;
  uint32_t magic;
};

// Every block handed out and not yet disposed, over all hosts: a handle is
// looked up here before it is read, so a stale or foreign one is refused
// instead of read.
std::mutex& LiveBlocksMutex() {
  static std::mutex m;
  return m;
}
std::unordered_set<const HandleBlock*>& LiveBlocks() {
  static std::unordered_set<const HandleBlock*> s;
  return s;
}

bool Empty(const PF_LRect& r) {
  return r.left >= r.right || r.top >= r.bottom;
}

// A rectangle's extent, computed wide and saturated into 32 bits (0 when
// empty), so that hostile coordinates cannot overflow.
int32_t Extent(int32_t low, int32_t high) {
  const int64_t d = static_cast<int64_t>(high) - low;
  return static_cast<int32_t>(std::clamp<int64_t>(d, 0, INT32_MAX));
}
int32_t Width(const PF_LRect& r) {
  return Extent(r.left, r.right);
}
int32_t Height(const PF_LRect& r) {
  return Extent(r.top, r.bottom);
}

PF_LRect Intersect(const PF_LRect& a, const PF_LRect& b) {
  PF_LRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
             std::min(a.bottom, b.bottom)};
  if (Empty(r)) return PF_LRect{0, 0, 0, 0};
  return r;
}

int32_t FirstValueField(const PF_ParamDef& def) {
  int32_t v;
  std::memcpy(&v, &def.u, sizeof v);
  return v;
}

void SetFirstValueField(PF_ParamDef& def, int32_t v) {
  std::memcpy(&def.u, &v, sizeof v);
}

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

}  // namespace

struct Host::Pool {
  explicit Pool(int threads) : pool(threads - 1) {}
  ThreadPool pool;
};

// ---- Callbacks ----------------------------------------------------------------

struct Callbacks {
  // Records the call and tells whether an injected fault fails it.
  static bool Enter(Host* host, const char* name, bool failable, std::vector<int64_t> args,
                    std::string text, PF_Err* code) {
    host->calls_total_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(host->mutex_);
    const int64_t nth = ++host->call_counts_[name];
    const int64_t any_nth = failable ? ++host->failable_count_ : 0;
    bool failed = false;
    PF_Err fault_code = 0;
    for (const Fault& f : host->faults_) {
      const bool any = f.callback.empty() || f.callback == "*";
      if ((!any && f.callback == name && f.nth == nth) || (any && failable && f.nth == any_nth)) {
        failed = true;
        fault_code = f.code;
        break;
      }
    }
    if (host->recording_) {
      host->calls_.push_back(CallRecord{name, std::move(args), std::move(text), failable, failed});
    }
    if (failed && code) *code = fault_code;
    return failed;
  }

  // ---- interact callbacks ----
  static PF_Err checkout_param(PF_ProgPtr ref, int32_t index, int32_t what_time, int32_t time_step,
                               uint32_t time_scale, PF_ParamDef* param) {
    Host::Call* c = FromRef(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    Host* h = c->host;
    PF_Err code = 0;
    if (Enter(h, "checkout_param", true, {index, what_time, time_step, time_scale}, "", &code)) {
      return code;
    }
    if (!param || index < 0 || index >= static_cast<int32_t>(h->params_.size())) {
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    *param = h->params_[index];
    auto anim = h->animations_.find(index);
    if (anim != h->animations_.end()) SetFirstValueField(*param, anim->second(what_time));
    h->param_checkouts_.fetch_add(1, std::memory_order_relaxed);
    return PF_Err_NONE;
  }

  static PF_Err checkin_param(PF_ProgPtr ref, PF_ParamDef* param) {
    Host::Call* c = FromRef(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Err code = 0;
    if (Enter(c->host, "checkin_param", true, {param ? param->uu.id : -1}, "", &code)) return code;
    if (!param) return PF_Err_BAD_CALLBACK_PARAM;
    c->host->param_checkouts_.fetch_sub(1, std::memory_order_relaxed);
    return PF_Err_NONE;
  }

  static PF_Err add_param(PF_ProgPtr ref, int32_t index, PF_ParamDefPtr def) {
    Host::Call* c = FromRef(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    Host* h = c->host;
    PF_Err code = 0;
    if (Enter(h, "add_param", true,
              {index, def ? def->uu.id : -1, def ? def->param_type : -1, def ? def->flags : -1,
               def ? def->ui_flags : -1},
              def ? std::string(def->name, strnlen(def->name, sizeof def->name)) : "", &code)) {
      return code;
    }
    if (!def || (index != -1 && index != static_cast<int32_t>(h->params_.size()))) {
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    h->params_.push_back(*def);
    return PF_Err_NONE;
  }

  // ---- ANSI ----
  static int ansi_sprintf(char* buffer, const char* format, ...) {
    Host::Call* c = tl_call;
    if (c && Enter(c->host, "ansi.sprintf", true, {}, format ? format : "", nullptr)) return -1;
    if (!buffer || !format) return -1;
    va_list args;
    va_start(args, format);
    const int n = std::vsprintf(buffer, format, args);
    va_end(args);
    return n;
  }

  static char* ansi_strcpy(char* dest, const char* src) {
    Host::Call* c = tl_call;
    if (c && Enter(c->host, "ansi.strcpy", true, {}, src ? src : "", nullptr)) return dest;
    if (!dest || !src) return dest;
    return std::strcpy(dest, src);
  }

  // ---- Handles ----
  static PF_Handle host_new_handle(uint64_t size) {
    Host::Call* c = tl_call;
    if (!c) return nullptr;
    Host* h = c->host;
    if (Enter(h, "host_new_handle", true, {static_cast<int64_t>(size)}, "", nullptr)) {
      return nullptr;
    }
    auto* block = new (std::nothrow) HandleBlock{nullptr, size, h, HANDLE_MAGIC};
    if (!block) return nullptr;
    // Handed out uncleared, as the real host does: an effect must clear what
    // it relies on.
    block->ptr = new (std::nothrow) uint8_t[size ? size : 1];
    if (!block->ptr) {
      delete block;
      return nullptr;
    }
    h->handles_alive_.fetch_add(1, std::memory_order_relaxed);
    h->handles_allocated_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(h->handles_mutex_);
      h->live_handles_.push_back(block);
    }
    {
      std::lock_guard<std::mutex> lock(LiveBlocksMutex());
      LiveBlocks().insert(block);
    }
    return reinterpret_cast<PF_Handle>(&block->ptr);
  }

  static HandleBlock* BlockOf(PF_Handle handle) {
    if (!handle) return nullptr;
    auto* block = reinterpret_cast<HandleBlock*>(handle);
    std::lock_guard<std::mutex> lock(LiveBlocksMutex());
    if (!LiveBlocks().count(block)) return nullptr;
    return block->magic == HANDLE_MAGIC ? block : nullptr;
  }

  static void* host_lock_handle(PF_Handle handle) {
    HandleBlock* block = BlockOf(handle);
    if (!block) return nullptr;
    if (Enter(block->owner, "host_lock_handle", true, {}, "", nullptr)) return nullptr;
    return block->ptr;
  }

  static void host_unlock_handle(PF_Handle handle) {
    HandleBlock* block = BlockOf(handle);
    if (block) Enter(block->owner, "host_unlock_handle", false, {}, "", nullptr);
  }

  static uint64_t host_get_handle_size(PF_Handle handle) {
    HandleBlock* block = BlockOf(handle);
    if (!block) return 0;
    Enter(block->owner, "host_get_handle_size", false, {}, "", nullptr);
    return block->size;
  }

  static void host_dispose_handle(PF_Handle handle) {
    HandleBlock* block = BlockOf(handle);
    if (!block) return;  // not ours, or disposed already
    Host* h = block->owner;
    Enter(h, "host_dispose_handle", false, {static_cast<int64_t>(block->size)}, "", nullptr);
    {
      std::lock_guard<std::mutex> lock(LiveBlocksMutex());
      // Two threads disposing of the same handle: only one frees it.
      if (!LiveBlocks().erase(block)) return;
    }
    {
      std::lock_guard<std::mutex> lock(h->handles_mutex_);
      auto it = std::find(h->live_handles_.begin(), h->live_handles_.end(), block);
      if (it != h->live_handles_.end()) {
        *it = h->live_handles_.back();
        h->live_handles_.pop_back();
      }
    }
    h->handles_alive_.fetch_sub(1, std::memory_order_relaxed);
    block->magic = 0;
    delete[] static_cast<uint8_t*>(block->ptr);
    delete block;
  }

  // ---- Iterate ----
  template <typename P, typename Fn>
  static PF_Err Iterate(const char* name, PF_InData* in_data, int32_t base, int32_t final_,
                        PF_EffectWorld* src, const PF_Rect* area, void* refcon, Fn fn,
                        PF_EffectWorld* dst) {
    Host::Call* c = in_data ? FromRef(in_data->effect_ref) : nullptr;
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    Host* h = c->host;
    PF_Err code = 0;
    if (Enter(h, name, true,
              {base, final_, src ? src->width : -1, src ? src->height : -1, dst ? dst->width : -1,
               dst ? dst->height : -1, area ? 1 : 0},
              "", &code)) {
      return code;
    }
    if (!dst || !fn) return PF_Err_BAD_CALLBACK_PARAM;
    PF_LRect region{0, 0, std::max(0, dst->width), std::max(0, dst->height)};
    if (area) region = Intersect(region, *area);
    if (Empty(region)) return PF_Err_NONE;
    if (!dst->data) return PF_Err_BAD_CALLBACK_PARAM;
    if (src && (!src->data || src->width < region.right || src->height < region.bottom)) {
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    const int64_t rows = region.bottom - region.top;
    const int threads = h->threads();
    const int64_t blocks = RowBlockCount(rows, threads);
    std::atomic<int64_t> rows_done{0};
    std::atomic<PF_Err> first_error{PF_Err_NONE};
    std::atomic<bool> aborted{false};

    auto run_block = [&](int64_t b) {
      if (first_error.load(std::memory_order_relaxed) != PF_Err_NONE) return;
      if (h->abort_.load(std::memory_order_relaxed)) {
        aborted.store(true, std::memory_order_relaxed);
        return;
      }
      const int32_t y0 = region.top + static_cast<int32_t>(rows * b / blocks);
      const int32_t y1 = region.top + static_cast<int32_t>(rows * (b + 1) / blocks);
      const PF_Err err = RunRows<P>(
          fn, refcon, y0, y1, region.left, region.right, static_cast<uint8_t*>(dst->data),
          dst->rowbytes, src ? static_cast<uint8_t*>(src->data) : nullptr, src ? src->rowbytes : 0);
      if (err != PF_Err_NONE) {
        PF_Err expected = PF_Err_NONE;
        first_error.compare_exchange_strong(expected, err);
        return;
      }
      rows_done.fetch_add(y1 - y0, std::memory_order_relaxed);
    };
    auto report = [&] {
      if (h->progress_) {
        h->progress_(base + static_cast<int32_t>(rows_done.load(std::memory_order_relaxed)),
                     final_);
      }
    };
    const std::function<void(int64_t)> block_fn = run_block;
    h->pool_->pool.ParallelFor(blocks, block_fn, report);
    // The workers may have run every block; the pass's end is always told.
    report();
    if (first_error.load() != PF_Err_NONE) return first_error.load();
    if (aborted.load()) return PF_Interrupt_CANCEL;
    return PF_Err_NONE;
  }

  // The iterate routine of each depth, as the interface declares it.
  template <typename P>
  static PF_Err IterateRoutine(PF_InData* in_data, int32_t base, int32_t final_,
                               PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                               PF_IteratePixelFunc<P> fn, PF_EffectWorld* dst) {
    return Iterate<P>(PF_PixelIterate<P>::NAME, in_data, base, final_, src, area, refcon, fn, dst);
  }

  // ---- Suites ----
  static PF_Err update_param_ui(PF_ProgPtr ref, int32_t index, const PF_ParamDef* def) {
    Host::Call* c = FromRef(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    Host* h = c->host;
    PF_Err code = 0;
    if (Enter(h, "PF_UpdateParamUI", true,
              {index, def ? def->ui_flags : -1, def ? def->flags : -1,
               def ? FirstValueField(*def) : -1, def ? def->param_type : -1},
              "", &code)) {
      return code;
    }
    if (!def || index < 0 || index >= static_cast<int32_t>(h->params_.size())) {
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    // The host keeps the UI state it is given; the value stays the host's.
    h->params_[index].ui_flags = def->ui_flags;
    h->params_[index].flags = def->flags;
    return PF_Err_NONE;
  }

  static PF_Err new_world(PF_ProgPtr, int32_t, int32_t, PF_Boolean, PF_PixelFormat,
                          PF_EffectWorld*) {
    return PF_Err_BAD_CALLBACK_PARAM;  // the effect makes no worlds of its own
  }
  static PF_Err dispose_world(PF_ProgPtr, PF_EffectWorld*) { return PF_Err_BAD_CALLBACK_PARAM; }

  static PF_Err get_pixel_format(const PF_EffectWorld* world, PF_PixelFormat* format) {
    Host::Call* c = tl_call;
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    Host* h = c->host;
    PF_Err code = 0;
    if (Enter(h, "PF_GetPixelFormat", true, {}, "", &code)) return code;
    if (!world || !format) return PF_Err_BAD_CALLBACK_PARAM;
    bool force;
    PF_PixelFormat forced;
    {
      std::lock_guard<std::mutex> lock(h->mutex_);
      force = h->force_format_;
      forced = h->forced_format_;
    }
    if (force) {
      *format = forced;
      return PF_Err_NONE;
    }
    Depth depth;
    if (!World::DepthOfRecord(world, &depth)) return PF_Err_BAD_CALLBACK_PARAM;
    *format = PixelFormatOf(depth);
    return PF_Err_NONE;
  }

  static const void* SuiteTable(const std::string& name, int32_t version) {
    static const PF_ParamUtilsSuite2 param_utils{&update_param_ui};
    static const PF_HandleSuite2 handles{&host_new_handle, &host_lock_handle, &host_unlock_handle,
                                         &host_dispose_handle, &host_get_handle_size};
    static const PF_WorldSuite2 worlds{&new_world, &dispose_world, &get_pixel_format};
    static const PF_iterateFloatSuite1 iterate_float_suite{&IterateRoutine<PF_PixelFloat>};
    if (name == kPFParamUtilsSuite && version == kPFParamUtilsSuiteVersion2) return &param_utils;
    if (name == kPFHandleSuite && version == kPFHandleSuiteVersion2) return &handles;
    if (name == kPFWorldSuite && version == kPFWorldSuiteVersion2) return &worlds;
    if (name == kPFIterateFloatSuite && version == kPFIterateFloatSuiteVersion1) {
      return &iterate_float_suite;
    }
    return nullptr;
  }

  static SPErr AcquireSuite(const char* name, int32_t version, const void** suite) {
    Host::Call* c = tl_call;
    if (!c || !name || !suite) return kSPSuiteNotFoundError;
    Host* h = c->host;
    PF_Err code = 0;
    if (Enter(h, "AcquireSuite", true, {version}, name, &code)) return code;
    const auto key = std::make_pair(std::string(name), version);
    {
      std::lock_guard<std::mutex> lock(h->mutex_);
      auto fault = h->suite_faults_.find(key);
      if (fault != h->suite_faults_.end()) {
        if (fault->second == SuiteFault::kMissing) return kSPSuiteNotFoundError;
        *suite = nullptr;
        return kSPNoError;
      }
    }
    const void* table = SuiteTable(key.first, version);
    if (!table) return kSPSuiteNotFoundError;
    *suite = table;
    {
      std::lock_guard<std::mutex> lock(h->mutex_);
      ++h->suite_balance_[key];
    }
    h->suites_acquired_.fetch_add(1, std::memory_order_relaxed);
    return kSPNoError;
  }

  static SPErr ReleaseSuite(const char* name, int32_t version) {
    Host::Call* c = tl_call;
    if (!c || !name) return kSPSuiteNotFoundError;
    Host* h = c->host;
    Enter(h, "ReleaseSuite", false, {version}, name, nullptr);
    {
      std::lock_guard<std::mutex> lock(h->mutex_);
      --h->suite_balance_[std::make_pair(std::string(name), version)];
    }
    h->suites_released_.fetch_add(1, std::memory_order_relaxed);
    return kSPNoError;
  }

  // ---- Smart render ----
  static PF_Err checkout_layer(PF_ProgPtr ref, int32_t index, int32_t checkout_id,
                               const PF_RenderRequest* req, int32_t what_time, int32_t time_step,
                               uint32_t time_scale, PF_CheckoutResult* result) {
    Host::Call* c = FromRef(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Err code = 0;
    if (Enter(c->host, "checkout_layer", true,
              {index, checkout_id, what_time, time_step, time_scale}, "", &code)) {
      return code;
    }
    if (!c->layer || !req || !result || index != 0) return PF_Err_BAD_CALLBACK_PARAM;
    SampleRequest sr;
    sr.layer_index = index;
    sr.checkout_id = checkout_id;
    sr.what_time = what_time;
    sr.time_step = time_step;
    sr.time_scale = time_scale;
    sr.request = *req;
    sr.depth = c->spec->depth;
    const PF_LRect bounds = c->layer->Bounds(sr);
    *result = PF_CheckoutResult{};
    result->max_result_rect = bounds;
    result->result_rect = Empty(req->rect) ? PF_LRect{0, 0, 0, 0} : Intersect(bounds, req->rect);
    result->ref_width = Width(bounds);
    result->ref_height = Height(bounds);
    c->registered[checkout_id] = sr;
    if (c->report) c->report->checkouts.push_back(sr);
    return PF_Err_NONE;
  }

  static PF_Err checkout_layer_pixels(PF_ProgPtr ref, int32_t checkout_id,
                                      PF_EffectWorld** pixels) {
    Host::Call* c = FromRef(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    Host* h = c->host;
    PF_Err code = 0;
    if (Enter(h, "checkout_layer_pixels", true, {checkout_id}, "", &code)) return code;
    if (!pixels || !c->layer) return PF_Err_BAD_CALLBACK_PARAM;
    auto reg = c->registered.find(checkout_id);
    if (reg == c->registered.end()) return PF_Err_BAD_CALLBACK_PARAM;
    auto held = c->held.find(checkout_id);
    if (held != c->held.end()) {
      *pixels = held->second.world ? held->second.world->get() : nullptr;
      return PF_Err_NONE;
    }
    // Filled in place: the held world's address must not change.
    Host::Call::Held& entry = c->held[checkout_id];
    try {
      if (World* borrowed = c->layer->Borrow(reg->second)) {
        entry.world = borrowed;
      } else {
        const PF_LRect b = c->layer->Bounds(reg->second);
        entry.own =
            World(Width(b), Height(b), reg->second.depth, b.left, b.top, c->spec->row_padding);
        entry.world = c->layer->Render(reg->second, entry.own) ? &entry.own : nullptr;
      }
    } catch (const std::bad_alloc&) {
      c->held.erase(checkout_id);
      return PF_Err_OUT_OF_MEMORY;
    }
    *pixels = entry.world ? entry.world->get() : nullptr;
    h->layer_checkouts_.fetch_add(1, std::memory_order_relaxed);
    const int64_t in_frame = static_cast<int64_t>(c->held.size());
    int64_t peak = h->layer_checkouts_peak_.load(std::memory_order_relaxed);
    while (in_frame > peak && !h->layer_checkouts_peak_.compare_exchange_weak(
                                  peak, in_frame, std::memory_order_relaxed)) {
    }
    return PF_Err_NONE;
  }

  static void Release(Host::Call& c, std::map<int32_t, Host::Call::Held>::iterator it) {
    if (it->second.world && !it->second.world->GuardsIntact() && c.report) {
      c.report->guards_intact = false;
    }
    c.held.erase(it);
    c.host->layer_checkouts_.fetch_sub(1, std::memory_order_relaxed);
  }

  static PF_Err checkin_layer_pixels(PF_ProgPtr ref, int32_t checkout_id) {
    Host::Call* c = FromRef(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Err code = 0;
    if (Enter(c->host, "checkin_layer_pixels", true, {checkout_id}, "", &code)) return code;
    auto it = c->held.find(checkout_id);
    if (it == c->held.end()) return PF_Err_BAD_CALLBACK_PARAM;
    Release(*c, it);
    return PF_Err_NONE;
  }

  static PF_Err checkout_output(PF_ProgPtr ref, PF_EffectWorld** output) {
    Host::Call* c = FromRef(ref);
    if (!c) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Err code = 0;
    if (Enter(c->host, "checkout_output", true, {}, "", &code)) return code;
    if (!output || !c->spec) return PF_Err_BAD_CALLBACK_PARAM;
    *output = (c->spec->null_output || !c->output) ? nullptr : c->output->get();
    if (c->report) c->report->output_checked_out = true;
    return PF_Err_NONE;
  }

  static PF_UtilCallbacks* Utils() {
    static PF_UtilCallbacks utils{
        &IterateRoutine<PF_Pixel>, &IterateRoutine<PF_Pixel16>,
        &host_new_handle,          &host_lock_handle,
        &host_unlock_handle,       &host_dispose_handle,
        &host_get_handle_size,     PF_ANSICallbacks{&ansi_sprintf, &ansi_strcpy}};
    return &utils;
  }
  static SPBasicSuite* Basic() {
    static SPBasicSuite basic{&AcquireSuite, &ReleaseSuite};
    return &basic;
  }
  static PF_PreRenderCallbacks* PreRender() {
    static PF_PreRenderCallbacks cb{&checkout_layer};
    return &cb;
  }
  static PF_SmartRenderCallbacks* SmartRender() {
    static PF_SmartRenderCallbacks cb{&checkout_layer_pixels, &checkin_layer_pixels,
                                      &checkout_output};
    return &cb;
  }
};

// ---- Host ---------------------------------------------------------------------

Host::Host(PF_EntryFunc entry) : entry_(entry) {
  in_data_.inter = PF_InteractCallbacks{&Callbacks::checkout_param, &Callbacks::checkin_param,
                                        &Callbacks::add_param};
  in_data_.utils = Callbacks::Utils();
  in_data_.pica_basicP = Callbacks::Basic();
  in_data_.time_step = 1000;
  in_data_.local_time_step = 1000;
  in_data_.time_scale = 24000;
  in_data_.total_time = 24000;
  in_data_.shutter_angle = 0x8000;
  in_data_.shutter_phase = -0x4000;
  PF_ParamDef layer{};
  layer.param_type = PF_Param_LAYER;
  params_.push_back(layer);
  SetThreads(0);
}

Host::~Host() {
  pool_.reset();
  for (void* p : live_handles_) {
    auto* block = static_cast<HandleBlock*>(p);
    {
      std::lock_guard<std::mutex> lock(LiveBlocksMutex());
      LiveBlocks().erase(block);
    }
    delete[] static_cast<uint8_t*>(block->ptr);
    delete block;
  }
}

void Host::SetThreads(int threads) {
  if (threads <= 0) threads = CpuBudget();
  threads_ = threads;
  pool_ = std::make_unique<Pool>(threads);
}
int Host::threads() const {
  return threads_;
}
void Host::SetProgress(ProgressFn progress) {
  progress_ = std::move(progress);
}
void Host::RequestAbort() {
  abort_.store(true);
}
void Host::ClearAbort() {
  abort_.store(false);
}
bool Host::abort_requested() const {
  return abort_.load();
}

void Host::SetRecording(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = on;
}

void Host::InjectFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

void Host::SetSuiteFault(const std::string& name, int32_t version, SuiteFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  suite_faults_[std::make_pair(name, version)] = fault;
}

void Host::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
  suite_faults_.clear();
  force_format_ = false;
  pica_null_ = false;
}

void Host::SetPicaNull(bool null) {
  std::lock_guard<std::mutex> lock(mutex_);
  pica_null_ = null;
}

void Host::ForcePixelFormat(bool on, PF_PixelFormat code) {
  std::lock_guard<std::mutex> lock(mutex_);
  force_format_ = on;
  forced_format_ = code;
}

std::vector<CallRecord> Host::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<CallRecord> Host::CallsNamed(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CallRecord> out;
  for (const CallRecord& r : calls_) {
    if (r.name == name) out.push_back(r);
  }
  return out;
}

void Host::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  call_counts_.clear();
  failable_count_ = 0;
}

Counters Host::counters() const {
  Counters c;
  c.calls = calls_total_.load();
  c.suites_acquired = suites_acquired_.load();
  c.suites_released = suites_released_.load();
  c.suites_outstanding = c.suites_acquired - c.suites_released;
  c.handles_alive = handles_alive_.load();
  c.handles_allocated = handles_allocated_.load();
  c.param_checkouts_outstanding = param_checkouts_.load();
  c.layer_checkouts_outstanding = layer_checkouts_.load();
  c.layer_checkouts_peak = layer_checkouts_peak_.load();
  c.worlds_alive = World::Alive();
  return c;
}

std::map<std::pair<std::string, int32_t>, int64_t> Host::SuiteBalance() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::pair<std::string, int32_t>, int64_t> out;
  for (const auto& kv : suite_balance_) {
    if (kv.second != 0) out.insert(kv);
  }
  return out;
}

void Host::SetParamValue(int32_t index, int32_t value) {
  if (index < 0 || index >= static_cast<int32_t>(params_.size())) return;
  animations_.erase(index);
  SetFirstValueField(params_[index], value);
}

void Host::AnimateParam(int32_t index, std::function<int32_t(int32_t)> value) {
  animations_[index] = std::move(value);
}

PF_Err Host::Dispatch(Call& call, PF_Cmd cmd, PF_OutData* out, void* extra) {
  call.host = this;
  call.in_data.effect_ref = reinterpret_cast<PF_ProgPtr>(&call);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pica_null_) call.in_data.pica_basicP = nullptr;
  }
  // The parameter array as the host hands it over: current values, and never
  // shorter than what an effect may index, so a short list cannot be overrun.
  constexpr size_t MIN_PARAMS = 16;
  static const PF_ParamDef blank{};
  std::vector<PF_ParamDef> current(params_);
  for (auto& kv : animations_) {
    if (kv.first >= 0 && kv.first < static_cast<int32_t>(current.size())) {
      SetFirstValueField(current[kv.first], kv.second(call.in_data.current_time));
    }
  }
  std::vector<PF_ParamDef> padding(MIN_PARAMS > current.size() ? MIN_PARAMS - current.size() : 0,
                                   blank);
  std::vector<PF_ParamDef*> list;
  // UI commands see the host's own records, which PF_UpdateParamUI changes.
  const bool ui = cmd == PF_Cmd_USER_CHANGED_PARAM || cmd == PF_Cmd_UPDATE_PARAMS_UI;
  for (size_t i = 0; i < current.size(); ++i) {
    if (ui && !animations_.count(static_cast<int32_t>(i))) {
      list.push_back(&params_[i]);
    } else {
      list.push_back(&current[i]);
    }
  }
  for (auto& p : padding) list.push_back(&p);
  list.push_back(nullptr);
  call.in_data.num_params = static_cast<int32_t>(params_.size());
  CallScope scope(&call);
  try {
    return entry_(cmd, &call.in_data, out, list.data(), nullptr, extra);
  } catch (...) {
    // An exception crossing the entry function is a fault of the effect.
    Callbacks::Enter(this, "exception escaped MainEntry", false, {cmd}, "", nullptr);
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}

PF_Err Host::Send(PF_Cmd cmd, void* extra) {
  Call call;
  call.in_data = in_data_;
  return Dispatch(call, cmd, &out_data_, extra);
}

PF_Err Host::About(std::string* text) {
  std::memset(out_data_.return_msg, 0, sizeof out_data_.return_msg);
  const PF_Err err = Send(PF_Cmd_ABOUT);
  if (text) {
    *text = std::string(out_data_.return_msg,
                        strnlen(out_data_.return_msg, sizeof out_data_.return_msg));
  }
  return err;
}

PF_Err Host::GlobalSetup() {
  return Send(PF_Cmd_GLOBAL_SETUP);
}

PF_Err Host::ParamsSetup() {
  params_.resize(1);
  animations_.clear();
  return Send(PF_Cmd_PARAMS_SETUP);
}

PF_Err Host::UpdateParamsUI() {
  return Send(PF_Cmd_UPDATE_PARAMS_UI);
}

PF_Err Host::UserChangedParam(int32_t index) {
  PF_UserChangedParamExtra changed{index};
  return Send(PF_Cmd_USER_CHANGED_PARAM, &changed);
}

PF_Err Host::RenderFrame(const FrameSpec& spec, LayerSource& layer, World* output,
                         FrameReport* report) {
  FrameReport local_report;
  FrameReport& rep = report ? *report : local_report;
  rep = FrameReport{};

  Call call;
  call.in_data = in_data_;
  call.in_data.current_time = spec.current_time;
  call.in_data.time_step = spec.time_step;
  call.in_data.local_time_step = spec.time_step;
  call.in_data.time_scale = spec.time_scale;
  call.in_data.total_time = spec.total_time;
  call.in_data.shutter_angle = spec.shutter_angle;
  call.in_data.shutter_phase = spec.shutter_phase;
  call.in_data.width = Width(spec.request_rect);
  call.in_data.height = Height(spec.request_rect);
  call.spec = &spec;
  call.layer = &layer;
  call.report = &rep;

  PF_RenderRequest request{};
  request.rect = spec.request_rect;
  request.field = spec.request_field;
  request.channel_mask = spec.channel_mask;
  request.preserve_rgb_of_zero_alpha = spec.preserve_rgb_of_zero_alpha;
  const int16_t bitdepth = static_cast<int16_t>(static_cast<int>(spec.depth));

  PF_PreRenderInput pre_in{request, bitdepth};
  PF_PreRenderOutput pre_out{};
  pre_out.max_result_rect = spec.initial_max_result_rect;
  pre_out.result_rect = spec.initial_result_rect;
  PF_PreRenderExtra pre_extra{&pre_in, &pre_out, Callbacks::PreRender()};
  PF_OutData out = out_data_;
  rep.pre_render_result = Dispatch(call, PF_Cmd_SMART_PRE_RENDER, &out, &pre_extra);
  rep.pre_output = pre_out;

  auto delete_pre_render_data = [&] {
    if (pre_out.delete_pre_render_data_func && pre_out.pre_render_data) {
      Callbacks::Enter(this, "delete_pre_render_data_func", false, {}, "", nullptr);
      CallScope scope(&call);
      pre_out.delete_pre_render_data_func(pre_out.pre_render_data);
    }
  };

  if (rep.pre_render_result != PF_Err_NONE || spec.skip_render) {
    delete_pre_render_data();
    return rep.pre_render_result;
  }

  World out_world;
  try {
    if (spec.output_override) {
      out_world = World(spec.output_width, spec.output_height, spec.depth, spec.output_origin_x,
                        spec.output_origin_y, spec.row_padding);
    } else {
      const PF_LRect& r = pre_out.result_rect;
      out_world = World(Width(r), Height(r), spec.depth, r.left, r.top, spec.row_padding);
    }
  } catch (const std::bad_alloc&) {
    delete_pre_render_data();
    rep.render_result = PF_Err_OUT_OF_MEMORY;
    return rep.render_result;
  }
  if (spec.output_fill) out_world.FillBytes(spec.output_fill);
  call.output = &out_world;

  PF_SmartRenderInput render_in{
      request, bitdepth,
      spec.override_pre_render_data ? spec.pre_render_data : pre_out.pre_render_data};
  PF_SmartRenderExtra render_extra{&render_in, Callbacks::SmartRender()};
  rep.render_sent = true;
  rep.render_result = Dispatch(call, PF_Cmd_SMART_RENDER, &out, &render_extra);

  // Whatever the effect left checked out goes back now.
  while (!call.held.empty()) {
    rep.left_checked_out.push_back(call.held.begin()->first);
    Callbacks::Release(call, call.held.begin());
  }
  if (!out_world.GuardsIntact()) rep.guards_intact = false;
  delete_pre_render_data();
  if (output) *output = std::move(out_world);
  return rep.render_result;
}

}  // namespace vhost
