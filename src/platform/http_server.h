// HTTP/1.1 server with keep-alive. Connections between requests wait in the
// system's watch list; about one thread per processor serves the requests
// that arrive, and a handler that waits on its client or an upstream lets
// another thread serve meanwhile. Time limits end slow request heads, idle
// connections and stalled sends; a cap on open connections keeps room for
// local clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/headers.h"
#include "platform/io.h"

namespace platform {

struct Request {
  std::string method;
  std::string uri;        // the request target exactly as received (path and query)
  std::string path;       // the decoded path
  std::string raw_query;  // the query as received, without "?"
  Headers headers;
  std::string remote_addr;  // "ip:port" of the peer
  Reader* body = nullptr;   // the request body; never null while a handler runs
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the header is sent have no effect.
  virtual Headers& Header() = 0;
  // Sets the status (at most once; later calls are ignored). The status line
  // and headers go out at once when they are complete: the body's length is
  // declared (or the status allows no body) and its Content-Type is known.
  virtual void WriteHeader(int code) = 0;
  // Sends body bytes (sending the header with 200 first if needed). Fails
  // once the client is gone, or with ErrTimeout when the client takes no
  // bytes for the server's stall time-out.
  virtual Result<int64_t> Write(const char* data, int64_t len) = 0;
  // Sends `len` bytes of the open file `file` from `offset`, without copying
  // through user space where the platform allows; fails as Write does.
  virtual Result<int64_t> SendFile(NativeFile file, int64_t offset, int64_t len) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Exact patterns ("/a/b") and subtree patterns ending in "/" ("/api/" matches
// everything below it, "/" everything). A path with "//", "." or ".."
// elements is redirected (301) to its cleaned form, and a subtree pattern's
// path without its final "/" to the path with it.
class Router {
 public:
  void Handle(const std::string& pattern, Handler handler);
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// Whether a peer ("ip:port", as in Request::remote_addr) is on this host
// (127.0.0.0/8, ::1 or an IPv4-mapped loopback address).
bool IsLoopbackAddress(const std::string& remote_addr);

struct ServerOptions {
  // A request head must be complete this long after its first byte (after
  // the connection's start, for the first request); the connection is
  // closed otherwise.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(60)};
  // How long a connection may wait for its next request after an answer.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // A send to the client, or a read of a request body, that makes no
  // progress for this long ends the answer and the connection. Progress
  // restarts it: a slow but steady client is served to the end.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // Most bytes of a request head; a larger one is answered 431.
  uint32_t max_head_bytes = 64 * 1024;
  // Most connections open at once (0: derived from the open-file limit when
  // the server starts), and how many of them peers that are not local may
  // hold (0: half of them). A connection beyond either is answered 503 and
  // closed at once.
  int64_t max_connections = 0;
  int64_t max_remote_connections = 0;
  // Most handlers running at once, each on a thread of its own (0: derived
  // from the open-file limit); peers that are not local may run half of
  // them. A request that arrives beyond either waits for a free thread.
  int64_t max_serving_threads = 0;
  // Which peers ("ip:port") are local, i.e. not held to the remote share.
  std::function<bool(const std::string&)> is_local_peer = IsLoopbackAddress;
};

class HttpServer {
 public:
  // `addr` is "host:port" ("0.0.0.0:8876"); port 0 picks a free one.
  HttpServer(std::string addr, Handler handler, ServerOptions options = {});
  // Stops the server and waits for running handlers to return (never call
  // it from a handler).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens and serves in the background; returns the listen error.
  Error Start();
  // The port actually listened on (after Start).
  int Port() const;
  // Closes the listener and every open connection at once.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
