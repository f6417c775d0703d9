// HTTP/1.1 server: a thread per connection, keep-alive, no time-outs.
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
  // Sends the status line and headers (at most once; later calls are ignored).
  virtual void WriteHeader(int code) = 0;
  // Sends body bytes (sending the header with 200 first if needed). Fails
  // once the client is gone.
  virtual Result<int64_t> Write(const char* data, int64_t len) = 0;
  // Sends `len` bytes of the open file `file` from `offset`, without copying
  // through user space where the platform allows.
  virtual Result<int64_t> SendFile(NativeFile file, int64_t offset, int64_t len) = 0;
  // Limits how long one later Write or SendFile may wait for a client that
  // does not read (0: no limit, the default); a write that runs out fails.
  virtual void SetWriteTimeout(std::chrono::milliseconds) {}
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

class HttpServer {
 public:
  // `addr` is "host:port" ("0.0.0.0:8876"); port 0 picks a free one.
  HttpServer(std::string addr, Handler handler);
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
