#include "platform/memstats.h"

// clang-format off
#include "platform/windows/wide.h"
#include <psapi.h>
// clang-format on

namespace platform {

MemStats ReadMemStats() {
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof pmc;
  ::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc);
  ULONG_PTR stack_low = 0;
  ULONG_PTR stack_high = 0;
  ::GetCurrentThreadStackLimits(&stack_low, &stack_high);
  const auto* tib = reinterpret_cast<const NT_TIB*>(::NtCurrentTeb());

  MemStats s;
  // The private bytes committed to the process: the heap's objects and
  // everything else it allocated.
  s.Alloc = pmc.PrivateUsage;
  // The bytes of the process held in memory (its working set).
  s.Sys = pmc.WorkingSetSize;
  // The calling thread's stack: its committed part, and its whole reserve.
  s.StackInuse = uint64_t(reinterpret_cast<ULONG_PTR>(tib->StackBase) - reinterpret_cast<ULONG_PTR>(tib->StackLimit));
  s.StackSys = uint64_t(stack_high - stack_low);
  // The commit charge of the process, which backs its heaps.
  s.HeapInuse = pmc.PagefileUsage;
  s.HeapObjects = LiveHeapObjects();
  // The Windows heap reports no separate caches or block descriptors.
  s.MCacheInuse = 0;
  s.MSpanInuse = 0;
  return s;
}

}  // namespace platform
