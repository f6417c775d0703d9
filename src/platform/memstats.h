// Memory figures of the process: byte counts from the C allocator and the
// number of live heap objects, counted by the global operator new/delete of
// this library.
#pragma once

#include <cstdint>

namespace platform {

struct MemStats {
  uint64_t Alloc = 0;        // bytes of live heap objects
  uint64_t Sys = 0;          // bytes the allocator obtained from the OS
  uint64_t StackInuse = 0;   // bytes of stack in use
  uint64_t StackSys = 0;     // bytes of stack obtained from the OS
  uint64_t HeapInuse = 0;    // bytes of allocator blocks that hold objects
  uint64_t HeapObjects = 0;  // live objects from operator new
  uint64_t MCacheInuse = 0;  // bytes in the allocator's caches of small freed blocks
  uint64_t MSpanInuse = 0;   // bytes of separate block-descriptor structures
};

// Read fresh at every call.
MemStats ReadMemStats();

// Objects allocated by operator new (every form) and not yet deleted.
uint64_t LiveHeapObjects();

}  // namespace platform
