// Global operator new/delete, all forms, on malloc/free, counting the live
// objects. They live in the same object file as LiveHeapObjects so that a
// program that reads the count always links them in.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#if defined(_WIN32)
#include <malloc.h>
#endif
#include <new>

#include "platform/memstats.h"

namespace {

// Constant-initialised: allocations during static initialisation count too.
constinit std::atomic<int64_t> liveObjects{0};

// Makes one attempt and returns null on failure, leaving the new-handler to allocate. Outside
// Windows an over-aligned size is rounded up: 40 bytes at alignment 32 become 64.
void* tryAllocate(std::size_t size, std::size_t align) {
  // malloc(0) may return null, which would look like exhausted memory, while operator new must
  // return a distinct pointer even for size 0.
  if (size == 0) size = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else {
#if defined(_WIN32)
    // The Windows C runtime has no aligned_alloc; its own aligned blocks
    // go back through _aligned_free.
    p = _aligned_malloc(size, align);
#else
    // aligned_alloc wants a size that is a multiple of the alignment.
    p = std::aligned_alloc(align, (size + align - 1) / align * align);
#endif
  }
  // Only successful attempts count, so retries in allocate do not inflate the figure. Relaxed
  // order is enough because no other data is published through the counter.
  if (p) liveObjects.fetch_add(1, std::memory_order_relaxed);
  return p;
}

// Follows the standard's protocol for operator new: after each failure the installed handler runs
// and the allocation is tried again. The loop ends with a block, with bad_alloc when no handler is
// set, or with whatever the handler throws.
void* allocate(std::size_t size, std::size_t align) {
  for (;;) {
    if (void* p = tryAllocate(size, align)) return p;
    // Fetched anew in each round, as a handler may install another one or remove itself.
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

// Goes through allocate so that the new-handler gets its chance here too; an exception from it or
// bad_alloc becomes null.
void* allocateNothrow(std::size_t size, std::size_t align) noexcept {
  try {
    return allocate(size, align);
  } catch (...) {
    return nullptr;
  }
}

// `align` must be the alignment the block was allocated with, since on Windows it decides which of
// two incompatible free functions is right. Elsewhere free takes both kinds of block.
void release(void* p, std::size_t align = alignof(std::max_align_t)) noexcept {
  // Deleting null is legal and was never counted, so it must not lower the counter.
  if (!p) return;
  liveObjects.fetch_sub(1, std::memory_order_relaxed);
#if defined(_WIN32)
  if (align > alignof(std::max_align_t)) {
    _aligned_free(p);
    return;
  }
#endif
  (void)align;
  std::free(p);
}

// The largest alignment that tryAllocate still serves with plain malloc.
constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

namespace platform {

uint64_t LiveHeapObjects() {
  const int64_t n = liveObjects.load(std::memory_order_relaxed);
  // A negative count is reported as 0; converted directly, -1 would become the largest uint64_t.
  return n < 0 ? 0 : uint64_t(n);
}

}  // namespace platform

void* operator new(std::size_t size) { return allocate(size, kPlain); }
void* operator new[](std::size_t size) { return allocate(size, kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateNothrow(size, kPlain); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateNothrow(size, kPlain); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate(size, std::size_t(align)); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate(size, std::size_t(align)); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocateNothrow(size, std::size_t(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocateNothrow(size, std::size_t(align));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
// The size is not needed, as the C allocator knows the size of its blocks.
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
// The aligned forms pass their alignment on so that release takes the same branch as tryAllocate
// did.
void operator delete(void* p, std::align_val_t align) noexcept { release(p, std::size_t(align)); }
void operator delete[](void* p, std::align_val_t align) noexcept { release(p, std::size_t(align)); }
void operator delete(void* p, std::align_val_t align, const std::nothrow_t&) noexcept {
  release(p, std::size_t(align));
}
void operator delete[](void* p, std::align_val_t align, const std::nothrow_t&) noexcept {
  release(p, std::size_t(align));
}
void operator delete(void* p, std::size_t, std::align_val_t align) noexcept { release(p, std::size_t(align)); }
void operator delete[](void* p, std::size_t, std::align_val_t align) noexcept {
  release(p, std::size_t(align));
}
