#include "platform/socket_io.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <climits>
#include <csignal>

namespace platform {

// sendfile(2) has no MSG_NOSIGNAL.
void KeepBrokenPipesQuiet() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// A pipe: raising writes its one byte, which is never read.
StopSignal::StopSignal() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_ = fds[0];
  write_ = fds[1];
}

StopSignal::~StopSignal() {
  if (read_ >= 0) ::close(int(read_));
  if (write_ >= 0) ::close(int(write_));
}

void StopSignal::Raise() {
  if (write_ >= 0) (void)!::write(int(write_), "x", 1);
}

// One epoll set; each socket is armed one-shot, so a ready socket wakes one
// waiter and stays quiet until it is armed again. The stop signal is watched
// level-triggered and wakes every waiter.
struct IdleSockets::State {
  int epoll = -1;
};

namespace {
constexpr uint64_t kStopToken = ~uint64_t(0);
}  // namespace

IdleSockets::IdleSockets() : state_(std::make_unique<State>()) {}

Error IdleSockets::Open(const StopSignal& stop) {
  state_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (state_->epoll < 0) return ErrnoError("epoll_create1", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopToken;
  if (stop.handle() >= 0 && ::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, int(stop.handle()), &ev) != 0) {
    return ErrnoError("epoll_ctl", errno);
  }
  return {};
}

IdleSockets::~IdleSockets() {
  if (state_->epoll >= 0) ::close(state_->epoll);
}

Error IdleSockets::Watch(NativeSocket s, uint64_t token, bool again) {
  // Edge-triggered: the socket is reported each time bytes arrive, and stays
  // in the list until it is forgotten, so a watch costs a system call only
  // the first time. Adding a socket that holds bytes already reports it.
  if (again) return {};
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = token;
  if (::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, int(s), &ev) == 0) return {};
  return ErrnoError("epoll_ctl", errno);
}

void IdleSockets::Forget(NativeSocket s) {
  ::epoll_ctl(state_->epoll, EPOLL_CTL_DEL, int(s), nullptr);
}

size_t IdleSockets::Next(Report* reports, size_t max, std::chrono::milliseconds timeout) {
  epoll_event events[64];
  const int n = ::epoll_wait(state_->epoll, events, static_cast<int>(std::min<size_t>(max, std::size(events))),
                             static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, INT_MAX)));
  size_t count = 0;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kStopToken) return 0;
    reports[count++] = {events[i].data.u64, (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0};
  }
  return count;
}

bool WaitReady(NativeSocket s, SocketEvent event, std::chrono::steady_clock::time_point deadline,
               const StopSignal* stop) {
  pollfd p[2] = {{int(s), short(event == SocketEvent::kReadable ? POLLIN : POLLOUT), 0},
                 {stop ? int(stop->handle()) : -1, POLLIN, 0}};
  for (;;) {
    const int64_t left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const int n = ::poll(p, 2, static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    return n != 0;
  }
}

int64_t Unacknowledged(NativeSocket s) {
  int n = 0;
  return ::ioctl(int(s), SIOCOUTQ, &n) == 0 ? n : -1;
}

Result<int64_t> SendSome(NativeSocket s, const ByteSpan* parts, size_t count, bool more) {
  iovec iov[8];
  const size_t n_iov = std::min<size_t>(count, std::size(iov));
  for (size_t i = 0; i < n_iov; ++i) iov[i] = iovec{const_cast<char*>(parts[i].data), parts[i].len};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n_iov;
  for (;;) {
    const ssize_t n = ::sendmsg(int(s), &msg, MSG_NOSIGNAL | (more || n_iov < count ? MSG_MORE : 0));
    if (n >= 0) return {n, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, {}};
    return {0, ErrnoError("write", errno)};
  }
}

Result<int64_t> SendFileSome(NativeSocket s, NativeFile file, int64_t offset, int64_t len) {
  off_t pos = offset;
  for (;;) {
    const ssize_t n = ::sendfile(int(s), int(file), &pos, static_cast<size_t>(std::min<int64_t>(len, 1 << 30)));
    if (n > 0) return {n, {}};
    if (n == 0) return {0, ErrEOF()};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, {}};
    return {0, ErrnoError("sendfile", errno)};
  }
}

size_t ReceiveSome(NativeSocket s, char* buf, size_t len, boost::system::error_code& ec) {
  ec = {};
  for (;;) {
    const ssize_t n = ::recv(int(s), buf, len, 0);
    if (n > 0) return size_t(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = {errno, boost::system::system_category()};
    return 0;
  }
}

// Setting TCP_NODELAY sends what is held back at once.
void PushPending(NativeSocket s) {
  const int on = 1;
  ::setsockopt(int(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void ShutdownSocket(NativeSocket s) { ::shutdown(int(s), SHUT_RDWR); }

// Shutting a listener down ends a blocked accept with an error.
void WakeAcceptor(NativeSocket s) { ShutdownSocket(s); }

}  // namespace platform
