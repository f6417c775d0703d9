// The socket calls of the HTTP server that differ between systems. The
// server's sockets never block: every wait goes through WaitReady with a
// deadline.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/io.h"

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

enum class SocketEvent { kReadable, kWritable };

// Raised once when a server stops: from then on every wait given it returns
// at once. Shutting a socket down wakes a wait on it under Linux but not
// under Winsock, so the server's waits watch this signal as well.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Raise();
  // Readable once raised; -1 when the signal could not be made (waits then
  // rely on the shutdown of their socket).
  NativeSocket handle() const { return read_; }

 private:
  NativeSocket read_ = -1;
  NativeSocket write_ = -1;
};

// Connections between two requests, watched by the system rather than by a
// thread each. A socket handed to Watch is reported by Next when bytes have
// arrived or its peer has hung up. Any number of threads may call Next at
// once; each report goes to one of them.
class IdleSockets {
 public:
  IdleSockets();
  ~IdleSockets();
  IdleSockets(const IdleSockets&) = delete;
  IdleSockets& operator=(const IdleSockets&) = delete;

  // Makes the system's watch list. Once `stop` is raised, every Next returns
  // at once with nothing.
  Error Open(const StopSignal& stop);
  // Reports `token` once `s` is readable; `again` tells that `s` was
  // watched before with the same token. Where the system allows, a watch
  // stays after its report, so that watching a socket again costs nothing;
  // such a watch also reports bytes that arrive while the socket is not
  // watched, and may report bytes already read: a report says that `s` may
  // be readable, and the caller looks.
  Error Watch(NativeSocket s, uint64_t token, bool again);
  // Stops watching `s`; called before it is closed.
  void Forget(NativeSocket s);
  struct Report {
    uint64_t token;
    bool ended;  // the peer will send nothing more: it hung up, or the socket failed
  };
  // Puts the reports of up to `max` sockets that became ready into
  // `reports` and returns their count; 0 when `timeout` passes first or the
  // stop signal is raised.
  size_t Next(Report* reports, size_t max, std::chrono::milliseconds timeout);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Waits until `s` is ready for `event`, `stop` is raised or `deadline`
// passes; false on time-out. Errors and hang-ups count as ready: the next
// call reports them.
bool WaitReady(NativeSocket s, SocketEvent event, std::chrono::steady_clock::time_point deadline,
               const StopSignal* stop = nullptr);

// Bytes sent on `s` that the peer has not acknowledged yet (-1 if the
// system does not tell).
int64_t Unacknowledged(NativeSocket s);

// When a send that waits for room in its socket last made progress. Bytes
// going out count, and so do bytes the peer acknowledges: the kernel gives
// room back only once a good part of the buffer is free, which a slow but
// steady reader may take longer than a stall limit to free.
class SendProgress {
 public:
  explicit SendProgress(NativeSocket s);
  // Bytes went out.
  void Sent();
  // Looks at the bytes acknowledged since the last look; returns the time
  // of the last progress.
  std::chrono::steady_clock::time_point Check();
  std::chrono::steady_clock::time_point last() const { return last_; }

 private:
  NativeSocket socket_;
  int64_t queued_;  // unacknowledged bytes at the last look, -1 after a send
  std::chrono::steady_clock::time_point last_;
};

// Waits for room in the send buffer of `s`, failing with ErrTimeout after
// `limit` without progress. A raised `stop` ends the wait as ready: the next
// send reports the shut-down socket. The wait is marked (BlockingWait).
Error WaitWritable(NativeSocket s, std::chrono::milliseconds limit, const StopSignal& stop);

// Sends what the socket takes now of `parts`: the bytes sent, 0 when its
// buffer is full. `more` tells the system that more data follows at once (so
// a header and the first bytes of a file travel together).
Result<int64_t> SendSome(NativeSocket s, const ByteSpan* parts, size_t count, bool more);

// Sends what the socket takes now of `len` bytes of `file` from `offset`,
// without moving the file's own position: the bytes sent, 0 when the
// socket's buffer is full; ErrEOF when the file ends first.
Result<int64_t> SendFileSome(NativeSocket s, NativeFile file, int64_t offset, int64_t len);

// Receives what has arrived, up to `len` bytes: the byte count, 0 without an
// error when nothing has; asio's eof when the peer has closed.
size_t ReceiveSome(NativeSocket s, char* buf, size_t len, boost::system::error_code& ec);

// Sends at once what a send with `more` left waiting.
void PushPending(NativeSocket s);

// Ends both directions; a thread waiting on the socket returns.
void ShutdownSocket(NativeSocket s);

// Makes a thread blocked in accept on the listening socket `s` return.
void WakeAcceptor(NativeSocket s);

}  // namespace platform
