/*
 * Checks the live heap object count against known allocations, and the figures of ReadMemStats()
 * against bounds. The first test runs each form of new with its matching delete and expects the
 * count to rise by exactly the number of objects, then return. The others check the alignment of
 * over-aligned objects and the reported sizes.
 */
#include "platform/memstats.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <vector>

namespace {

// An alignment of 64 exceeds what plain new guarantees on common platforms, so the aligned
// operators are chosen; the size rounds up from 100 to 128 bytes.
struct alignas(64) Wide {
  char bytes[100];
};

// No other thread runs in this test, so the count moves only by what the
// test itself allocates.
TEST(MemStats, CountsEveryFormOfNewAndDelete) {
  const struct {
    const char* form;
    std::function<void*()> allocate;
    std::function<void(void*)> free;
  } cases[] = {
      {"plain", [] { return static_cast<void*>(new int(1)); }, [](void* p) { delete static_cast<int*>(p); }},
      {"array", [] { return static_cast<void*>(new int[7]); }, [](void* p) { delete[] static_cast<int*>(p); }},
      {"nothrow", [] { return static_cast<void*>(new (std::nothrow) int(1)); },
       [](void* p) { ::operator delete(p, std::nothrow); }},
      {"aligned", [] { return static_cast<void*>(new Wide); }, [](void* p) { delete static_cast<Wide*>(p); }},
      {"aligned array", [] { return static_cast<void*>(new Wide[3]); },
       [](void* p) { delete[] static_cast<Wide*>(p); }},
      {"sized", [] { return ::operator new(48); }, [](void* p) { ::operator delete(p, 48); }},
      {"zero bytes", [] { return ::operator new(0); }, [](void* p) { ::operator delete(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    std::vector<void*> objects;
    // Reserved before the first reading, since growth of the vector would itself allocate and
    // shift the count.
    objects.reserve(100);
    const uint64_t before = platform::LiveHeapObjects();
    for (int i = 0; i < 100; ++i) objects.push_back(c.allocate());
    EXPECT_EQ(platform::LiveHeapObjects(), before + 100);
    for (void* p : objects) {
      // Holds for zero bytes too: operator new(0) must return a non-null pointer.
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    }
    for (void* p : objects) c.free(p);
    EXPECT_EQ(platform::LiveHeapObjects(), before);
  }
}

TEST(MemStats, AlignedObjectsAreAligned) {
  std::vector<Wide*> objects;
  for (int i = 0; i < 32; ++i) objects.push_back(new Wide);
  for (Wide* w : objects) EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 64, 0u);
  for (Wide* w : objects) delete w;
}

TEST(MemStats, ReadsFiguresAndTheCount) {
  std::vector<int*> objects;
  for (int i = 0; i < 50; ++i) objects.push_back(new int(i));
  const auto s = platform::ReadMemStats();
  // A lower bound, as the vector and the test framework hold objects of their own.
  EXPECT_GE(s.HeapObjects, 50u);
  EXPECT_GE(s.HeapInuse, s.Alloc);
  EXPECT_GT(s.StackInuse, 0u);
  for (int* p : objects) delete p;
}

}  // namespace
