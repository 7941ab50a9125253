/*
 * Makes the host's pixel worlds and answers which depth a record or a pixel address belongs to.
 * The constructor lays out guards, rows and padding in one block and fills in the record, then
 * enters the record's and the pixels' addresses in two maps that share one mutex. The destructor
 * takes both entries out before it gives the block back, and the depth lookups read the maps under
 * the same lock. A move passes on the Impl pointer alone, so addresses and entries stay valid.
 */
#include "host/world.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "host/frame_memory.h"

namespace vhost {
namespace {

// One fence lies before the first row and one after the last, so the pixels start 64 bytes into
// the block.
constexpr size_t GUARD_BYTES = 64;
constexpr uint8_t GUARD_VALUE = 0xA5;
// No world of ours is larger than this: a request beyond it fails as the
// real host's allocation would, instead of exhausting the machine.
constexpr uint64_t MAX_WORLD_BYTES = uint64_t{3} << 30;

// Counts Worlds that hold an Impl, so default-made and moved-from ones are left out. Relaxed order
// is enough because no other data is published through it.
std::atomic<int64_t> g_alive{0};

// World records handed to the effect, so that PF_GetPixelFormat can answer
// for any world we made.
std::mutex& RegistryMutex() {
  // Built at first use, so a World made during another file's static initialization still finds
  // it.
  static std::mutex m;
  return m;
}
std::unordered_map<const PF_EffectWorld*, Depth>& Registry() {
  static std::unordered_map<const PF_EffectWorld*, Depth> r;
  return r;
}
// The same worlds by their pixels, so that iterate can tell the depth of a
// record the effect copied.
std::unordered_map<const void*, Depth>& PixelRegistry() {
  static std::unordered_map<const void*, Depth> r;
  return r;
}

}  // namespace

PF_PixelFormat PixelFormatOf(Depth depth) {
  switch (depth) {
    case Depth::k8:
      return PF_PixelFormat_ARGB32;
    case Depth::k16:
      return PF_PixelFormat_ARGB64;
    case Depth::k32:
      return PF_PixelFormat_ARGB128;
  }
  // Reached only by a Depth cast from some other number.
  return PF_PixelFormat_INVALID;
}

size_t PixelBytes(Depth depth) {
  switch (depth) {
    case Depth::k8:
      return sizeof(PF_Pixel);
    case Depth::k16:
      return sizeof(PF_Pixel16);
    case Depth::k32:
      return sizeof(PF_PixelFloat);
  }
  return 0;
}

bool DepthFromBits(int bits, Depth* depth) {
  switch (bits) {
    case 8:
      *depth = Depth::k8;
      return true;
    case 16:
      *depth = Depth::k16;
      return true;
    case 32:
      *depth = Depth::k32;
      return true;
    default:
      return false;
  }
}

// Lives on the heap so that moving a World leaves the record where it is; that address is a
// registry key and may be held by the effect.
struct World::Impl {
  PF_EffectWorld record{};
  Depth depth = Depth::k8;
  std::unique_ptr<uint8_t[]> storage;
  size_t storage_size = 0;
  // This and rows keep the extent as made, so the loops below don't depend on the record's width
  // and height, which its holder can change.
  size_t row_pixel_bytes = 0;  // width * pixel size
  int32_t rows = 0;
};

World::World() = default;

World::World(int32_t width, int32_t height, Depth depth, int32_t origin_x, int32_t origin_y,
             int32_t row_padding)
    : impl_(new Impl) {
  // The sums run in 64 bits and negative sizes count as 0. A 16-bit world 100 wide with 12 bytes
  // of padding gets 100 * 8 + 12 = 812 bytes a row.
  const uint64_t px = PixelBytes(depth);
  const uint64_t w = width > 0 ? static_cast<uint64_t>(width) : 0;
  const uint64_t h = height > 0 ? static_cast<uint64_t>(height) : 0;
  const uint64_t pad = row_padding > 0 ? static_cast<uint64_t>(row_padding) : 0;
  const uint64_t rowbytes = w * px + pad;
  // The record holds rowbytes in 32 signed bits. Dividing the limit by h avoids a product that
  // could overflow: 16384 x 16384 float pixels need 262144 bytes a row, above 3221225472 / 16384 =
  // 196608, so they are refused.
  if (rowbytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
      (h != 0 && rowbytes > MAX_WORLD_BYTES / h)) {
    throw std::bad_alloc();
  }
  const uint64_t body = rowbytes * h;
  // A world without area still takes the 128 guard bytes, which gives it a pixel address of its
  // own to register.
  impl_->storage_size = static_cast<size_t>(body + 2 * GUARD_BYTES);
  impl_->storage = TakeFrameMemory(impl_->storage_size);
  uint8_t* base = impl_->storage.get();
  std::memset(base, GUARD_VALUE, GUARD_BYTES);
  std::memset(base + GUARD_BYTES + body, GUARD_VALUE, GUARD_BYTES);
  for (uint64_t y = 0; y < h; ++y) {
    uint8_t* row = base + GUARD_BYTES + y * rowbytes;
    std::memset(row, 0, w * px);
    std::memset(row + w * px, GUARD_VALUE, pad);
  }
  impl_->depth = depth;
  impl_->row_pixel_bytes = static_cast<size_t>(w * px);
  impl_->rows = static_cast<int32_t>(h);
  PF_EffectWorld& r = impl_->record;
  r.world_flags = PF_WorldFlag_WRITEABLE | (depth == Depth::k16 ? PF_WorldFlag_DEEP : 0);
  r.data = base + GUARD_BYTES;
  r.rowbytes = static_cast<int32_t>(rowbytes);
  r.width = width;
  r.height = height;
  r.extent_hint = PF_LRect{0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
  r.origin_x = origin_x;
  r.origin_y = origin_y;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry()[&impl_->record] = depth;
    PixelRegistry()[r.data] = depth;
  }
  g_alive.fetch_add(1, std::memory_order_relaxed);
}

World::World(World&&) noexcept = default;

// A plain pointer assignment would free the old Impl but leave its addresses in both maps and its
// count in g_alive. Moving it into `dying` runs the full destructor; the self check keeps a World
// from emptying itself.
World& World::operator=(World&& other) noexcept {
  if (this != &other) {
    World dying(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

World::~World() {
  if (!impl_) return;
  {
    // The entries go before the block does: once given back, its address could serve a new World,
    // whose entry this erase would remove.
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().erase(&impl_->record);
    // By the address the pixels were made at: the record's may be changed.
    PixelRegistry().erase(impl_->storage.get() + GUARD_BYTES);
  }
  g_alive.fetch_sub(1, std::memory_order_relaxed);
  GiveFrameMemory(std::move(impl_->storage), impl_->storage_size);
}

PF_EffectWorld* World::get() {
  return impl_ ? &impl_->record : nullptr;
}
const PF_EffectWorld* World::get() const {
  return impl_ ? &impl_->record : nullptr;
}
Depth World::depth() const {
  return impl_ ? impl_->depth : Depth::k8;
}
int32_t World::width() const {
  return impl_ ? impl_->record.width : 0;
}
int32_t World::height() const {
  return impl_ ? impl_->record.height : 0;
}
int32_t World::rowbytes() const {
  return impl_ ? impl_->record.rowbytes : 0;
}

// Needs a non-empty World and a y within its rows; neither is checked. The product is taken in
// size_t: row 3 at 812 bytes a row starts 2436 bytes in.
uint8_t* World::row_bytes(int32_t y) {
  return static_cast<uint8_t*>(impl_->record.data) +
         static_cast<size_t>(y) * static_cast<size_t>(impl_->record.rowbytes);
}
const uint8_t* World::row_bytes(int32_t y) const {
  return static_cast<const uint8_t*>(impl_->record.data) +
         static_cast<size_t>(y) * static_cast<size_t>(impl_->record.rowbytes);
}

std::vector<uint8_t> World::PackedBytes() const {
  std::vector<uint8_t> out;
  if (!impl_ || impl_->row_pixel_bytes == 0) return out;
  out.resize(impl_->row_pixel_bytes * static_cast<size_t>(impl_->rows));
  for (int32_t y = 0; y < impl_->rows; ++y) {
    std::memcpy(out.data() + static_cast<size_t>(y) * impl_->row_pixel_bytes, row_bytes(y),
                impl_->row_pixel_bytes);
  }
  return out;
}

void World::FillBytes(uint8_t value) {
  if (!impl_) return;
  for (int32_t y = 0; y < impl_->rows; ++y) {
    std::memset(row_bytes(y), value, impl_->row_pixel_bytes);
  }
}

bool World::GuardsIntact() const {
  if (!impl_) return true;
  const uint8_t* base = impl_->storage.get();
  const size_t body = impl_->storage_size - 2 * GUARD_BYTES;
  auto intact = [](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != GUARD_VALUE) return false;
    }
    return true;
  };
  if (!intact(base, GUARD_BYTES) || !intact(base + GUARD_BYTES + body, GUARD_BYTES)) return false;
  // Without padding this is 0 and the row checks pass at once; 812 - 800 leaves 12 bytes to check
  // in each row.
  const size_t pad = static_cast<size_t>(impl_->record.rowbytes) - impl_->row_pixel_bytes;
  for (int32_t y = 0; y < impl_->rows; ++y) {
    if (!intact(row_bytes(y) + impl_->row_pixel_bytes, pad)) return false;
  }
  return true;
}

int64_t World::Alive() {
  return g_alive.load(std::memory_order_relaxed);
}

// The record is compared by address and not read, so a foreign pointer gives false and leaves
// *depth as it was.
bool World::DepthOfRecord(const PF_EffectWorld* record, Depth* depth) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto it = Registry().find(record);
  if (it == Registry().end()) return false;
  *depth = it->second;
  return true;
}

// Only the address of the first pixel matches; a pointer to a later row is not found.
bool World::DepthOfPixels(const void* data, Depth* depth) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto it = PixelRegistry().find(data);
  if (it == PixelRegistry().end()) return false;
  *depth = it->second;
  return true;
}

}  // namespace vhost
