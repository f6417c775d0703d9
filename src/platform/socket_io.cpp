/*
 * Tells a stalled send from a slow one: WaitWritable waits in slices, and after each one
 * SendProgress moves the deadline on if the unacknowledged bytes shrank.
 */
#include "platform/socket_io.h"

#include <algorithm>

#include "platform/blocking_wait.h"

namespace platform {

using Clock = std::chrono::steady_clock;

SendProgress::SendProgress(NativeSocket s) : socket_(s), queued_(Unacknowledged(s)), last_(Clock::now()) {}

void SendProgress::Sent() {
  last_ = Clock::now();
  // The old count no longer compares, so the next Check only records a new one.
  queued_ = -1;
}

Clock::time_point SendProgress::Check() {
  const int64_t queued = Unacknowledged(socket_);
  if (queued_ >= 0 && queued < queued_) last_ = Clock::now();
  queued_ = queued;
  return last_;
}

Error WaitWritable(NativeSocket s, std::chrono::milliseconds limit, const StopSignal& stop) {
  BlockingWait wait;
  // A limit of 8000 ms is checked every 2000.
  const auto slice = std::max(limit / 4, std::chrono::milliseconds(1));
  SendProgress progress(s);
  for (;;) {
    const auto now = Clock::now();
    if (now - progress.last() >= limit) return ErrTimeout();
    if (WaitReady(s, SocketEvent::kWritable, std::min(progress.last() + limit, now + slice), &stop)) return {};
    progress.Check();
  }
}

}  // namespace platform
