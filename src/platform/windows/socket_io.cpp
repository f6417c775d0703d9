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
  const HANDLE h = reinterpret_cast<HANDLE>(file);
  LARGE_INTEGER saved{};
  ::SetFilePointerEx(h, LARGE_INTEGER{}, &saved, FILE_CURRENT);
  OVERLAPPED at{};
  at.Offset = DWORD(uint64_t(offset) & 0xffffffffu);
  at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  DWORD got = 0;
  const DWORD want = DWORD(std::min<int64_t>(len, int64_t(buf.size())));
  const bool read = ::ReadFile(h, buf.data(), want, &got, &at);
  const DWORD readError = read ? 0 : ::GetLastError();
  ::SetFilePointerEx(h, saved, nullptr, FILE_BEGIN);
  if (!read && readError != ERROR_HANDLE_EOF) return {0, win::WinError("read", readError)};
  if (got == 0) return {0, ErrEOF()};
  const ByteSpan part{buf.data(), got};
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
