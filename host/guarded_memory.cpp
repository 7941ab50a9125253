#include "host/guarded_memory.h"

#include <cstdint>
#include <deque>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vhost::guarded {
namespace {

constexpr size_t ALIGNMENT = 16;
// How many retired mappings stay reserved before the oldest is returned: the
// address of a block moved or freed now is not reused for this many more.
constexpr size_t QUARANTINE_COUNT = 512;

size_t PageSize() {
#if defined(_WIN32)
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return static_cast<size_t>(info.dwPageSize);
#else
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

struct Mapping {
  uint8_t* base;
  size_t length;  // the block's pages and the guard page after them
};

// Where a block of `size` bytes at `block` has its pages.
Mapping MappingOf(void* block, size_t size) {
  static const size_t page = PageSize();
  const size_t body = (size + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
  const size_t pages = (body + page - 1) / page;
  uint8_t* end = static_cast<uint8_t*>(block) + body;
  return Mapping{end - pages * page, pages * page + page};
}

void Release(const Mapping& m) {
#if defined(_WIN32)
  VirtualFree(m.base, 0, MEM_RELEASE);
#else
  munmap(m.base, m.length);
#endif
}

std::mutex& QuarantineMutex() {
  static std::mutex m;
  return m;
}
std::deque<Mapping>& Quarantine() {
  static std::deque<Mapping> q;
  return q;
}

}  // namespace

void* Allocate(size_t size) {
  if (size == 0) size = 1;
  static const size_t page = PageSize();
  if (size > SIZE_MAX - 2 * page - ALIGNMENT) return nullptr;
  const size_t body = (size + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
  const size_t pages = (body + page - 1) / page;
  const size_t length = pages * page + page;
#if defined(_WIN32)
  auto* base = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (!base) return nullptr;
  DWORD old = 0;
  VirtualProtect(base + pages * page, page, PAGE_NOACCESS, &old);
#else
  void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* base = static_cast<uint8_t*>(mapped);
  mprotect(base + pages * page, page, PROT_NONE);
#endif
  return base + pages * page - body;
}

void Retire(void* block, size_t size) {
  if (!block) return;
  if (size == 0) size = 1;
  const Mapping m = MappingOf(block, size);
#if defined(_WIN32)
  // Decommitted pages fault on any access and give their memory back.
  VirtualFree(m.base, m.length, MEM_DECOMMIT);
#else
  // The pages go back now; the addresses stay reserved and unreadable.
  madvise(m.base, m.length, MADV_DONTNEED);
  mprotect(m.base, m.length, PROT_NONE);
#endif
  Mapping oldest{nullptr, 0};
  {
    std::lock_guard<std::mutex> lock(QuarantineMutex());
    Quarantine().push_back(m);
    if (Quarantine().size() <= QUARANTINE_COUNT) return;
    oldest = Quarantine().front();
    Quarantine().pop_front();
  }
  Release(oldest);
}

}  // namespace vhost::guarded

namespace vhost::guarded {

const void* Unreadable() {
  static const void* const address = [] {
    void* block = Allocate(1);
    if (!block) return static_cast<void*>(nullptr);
    const Mapping m = MappingOf(block, 1);
#if defined(_WIN32)
    DWORD old = 0;
    VirtualProtect(m.base, m.length, PAGE_NOACCESS, &old);
#else
    mprotect(m.base, m.length, PROT_NONE);
#endif
    return block;
  }();
  return address;
}

}  // namespace vhost::guarded
