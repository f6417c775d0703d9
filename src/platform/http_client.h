// HTTP(S) client over libcurl with pull-style response bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  // When set, asked at least every 100 ms while the exchange waits for its
  // head or for body bytes, on the thread that waits; once it answers true
  // the exchange ends with an ErrCancelled error. What it refers to must
  // outlive the response.
  std::function<bool()> cancelled;
  // Bytes taken from the network at once; 0 keeps libcurl's 16 KiB. A long
  // transfer read in large chunks costs far fewer system calls.
  int64_t receive_buffer_bytes = 0;
};

// Kinds of failed exchanges (test with Error::Is).
// A time limit ended the exchange: connect, head, stall or a read deadline.
const Error& ErrTimedOut();
// No connection to the server: refused, unreachable or not resolved.
const Error& ErrCannotConnect();
// The client was shut down.
const Error& ErrClientStopped();
// The request's own cancel test ended the exchange.
const Error& ErrCancelled();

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

  // Reads wait for body bytes until `deadline` at the latest (besides the
  // stall limit); a read that reaches it fails the exchange with an
  // ErrTimedOut error. time_point::max() sets none. Another thread may set
  // it while a read waits (never during Close): a sooner deadline ends that
  // wait at once when passed. A response whose reads never wait has nothing
  // to do.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point) {}
};

// Time limits end stalls, never a transfer that keeps moving: time spent
// while the reader does not read is not counted.
struct ClientOptions {
  std::chrono::milliseconds connect_timeout{30000};  // to establish the connection
  // Until the final answer's head, from the start and from each piece of
  // request body sent.
  std::chrono::milliseconds head_timeout{180000};
  std::chrono::milliseconds stall_timeout{60000};  // a read waiting this long for a body byte fails
  // Redirects (301, 302, 303, 307, 308) are followed only to the request
  // URL's own origin, and at most this many in a row (0 or less: none); any
  // other redirect is the response. A redirect that would have to send the
  // request body again is not followed either.
  int max_redirects = 10;
  bool keep_alive = true;
  // Sent with every request, in place of the request's own fields of these names.
  Headers headers{};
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
  // arrives (refused, timed out), or after too many redirects.
  virtual Result<std::unique_ptr<ClientResponse>> Do(const ClientRequest& request) = 0;

  // Ends every exchange in progress at once (what waits on one fails with
  // ErrClientStopped) and refuses new ones. A client that never waits has
  // nothing to do.
  virtual void Shutdown() {}
};

}  // namespace platform
