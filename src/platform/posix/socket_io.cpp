#include "platform/socket_io.h"

#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace platform {

// sendfile(2) has no MSG_NOSIGNAL.
void KeepBrokenPipesQuiet() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

Error SendAll(NativeSocket s, ByteSpan* parts, size_t count, bool more) {
  while (count > 0) {
    iovec iov[8];
    const size_t n_iov = std::min<size_t>(count, std::size(iov));
    for (size_t i = 0; i < n_iov; ++i) iov[i] = iovec{const_cast<char*>(parts[i].data), parts[i].len};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n_iov;
    const ssize_t n = ::sendmsg(int(s), &msg, MSG_NOSIGNAL | (more || n_iov < count ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= parts->len) {
      left -= parts->len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->data += left;
      parts->len -= left;
    }
  }
  return {};
}

Result<int64_t> SendFileBytes(NativeSocket s, NativeFile file, int64_t offset, int64_t len) {
  off_t pos = offset;
  int64_t sent = 0;
  while (sent < len) {
    const ssize_t n = ::sendfile(int(s), int(file), &pos, static_cast<size_t>(std::min<int64_t>(len - sent, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {sent, ErrnoError("sendfile", errno)};
    if (n == 0) break;
    sent += n;
  }
  return {sent, {}};
}

void SetSendTimeout(NativeSocket s, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(int(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void ShutdownSocket(NativeSocket s) { ::shutdown(int(s), SHUT_RDWR); }

}  // namespace platform
