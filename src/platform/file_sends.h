// File bytes on their way to sockets whose buffers are full. On Linux one
// thread watches all of those sockets and sends to each as its room comes
// back, so a busy server wakes once for many sockets rather than once per
// socket per send; elsewhere the calling thread waits for its own socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/socket_io.h"

namespace platform {

class FileSends {
 public:
  FileSends();
  ~FileSends();
  FileSends(const FileSends&) = delete;
  FileSends& operator=(const FileSends&) = delete;

  // Starts watching. A send that makes no progress for `stall_limit` fails;
  // the peer acknowledging bytes counts as progress. Once `stop` is raised,
  // every send fails at once.
  Error Open(const StopSignal& stop, std::chrono::milliseconds stall_limit);

  // Sends `len` bytes of `file` from `offset` on the non-blocking socket
  // `s`; returns once all are sent, the socket fails or the send stalls,
  // with the bytes sent. The calling thread marks its wait.
  Result<int64_t> Send(NativeSocket s, NativeFile file, int64_t offset, int64_t len);

  // Fails the sends that wait and every later one, and ends the watch: at
  // once when `stop` was raised, within a second otherwise.
  void Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
