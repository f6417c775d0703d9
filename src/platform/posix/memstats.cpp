#include "platform/memstats.h"

#include <malloc.h>

#include <fstream>
#include <string>

namespace platform {

namespace {

// The main thread's stack ("VmStk" of /proc/self/status), in bytes.
uint64_t mainStackBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmStk:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace

MemStats ReadMemStats() {
  const struct mallinfo2 mi = ::mallinfo2();
  MemStats s;
  // Bytes in allocated chunks, mmapped ones included.
  s.Alloc = mi.uordblks + mi.hblkhd;
  // The arenas' memory from the OS plus the mmapped chunks.
  s.Sys = mi.arena + mi.hblkhd;
  // The allocator keeps no stacks; the main thread's stack fills both places.
  s.StackInuse = mainStackBytes();
  s.StackSys = s.StackInuse;
  // Allocated chunks plus the fastbin chunks, which stay in use by the
  // allocator until they are consolidated.
  s.HeapInuse = mi.uordblks + mi.fsmblks + mi.hblkhd;
  s.HeapObjects = LiveHeapObjects();
  // The fastbins are glibc's cache of small freed blocks.
  s.MCacheInuse = mi.fsmblks;
  // glibc keeps its chunk headers inside the chunks: no separate figure.
  s.MSpanInuse = 0;
  return s;
}

}  // namespace platform
