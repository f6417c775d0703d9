#include "platform/socket_io.h"

// clang-format off
#include <winsock2.h>
#include "platform/windows/wide.h"
// clang-format on

#include <algorithm>
#include <array>

namespace platform {

namespace {

SOCKET sock(NativeSocket s) { return static_cast<SOCKET>(s); }

Error socketError(const char* what) { return win::WinError(what, DWORD(::WSAGetLastError())); }

}  // namespace

// Winsock raises no signals.
void KeepBrokenPipesQuiet() {}

Error SendAll(NativeSocket s, ByteSpan* parts, size_t count, bool) {
  while (count > 0) {
    std::array<WSABUF, 8> bufs{};
    const size_t n_bufs = std::min(count, bufs.size());
    for (size_t i = 0; i < n_bufs; ++i) bufs[i] = WSABUF{ULONG(parts[i].len), const_cast<char*>(parts[i].data)};
    DWORD sent = 0;
    if (::WSASend(sock(s), bufs.data(), DWORD(n_bufs), &sent, 0, nullptr, nullptr) != 0) return socketError("write");
    size_t left = sent;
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

// Through one bounded buffer per connection thread: each piece is read at
// its offset and sent, and the file's own position is put back.
Result<int64_t> SendFileBytes(NativeSocket s, NativeFile file, int64_t offset, int64_t len) {
  thread_local std::array<char, 64 * 1024> buf;
  const HANDLE h = reinterpret_cast<HANDLE>(file);
  LARGE_INTEGER saved{};
  ::SetFilePointerEx(h, LARGE_INTEGER{}, &saved, FILE_CURRENT);
  int64_t sent = 0;
  Error err;
  while (sent < len) {
    OVERLAPPED at{};
    const uint64_t pos = uint64_t(offset + sent);
    at.Offset = DWORD(pos & 0xffffffffu);
    at.OffsetHigh = DWORD(pos >> 32);
    DWORD got = 0;
    const DWORD want = DWORD(std::min<int64_t>(len - sent, int64_t(buf.size())));
    if (!::ReadFile(h, buf.data(), want, &got, &at)) {
      if (::GetLastError() != ERROR_HANDLE_EOF) err = win::LastError("read");
      break;
    }
    if (got == 0) break;
    ByteSpan part{buf.data(), got};
    if ((err = SendAll(s, &part, 1, false))) break;
    sent += got;
  }
  ::SetFilePointerEx(h, saved, nullptr, FILE_BEGIN);
  return {sent, err};
}

void SetSendTimeout(NativeSocket s, std::chrono::milliseconds timeout) {
  const DWORD ms = DWORD(timeout.count());
  ::setsockopt(sock(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void ShutdownSocket(NativeSocket s) { ::shutdown(sock(s), SD_BOTH); }

}  // namespace platform
