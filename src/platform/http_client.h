// HTTP(S) client over libcurl with pull-style response bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/headers.h"
#include "platform/io.h"

namespace platform {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  Reader* body = nullptr;    // streamed as the request body when set; must outlive the response
  int64_t body_length = -1;  // -1: unknown (sent chunked)
};

// A response whose body is read at the reader's pace: at most one transfer
// chunk is held between the network and the caller's buffer.
class ClientResponse : public Reader {
 public:
  int status = 0;
  std::string status_text;  // "404 Not Found"
  Headers headers;
  int64_t content_length = -1;  // -1 when not stated

  // Ends the exchange; the connection is reused when the body was read to
  // its end, and dropped otherwise. Reads after Close fail. Destroying an
  // open response closes it.
  virtual void Close() = 0;
};

struct ClientOptions {
  std::chrono::milliseconds total_timeout{0};  // 0: none; covers the whole exchange, body included
  int max_redirects = 10;  // 0 or less: redirects are not followed, the 3xx answer is returned
  bool keep_alive = true;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Only http and https are allowed, redirects included; no proxy from the
  // environment; certificates verified against the system store.
  static std::shared_ptr<HttpClient> Create(const ClientOptions& options);

  // Sends the request and returns once the response headers arrived. The
  // body's framing comes from body_length, or from a Content-Length header
  // when body_length is -1. Fails with libcurl's message when no response
  // arrives (refused, timed out, a redirect that may not be followed).
  virtual Result<std::unique_ptr<ClientResponse>> Do(const ClientRequest& request) = 0;
};

}  // namespace platform
