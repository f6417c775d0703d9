#include "platform/socket_io.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include "platform/windows/wide.h"
// clang-format on

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <climits>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

SOCKET sock(NativeSocket s) { return static_cast<SOCKET>(s); }

bool wouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

Error socketError(const char* what) { return win::WinError(what, DWORD(::WSAGetLastError())); }

}  // namespace

// Winsock raises no signals.
void KeepBrokenPipesQuiet() {}

// A UDP socket on the loopback address connected to itself: raising sends
// it one datagram, which is never read.
StopSignal::StopSignal() {
  const SOCKET u = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (u == INVALID_SOCKET) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(u, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(u, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(u, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::closesocket(u);
    return;
  }
  read_ = write_ = NativeSocket(u);
}

StopSignal::~StopSignal() {
  if (read_ != -1) ::closesocket(sock(read_));
}

void StopSignal::Raise() {
  if (write_ != -1) ::send(sock(write_), "x", 1, 0);
}

// Winsock has no one-shot watch list that threads can share: one waiter at a
// time polls every watched socket, hands out what it found one token per
// Next, and is woken through a signal of its own when a socket is added.
struct IdleSockets::State {
  SOCKET stop = INVALID_SOCKET;
  StopSignal added;  // wakes the poller so it polls the new socket too
  std::timed_mutex polling;
  std::mutex mu;
  std::unordered_map<SOCKET, uint64_t> watched;
  std::deque<Report> ready;

  size_t TakeReady(Report* reports, size_t max) {
    std::lock_guard lock(mu);
    size_t count = 0;
    for (; count < max && !ready.empty(); ++count) {
      reports[count] = ready.front();
      ready.pop_front();
    }
    return count;
  }
};

IdleSockets::IdleSockets() : state_(std::make_unique<State>()) {}

IdleSockets::~IdleSockets() = default;

Error IdleSockets::Open(const StopSignal& stop) {
  u_long on = 1;
  const SOCKET added = sock(state_->added.handle());
  if (added == INVALID_SOCKET || ::ioctlsocket(added, FIONBIO, &on) != 0) return socketError("socket");
  state_->stop = sock(stop.handle());
  return {};
}

Error IdleSockets::Watch(NativeSocket s, uint64_t token, bool /*again*/) {
  {
    std::lock_guard lock(state_->mu);
    state_->watched[sock(s)] = token;
  }
  state_->added.Raise();
  return {};
}

void IdleSockets::Forget(NativeSocket s) {
  std::lock_guard lock(state_->mu);
  state_->watched.erase(sock(s));
}

size_t IdleSockets::Next(Report* reports, size_t max, std::chrono::milliseconds timeout) {
  State& st = *state_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (const size_t n = st.TakeReady(reports, max)) return n;
  std::unique_lock poller(st.polling, deadline);
  if (!poller.owns_lock()) return 0;
  std::vector<WSAPOLLFD> fds;
  for (;;) {
    if (const size_t n = st.TakeReady(reports, max)) return n;
    fds.clear();
    fds.push_back({sock(st.added.handle()), POLLRDNORM, 0});
    if (st.stop != INVALID_SOCKET) fds.push_back({st.stop, POLLRDNORM, 0});
    const size_t first_watched = fds.size();
    {
      std::lock_guard lock(st.mu);
      for (const auto& [s, token] : st.watched) fds.push_back({s, POLLRDNORM, 0});
    }
    const int64_t left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const int n = ::WSAPoll(fds.data(), ULONG(fds.size()), static_cast<INT>(std::clamp<int64_t>(left, 0, INT_MAX)));
    if (n <= 0) return 0;
    if (first_watched == 2 && fds[1].revents != 0) return 0;
    if (fds[0].revents != 0) {
      char drain[64];
      while (::recv(fds[0].fd, drain, sizeof drain, 0) > 0) {
      }
    }
    std::lock_guard lock(st.mu);
    for (size_t i = first_watched; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const auto it = st.watched.find(fds[i].fd);
      if (it == st.watched.end()) continue;
      st.ready.push_back({it->second, (fds[i].revents & (POLLHUP | POLLERR)) != 0});
      st.watched.erase(it);
    }
  }
}

bool WaitReady(NativeSocket s, SocketEvent event, std::chrono::steady_clock::time_point deadline,
               const StopSignal* stop) {
  const int64_t left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  WSAPOLLFD p[2] = {{sock(s), short(event == SocketEvent::kReadable ? POLLRDNORM : POLLWRNORM), 0},
                    {stop ? sock(stop->handle()) : INVALID_SOCKET, POLLRDNORM, 0}};
  const ULONG count = p[1].fd == INVALID_SOCKET ? 1 : 2;
  return ::WSAPoll(p, count, static_cast<INT>(std::clamp<int64_t>(left, 0, INT_MAX))) != 0;
}

// Winsock does not tell how much of the sent data is unacknowledged: only
// room in the send buffer counts as progress.
int64_t Unacknowledged(NativeSocket) { return -1; }

// Winsock has no "more follows" flag: the head and the body go in one call
// where they can.
Result<int64_t> SendSome(NativeSocket s, const ByteSpan* parts, size_t count, bool) {
  std::array<WSABUF, 8> bufs{};
  const size_t n_bufs = std::min(count, bufs.size());
  for (size_t i = 0; i < n_bufs; ++i) bufs[i] = WSABUF{ULONG(parts[i].len), const_cast<char*>(parts[i].data)};
  DWORD sent = 0;
  if (::WSASend(sock(s), bufs.data(), DWORD(n_bufs), &sent, 0, nullptr, nullptr) == 0) return {int64_t(sent), {}};
  if (wouldBlock()) return {0, {}};
  return {0, socketError("write")};
}

// Through one bounded buffer per connection thread: each piece is read at
// its offset (the file's own position put back) and what the socket does
// not take is read again next time.
Result<int64_t> SendFileSome(NativeSocket s, NativeFile file, int64_t offset, int64_t len) {
  thread_local std::array<char, 64 * 1024> buf;
  const auto got = ReadAt(file, offset, buf.data(), std::min<int64_t>(len, int64_t(buf.size())));
  if (got.err) return {0, got.err};
  const ByteSpan part{buf.data(), size_t(got.value)};
  return SendSome(s, &part, 1, false);
}

size_t ReceiveSome(NativeSocket s, char* buf, size_t len, boost::system::error_code& ec) {
  ec = {};
  const int n = ::recv(sock(s), buf, int(std::min<size_t>(len, INT_MAX)), 0);
  if (n > 0) return size_t(n);
  if (n == 0) {
    ec = boost::asio::error::eof;
  } else if (!wouldBlock()) {
    ec = {::WSAGetLastError(), boost::system::system_category()};
  }
  return 0;
}

// Setting TCP_NODELAY sends what is held back at once.
void PushPending(NativeSocket s) {
  const BOOL on = TRUE;
  ::setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void ShutdownSocket(NativeSocket s) { ::shutdown(sock(s), SD_BOTH); }

// Winsock does not end a blocked accept when the listener is shut down: a
// connection to the listener's own address makes the accept return.
void WakeAcceptor(NativeSocket s) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getsockname(sock(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  if (addr.ss_family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
    if (v4.sin_addr.s_addr == htonl(INADDR_ANY)) v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (addr.ss_family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr)) v6.sin6_addr = in6addr_loopback;
  }
  const SOCKET waker = ::socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (waker == INVALID_SOCKET) return;
  ::connect(waker, reinterpret_cast<sockaddr*>(&addr), len);
  ::closesocket(waker);
}

}  // namespace platform
