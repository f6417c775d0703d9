// The few socket calls of the HTTP server that differ between systems.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/error.h"
#include "platform/files.h"

namespace platform {

// The OS's handle of a socket (a descriptor here, a SOCKET on Windows).
using NativeSocket = intptr_t;

struct ByteSpan {
  const char* data;
  size_t len;
};

// Makes a client that went away show up as a send error in this thread,
// never as a signal that ends the process.
void KeepBrokenPipesQuiet();

// Sends every byte of `parts` (adjusting them as it goes). `more` tells the
// system that more data follows at once (so a header and the first bytes of
// a file travel together).
Error SendAll(NativeSocket s, ByteSpan* parts, size_t count, bool more);

// Sends `len` bytes of `file` from `offset` without moving the file's own
// position. Fewer bytes without an error: the file ended first.
Result<int64_t> SendFileBytes(NativeSocket s, NativeFile file, int64_t offset, int64_t len);

// Limits how long one send may block; 0 removes the limit.
void SetSendTimeout(NativeSocket s, std::chrono::milliseconds timeout);

// Ends both directions; a thread blocked on the socket returns.
void ShutdownSocket(NativeSocket s);

}  // namespace platform
