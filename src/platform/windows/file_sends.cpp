#include "platform/file_sends.h"

namespace platform {

// Winsock has no edge-triggered watch list: each sending thread waits for
// its own socket.
struct FileSends::State {
  const StopSignal* stop = nullptr;
  std::chrono::milliseconds stall_limit{0};
};

FileSends::FileSends() : state_(std::make_unique<State>()) {}

FileSends::~FileSends() = default;

Error FileSends::Open(const StopSignal& stop, std::chrono::milliseconds stall_limit) {
  state_->stop = &stop;
  state_->stall_limit = stall_limit;
  return {};
}

// Each send waits on its own thread, which the stop signal wakes.
void FileSends::Close() {}

Result<int64_t> FileSends::Send(NativeSocket s, NativeFile file, int64_t offset, int64_t len) {
  int64_t sent = 0;
  while (sent < len) {
    const auto n = SendFileSome(s, file, offset + sent, len - sent);
    if (n.err) return {sent, n.err};
    sent += n.value;
    if (n.value > 0) continue;
    if (Error e = WaitWritable(s, state_->stall_limit, *state_->stop)) return {sent, e};
  }
  return {sent, {}};
}

}  // namespace platform
