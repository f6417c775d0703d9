#include "platform/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/blocking_wait.h"
#include "platform/file_sends.h"
#include "platform/http_sniff.h"
#include "platform/socket_io.h"
#include "platform/sysinfo.h"
#include "platform/url.h"

namespace platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Body bytes held back while the head is not complete (its framing or its
// Content-Type still open): a handler that writes no more than this and
// returns gets a Content-Length instead of chunks.
constexpr size_t kBodyBufferSize = 4096;
// Bytes taken from a socket at once: a request head fits in most cases, and
// the buffer stays small enough to come and go with each request.
constexpr size_t kReceiveBytes = 8192;
// Body bytes looked at to choose a Content-Type.
constexpr size_t kSniffBytes = 512;
// Most unread request-body bytes discarded to keep a connection open.
constexpr int64_t kMaxDrainBytes = 256 * 1024;

// The caps derived from the open-file limit. A connection between requests
// holds its socket; while its handler runs it also holds what the handler
// opens: at most a file it sends or fills and an upstream exchange (a
// socket, plus libcurl's wake-up socket pair), so 5 descriptors. Handlers
// run on serving threads, at most one per connection; their cap bounds both
// the threads and the descriptors that running handlers hold. The rest of
// the process keeps a reserve of 256: standard streams, log, listener,
// epoll set, the upstream client's idle pooled connections (up to 64, 3
// descriptors each), the store's kept copies (up to 16) and background
// jobs. At 1024 open files this gives 76 serving threads and 464
// connections; at 20000, 1974 and 11848.
constexpr int64_t kReservedDescriptors = 256;
constexpr int64_t kDescriptorsPerHandler = 4;
constexpr int64_t kMinConnections = 16;
constexpr int64_t kMaxConnections = 65536;
constexpr int64_t kMaxServingThreads = 2048;
// Peers that are not local may hold half of the connections and half of the
// serving threads: the local app, its media player and the download jobs
// that come back through this port need a few dozen at most, which the other
// half (38 threads at 1024 open files) always keeps free, however busy a LAN
// peer is.
constexpr int64_t kRemoteShareDivisor = 2;

const Error& ErrUnexpectedEOF() {
  static const Error err = Error::New("unexpected EOF");
  return err;
}
const Error& ErrBodyNotAllowed() {
  static const Error err = Error::New("http: request method or response status code does not allow body");
  return err;
}
const Error& ErrContentLength() {
  static const Error err = Error::New("http: wrote more than the declared Content-Length");
  return err;
}

Error SystemError(const boost::system::error_code& ec) { return Error::New(ec.message()); }

bool BodyAllowedForStatus(int code) { return !((code >= 100 && code <= 199) || code == 204 || code == 304); }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// The characters of an HTTP token (header names), by byte value.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> token{};
  for (int c = 0x21; c < 0x7f; ++c) {
    token[c] = std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
  }
  return token;
}();

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return kTokenChars[static_cast<unsigned char>(c)]; });
}

void AppendStatusLine(std::string& out, int code) {
  out += "HTTP/1.1 ";
  char digits[16];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, code).ptr);
  out += ' ';
  const http::status status = http::int_to_status(static_cast<unsigned>(code));
  if (status == http::status::unknown) {
    out += "status code ";
    out.append(digits, std::to_chars(digits, digits + sizeof digits, code).ptr);
  } else {
    const auto reason = http::obsolete_reason(status);
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
}

// "Date: ..." in the form HTTP wants, formatted once a second per thread.
void AppendDate(std::string& out) {
  thread_local std::time_t cached_second = -1;
  thread_local char cached[40];
  thread_local size_t cached_len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    const std::tm tm = UtcTime(now);
    cached_len = std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  out += "Date: ";
  out.append(cached, cached_len);
  out += "\r\n";
}

// A header value with CR and LF turned into spaces, so a value cannot start
// a header or body of its own.
void AppendHeaderValue(std::string& out, std::string_view value) {
  const size_t start = out.size();
  out.append(value.data(), value.size());
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

// The request line, the headers into a Headers map and the body, delivered
// piecewise into the buffer the body reader provides.
class RequestParser : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;

  // The space the next body bytes go to.
  char* dest = nullptr;
  size_t room = 0;

 private:
  void on_request_impl(http::verb, beast::string_view method_str, beast::string_view target_str, int ver,
                       beast::error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = ver;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    headers.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t Take(beast::string_view body, beast::error_code& ec) {
    const size_t n = std::min(room, body.size());
    std::copy_n(body.data(), n, dest);
    dest += n;
    room -= n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }
};

struct Shared;

// Where a serving thread puts an answer's head and its first body bytes
// together. A connection is served by one thread at a time, so connections
// waiting for their next request hold neither.
struct AnswerScratch {
  AnswerScratch() { head.reserve(1024); }
  static AnswerScratch& OfThisThread() {
    thread_local AnswerScratch scratch;
    return scratch;
  }

  std::string head;
  std::array<char, kBodyBufferSize> body;
};

// One client connection. Between requests it waits in the server's idle
// sockets; a serving thread takes it when its next request arrives.
class Connection {
 public:
  Connection(std::shared_ptr<Shared> shared, uint64_t id, tcp::socket socket, std::string peer, bool local,
             Clock::time_point accepted)
      : shared_(std::move(shared)),
        socket_(std::move(socket)),
        peer_(std::move(peer)),
        accepted_(accepted),
        id_(id),
        local_(local) {}

  // Serves the requests that have arrived; false once the connection is to
  // be closed.
  bool ServeArrived();

  uint64_t id() const { return id_; }
  bool local() const { return local_; }
  // The peer will send nothing after what has arrived.
  void PeerEnded() { peer_ended_ = true; }
  // Has the idle sockets report the connection's next request.
  Error Watch(IdleSockets& idle) {
    const Error err = idle.Watch(fd(), id_, watched_);
    if (!err) watched_ = true;
    return err;
  }

  NativeSocket fd() { return NativeSocket(socket_.native_handle()); }

  // Request body access for BodyReader.
  Result<int64_t> ReadBody(RequestParser& parser, char* buf, int64_t len);

  // Response output for ResponseWriterImpl. Send transmits everything in
  // `parts` (adjusting them as it goes); `more` tells the system that more
  // data follows at once (so a header and the first bytes of a file travel
  // together).
  Error Send(ByteSpan* parts, size_t count, bool more);
  Error Send(std::string_view data) {
    ByteSpan part{data.data(), data.size()};
    return Send(&part, 1, false);
  }
  // Sends `len` bytes of the open file `file` from `offset`; returns the
  // bytes sent.
  Result<int64_t> SendFile(NativeFile file, int64_t offset, int64_t len);
  // Sends at once what a send with `more` left waiting.
  void Push();
  std::string& head() { return AnswerScratch::OfThisThread().head; }
  char* body_buffer() { return AnswerScratch::OfThisThread().body.data(); }

 private:
  const ServerOptions& options() const;
  bool ServeOne();
  beast::error_code ReadHead(RequestParser& parser);
  beast::error_code Receive(Clock::time_point deadline);
  // Takes what has arrived without waiting; 0 when nothing has or on `ec`.
  size_t TakeArrived(beast::error_code& ec);
  void SendSimple(int code, std::string_view body);
  bool Drain(RequestParser& parser);

  std::shared_ptr<Shared> shared_;
  tcp::socket socket_;
  std::string peer_;
  const Clock::time_point accepted_;
  const uint64_t id_;
  const bool local_;  // not held to the remote share
  bool first_request_ = true;
  bool watched_ = false;  // by the idle sockets, at least once
  bool filled_ = false;   // the last receive filled its space: more may wait
  bool peer_ended_ = false;
  bool corked_ = false;  // the last send left bytes waiting for more
  beast::flat_buffer read_buffer_;
};

class ResponseWriterImpl : public ResponseWriter {
 public:
  ResponseWriterImpl(Connection& conn, bool is_head, bool http10, bool keep_alive)
      : conn_(conn), is_head_(is_head), http10_(http10), close_after_(!keep_alive) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (status_ != 0) return;
    SetStatus(code);
    // A complete head goes out now, so that the client sees the status even
    // while the body is slow to come; it travels with the first body bytes
    // when they follow at once, and alone after the kernel's short cork
    // delay otherwise.
    if (HeadComplete(0)) (void)Emit({}, false, 0, true);  // a failure is kept in err_
  }

  Result<int64_t> Write(const char* data, int64_t len) override {
    len = std::max<int64_t>(len, 0);
    if (Error e = PrepareBody(len)) return {0, e};
    if (len == 0) return {0, {}};
    const size_t pending = buffered_ + static_cast<size_t>(len);
    if (!header_sent_ && pending <= kBodyBufferSize && !HeadComplete(pending)) {
      std::copy_n(data, len, conn_.body_buffer() + buffered_);
      buffered_ = pending;
      return {len, {}};
    }
    if (Error e = Emit(std::string_view(data, static_cast<size_t>(len)), false)) return {0, e};
    return {len, {}};
  }

  Result<int64_t> SendFile(NativeFile fd, int64_t offset, int64_t len) override {
    len = std::max<int64_t>(len, 0);
    if (Error e = PrepareBody(len)) return {0, e};
    if (len == 0) return {0, {}};
    if (is_head_) return {len, {}};
    if (!header_sent_ || chunked_) {
      // The header (with what was buffered) and the chunk's size line go
      // out just before the file bytes.
      if (Error e = Emit({}, false, len, true)) return {0, e};
    }
    const auto sent = conn_.SendFile(fd, offset, len);
    if (sent.err) {
      // The announced length can no longer be kept.
      close_after_ = true;
      err_ = sent.err;
      return sent;
    }
    if (chunked_) {
      if (Error e = Fail(conn_.Send("\r\n"))) return {sent.value, e};
    }
    return sent;
  }

  // Completes the answer after the handler returned; false when the
  // connection cannot carry another request.
  bool Finish() {
    if (err_) return false;
    if (status_ == 0) SetStatus(200);
    if (!header_sent_) {
      (void)Emit({}, true);  // a failure is kept in err_
    } else if (chunked_ && !is_head_) {
      (void)Fail(conn_.Send("0\r\n\r\n"));  // kept in err_
    }
    conn_.Push();
    if (declared_ >= 0 && written_ < declared_ && !is_head_) close_after_ = true;
    return !err_ && !close_after_;
  }

  // The connection is to be closed after this answer whatever happens.
  void CloseAfter() { close_after_ = true; }
  bool header_sent() const { return header_sent_; }

 private:
  Error Fail(Error e) {
    if (e) err_ = e;
    return e;
  }

  void SetStatus(int code) {
    status_ = (code >= 100 && code <= 999) ? code : 500;
    TakeDeclaredLength();
  }

  // Whether the head can be built with `body_bytes` of the body at hand:
  // its framing is settled (a declared length, or no body allowed) and so is
  // its Content-Type (given, not to be sniffed, or enough bytes to sniff).
  bool HeadComplete(size_t body_bytes) const {
    if (!BodyAllowedForStatus(status_)) return true;
    if (declared_ < 0) return false;
    return header_.Has("Content-Type") || !header_.Get("Content-Encoding").empty() ||
           body_bytes >= std::min(kSniffBytes, static_cast<size_t>(declared_));
  }

  // The handler's Content-Length, when it is a number that the bytes
  // written so far do not exceed; otherwise the header is dropped.
  void TakeDeclaredLength() {
    const std::string& cl = header_.Get("Content-Length");
    if (cl.empty()) return;
    int64_t v = -1;
    const auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && end == cl.data() + cl.size() && v >= written_) {
      declared_ = v;
    } else {
      header_.Del("Content-Length");
    }
  }

  // Checks a body write of `len` bytes and counts it.
  Error PrepareBody(int64_t len) {
    if (err_) return err_;
    if (status_ == 0) SetStatus(200);
    if (len == 0) return {};
    if (!BodyAllowedForStatus(status_)) return ErrBodyNotAllowed();
    if (declared_ >= 0 && written_ + len > declared_) return ErrContentLength();
    written_ += len;
    return {};
  }

  // Fills head with the status line and headers, choosing the framing.
  // `data` is what goes out after the buffered bytes.
  void BuildHead(bool final, std::string_view data) {
    header_.Del("Transfer-Encoding");
    if (declared_ < 0) TakeDeclaredLength();
    const bool body_allowed = BodyAllowedForStatus(status_);
    if (body_allowed && declared_ < 0 && final && (!is_head_ || buffered_ > 0)) {
      declared_ = static_cast<int64_t>(buffered_);
      header_.Set("Content-Length", std::to_string(buffered_));
    }
    if (body_allowed && declared_ < 0 && !is_head_) {
      if (http10_) {
        close_after_ = true;
      } else {
        chunked_ = true;
      }
    }
    if (body_allowed && !header_.Has("Content-Type") && header_.Get("Content-Encoding").empty() &&
        buffered_ + data.size() > 0) {
      char first[kSniffBytes];
      const size_t from_buffer = std::min(buffered_, kSniffBytes);
      std::copy_n(conn_.body_buffer(), from_buffer, first);
      const size_t from_data = std::min(kSniffBytes - from_buffer, data.size());
      std::copy_n(data.data(), from_data, first + from_buffer);
      header_.Set("Content-Type", std::string(DetectContentType(std::string_view(first, from_buffer + from_data))));
    }
    if (EqualsIgnoreCase(header_.Get("Connection"), "close")) close_after_ = true;
    header_.Del("Connection");

    std::string& head = conn_.head();
    head.clear();
    AppendStatusLine(head, status_);
    for (const auto& [name, value] : header_.All()) {
      if (!IsToken(name)) continue;
      head += name;
      head += ": ";
      AppendHeaderValue(head, value);
      head += "\r\n";
    }
    if (!header_.Has("Date")) AppendDate(head);
    if (chunked_) head += "Transfer-Encoding: chunked\r\n";
    if (close_after_) {
      head += "Connection: close\r\n";
    } else if (http10_) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
  }

  // Sends, in one go: the header if not yet sent, the buffered body bytes
  // and `data`; framed as one chunk when chunked. `file_len` > 0 opens a
  // chunk (or just ends the header) for that many bytes that follow from a
  // file. `final` marks the complete answer.
  Error Emit(std::string_view data, bool final, int64_t file_len = 0, bool more = false) {
    std::array<ByteSpan, 6> parts{};
    size_t count = 0;
    const auto add = [&](const char* p, size_t n) {
      if (n > 0) parts[count++] = ByteSpan{p, n};
    };
    if (!header_sent_) {
      BuildHead(final, data);
      header_sent_ = true;
      add(conn_.head().data(), conn_.head().size());
    }
    const size_t body_len = is_head_ ? 0 : buffered_ + data.size();
    char size_line[32];
    if (chunked_ && body_len > 0) {
      const auto end = std::to_chars(size_line, size_line + 20, body_len, 16).ptr;
      std::copy_n("\r\n", 2, end);
      add(size_line, static_cast<size_t>(end - size_line) + 2);
    }
    if (!is_head_) {
      add(conn_.body_buffer(), buffered_);
      add(data.data(), data.size());
    }
    if (chunked_ && body_len > 0) add("\r\n", 2);
    buffered_ = 0;
    char file_line[32];
    if (chunked_ && file_len > 0) {
      const auto end = std::to_chars(file_line, file_line + 20, file_len, 16).ptr;
      std::copy_n("\r\n", 2, end);
      add(file_line, static_cast<size_t>(end - file_line) + 2);
    }
    return Fail(conn_.Send(parts.data(), count, more));
  }

  Connection& conn_;
  const bool is_head_;
  const bool http10_;
  bool close_after_;
  Headers header_;
  int status_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  int64_t declared_ = -1;  // Content-Length of the answer, -1 when not known
  int64_t written_ = 0;
  size_t buffered_ = 0;
  Error err_;
};

class BodyReader : public Reader {
 public:
  BodyReader(Connection& conn, RequestParser& parser, const ResponseWriterImpl& writer, bool expect_continue)
      : conn_(conn), parser_(parser), writer_(writer), continue_pending_(expect_continue) {}

  Result<int64_t> Read(char* buf, int64_t len) override {
    if (err_) return {0, err_};
    if (parser_.is_done()) return {0, ErrEOF()};
    if (len <= 0) return {0, {}};
    // Once the answer has begun, "100 Continue" can no longer be sent; the
    // client may or may not send the body, so the connection ends after it.
    if (continue_pending_ && !writer_.header_sent()) {
      continue_pending_ = false;
      if (Error e = conn_.Send("HTTP/1.1 100 Continue\r\n\r\n")) return Fail(e);
    }
    auto res = conn_.ReadBody(parser_, buf, len);
    if (res.err && res.err != ErrEOF()) err_ = res.err;
    return res;
  }

  // The client was never told to send its body.
  bool continue_pending() const { return continue_pending_; }
  bool failed() const { return static_cast<bool>(err_); }

 private:
  Result<int64_t> Fail(const Error& e) {
    err_ = e;
    return {0, e};
  }

  Connection& conn_;
  RequestParser& parser_;
  const ResponseWriterImpl& writer_;
  bool continue_pending_;
  Error err_;
};

// State shared by the server and its threads; lives until the last of them ends.
struct Shared {
  Shared(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {}

  Handler handler;
  const ServerOptions options;
  int64_t max_connections = 0;         // set by Start
  int64_t max_remote_connections = 0;  // set by Start
  int64_t max_threads = 0;             // set by Start
  int64_t max_remote_serving = 0;      // set by Start
  asio::io_context io;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  int64_t active = 0;          // open connections
  int64_t remote_active = 0;   // those of them with peers that are not local
  int64_t threads = 0;         // serving threads
  int64_t waiting = 0;         // those of them waiting for a ready connection
  int64_t remote_serving = 0;  // connections of remote peers being served
  uint64_t next_id = 0;
  struct Live {
    NativeSocket socket;
    // The idle sockets reported the connection while it was not parked:
    // it looks for a request before it is parked again.
    bool reported = false;
  };
  std::unordered_map<uint64_t, Live> live;  // by connection id
  StopSignal stop;  // raised by Stop once every live socket is shut down
  IdleSockets idle;
  FileSends file_sends;
  // Connections waiting for their next request, with the time they may wait
  // until.
  struct Parked {
    std::unique_ptr<Connection> conn;
    Clock::time_point deadline;
  };
  std::unordered_map<uint64_t, Parked> parked;
  // Ready connections of remote peers while they hold their share of threads.
  std::deque<std::unique_ptr<Connection>> remote_ready;
  // Connections whose requests have arrived, taken from the idle sockets in
  // batches.
  std::deque<std::unique_ptr<Connection>> ready;
  // At most `run_limit` threads serve at once (plus `boost` while those make
  // no progress), so that a burst of requests is served by the threads
  // already running rather than by waking one thread per request. A thread
  // waiting on its client or an upstream does not count.
  // `running` and `pollers` change under the lock, except that a serving
  // thread marks its waits without it.
  std::atomic<int64_t> running = 0;
  std::atomic<int64_t> pollers = 0;  // waiting threads that watch the idle sockets
  int64_t run_limit = 1;             // set by Start: the processor count
  int64_t boost = 0;
  uint64_t served = 0;  // requests served so far, for the stall watch
  // Waits on a client or an upstream that ended, for the stall watch to tell
  // a quiet server from a busy one whose threads mostly wait.
  std::atomic<uint64_t> waits_ended = 0;
  std::condition_variable work_cv;   // waiting threads: work, or the idle sockets to watch
  // The stall watch waits for the serving threads to take every run slot.
  // Set under the lock; read without it by a thread whose wait ends.
  std::atomic<bool> watch_resting = false;
  std::condition_variable watch_cv;  // the stall watch: the run slots are taken, or the server stops
  Clock::time_point next_sweep;
};

const ServerOptions& Connection::options() const { return shared_->options; }

// Takes what has arrived; waits only when nothing has, since a connection
// comes here once its socket was reported readable.
beast::error_code Connection::Receive(Clock::time_point deadline) {
  beast::error_code ec;
  if (TakeArrived(ec) == 0 && !ec) {
    BlockingWait wait;
    if (!WaitReady(fd(), SocketEvent::kReadable, deadline, &shared_->stop)) return beast::error::timeout;
    // Nothing received without an error: woken without data, wait again.
    TakeArrived(ec);
  }
  return ec;
}

size_t Connection::TakeArrived(beast::error_code& ec) {
  const auto space = read_buffer_.prepare(kReceiveBytes);
  const size_t got = ReceiveSome(fd(), static_cast<char*>(space.data()), space.size(), ec);
  read_buffer_.commit(got);
  filled_ = got == space.size();
  return got;
}

// The first request's head must be complete within the head time-out of
// the connection's start. A later one may take the idle time-out to begin,
// then the head time-out from its first byte.
beast::error_code Connection::ReadHead(RequestParser& parser) {
  bool begun = first_request_;
  Clock::time_point deadline =
      first_request_ ? accepted_ + options().head_timeout : Clock::now() + options().idle_timeout;
  first_request_ = false;
  for (;;) {
    if (read_buffer_.size() > 0) {
      if (!begun) {
        begun = true;
        deadline = Clock::now() + options().head_timeout;
      }
      beast::error_code ec;
      read_buffer_.consume(parser.put(read_buffer_.data(), ec));
      if (ec != http::error::need_more) return ec;
    }
    const beast::error_code ec = Receive(deadline);
    if (ec == asio::error::eof) {
      return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
    }
    if (ec) return ec;
  }
}

Result<int64_t> Connection::ReadBody(RequestParser& parser, char* buf, int64_t len) {
  parser.dest = buf;
  parser.room = static_cast<size_t>(len);
  const auto filled = [&] { return static_cast<int64_t>(parser.dest - buf); };
  for (;;) {
    if (read_buffer_.size() > 0) {
      beast::error_code ec;
      const size_t used = parser.put(read_buffer_.data(), ec);
      read_buffer_.consume(used);
      if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
        return {filled(), Error::New("malformed request body: " + ec.message())};
      }
      if (parser.is_done()) return {filled(), ErrEOF()};
      if (filled() > 0) return {filled(), {}};
      if (ec != http::error::need_more && read_buffer_.size() > 0) continue;
    }
    const beast::error_code ec = Receive(Clock::now() + options().stall_timeout);
    if (ec == asio::error::eof) return {0, ErrUnexpectedEOF()};
    if (ec == beast::error::timeout) return {0, ErrTimeout()};
    if (ec) return {0, SystemError(ec)};
  }
}

Error Connection::Send(ByteSpan* parts, size_t count, bool more) {
  while (count > 0) {
    const auto sent = SendSome(fd(), parts, count, more);
    if (sent.err) return sent.err;
    if (sent.value == 0) {
      if (Error e = WaitWritable(fd(), options().stall_timeout, shared_->stop)) return e;
      continue;
    }
    size_t left = static_cast<size_t>(sent.value);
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
  corked_ = more;
  return {};
}

Result<int64_t> Connection::SendFile(NativeFile file, int64_t offset, int64_t len) {
  const auto sent = shared_->file_sends.Send(fd(), file, offset, len);
  corked_ = false;
  return {sent.value, sent.err == ErrEOF() ? ErrUnexpectedEOF() : sent.err};
}

void Connection::Push() {
  if (!corked_) return;
  PushPending(fd());
  corked_ = false;
}

void Connection::SendSimple(int code, std::string_view body) {
  std::string& head = this->head();
  head.clear();
  AppendStatusLine(head, code);
  head += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  head.append(body.data(), body.size());
  (void)Send(head);  // the connection closes after this answer whether it arrived or not
}

bool Connection::Drain(RequestParser& parser) {
  int64_t total = 0;
  char scratch[8192];
  while (!parser.is_done()) {
    if (total > kMaxDrainBytes) return false;
    auto res = ReadBody(parser, scratch, sizeof scratch);
    total += res.value;
    if (res.err) return res.err == ErrEOF();
  }
  return true;
}

// Serves one request; false when the connection is to be closed.
bool Connection::ServeOne() {
  RequestParser parser;
  parser.header_limit(options().max_head_bytes);
  parser.body_limit(boost::none);
  if (const beast::error_code ec = ReadHead(parser)) {
    if (ec == http::error::header_limit) {
      SendSimple(431, "431 Request Header Fields Too Large");
    } else if (ec == beast::error::timeout) {
      if (parser.got_some()) SendSimple(408, "408 Request Timeout");
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      SendSimple(400, "400 Bad Request");
    }
    return false;
  }
  parser.eager(true);

  // OPTIONS * asks about the server as a whole.
  if (parser.target == "*" && parser.method == "OPTIONS") {
    std::string& head = this->head();
    head.clear();
    AppendStatusLine(head, 200);
    AppendDate(head);
    head += "Content-Length: 0\r\n\r\n";
    return !Send(head) && parser.keep_alive() && Drain(parser);
  }
  // Only origin-form targets: anything else would let the target name
  // another host once it is appended to an upstream address.
  if (parser.target.empty() || parser.target.front() != '/') {
    SendSimple(400, "400 Bad Request");
    return false;
  }

  Request request;
  request.method = std::move(parser.method);
  request.uri = parser.target;
  const size_t query_pos = request.uri.find('?');
  auto path = PathUnescape(std::string_view(request.uri).substr(0, query_pos));
  if (path.err) {
    SendSimple(400, "400 Bad Request");
    return false;
  }
  request.path = std::move(path.value);
  if (query_pos != std::string::npos) request.raw_query = request.uri.substr(query_pos + 1);
  request.headers = std::move(parser.headers);
  request.remote_addr = peer_;
  const bool expect_continue =
      parser.version >= 11 && EqualsIgnoreCase(request.headers.Get("Expect"), "100-continue") && !parser.is_done();
  ResponseWriterImpl writer(*this, request.method == "HEAD", parser.version < 11, parser.keep_alive());
  BodyReader body(*this, parser, writer, expect_continue);
  request.body = &body;

  try {
    shared_->handler(writer, request);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: panic serving %s: %s\n", peer_.c_str(), e.what());
    return false;
  } catch (...) {
    std::fprintf(stderr, "http: panic serving %s\n", peer_.c_str());
    return false;
  }
  // A body the client has not sent yet, or could not be read: no way to
  // find the next request on this connection.
  if (body.continue_pending() || body.failed()) writer.CloseAfter();
  if (!writer.Finish()) return false;
  return Drain(parser);
}

bool Connection::ServeArrived() {
  beast::error_code ec;
  // A report may come for bytes that the last request already took: with
  // nothing arrived, the connection waits again without holding a thread.
  const bool arrived = first_request_ || read_buffer_.size() > 0 || TakeArrived(ec) > 0;
  // Requests are served while their bytes are at hand. A receive that filled
  // its space may have left bytes in the socket, which are not reported again.
  for (bool more = arrived; more; more = read_buffer_.size() > 0 || (filled_ && TakeArrived(ec) > 0)) {
    if (!ServeOne()) return false;
  }
  // A peer that ended after its requests is not reported again: its
  // connection ends once they are answered.
  if (ec || peer_ended_) return false;
  // A connection waiting for its next request keeps no receive buffer.
  read_buffer_.shrink_to_fit();
  return true;
}

std::string PeerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return "";
  const std::string ip = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(ep.port());
}

// Tells a client over the cap to come back later, without ever waiting for it.
void Refuse(tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  beast::error_code ec;
  socket.non_blocking(true, ec);
  const ByteSpan busy{kBusy.data(), kBusy.size()};
  if (!ec) (void)SendSome(NativeSocket(socket.native_handle()), &busy, 1, false);
}

// How often parked connections are checked for the end of their wait.
std::chrono::milliseconds SweepInterval(const ServerOptions& options) {
  return std::clamp(std::min(options.head_timeout, options.idle_timeout) / 8, std::chrono::milliseconds(10),
                    std::chrono::milliseconds(1000));
}

// A serving thread with nothing to do for this long ends, unless it is the
// last one waiting.
constexpr auto kIdleThreadLife = std::chrono::seconds(30);
// Most arrived requests taken from the idle sockets at once.
constexpr size_t kReadyBatch = 16;
// How long the serving threads may finish no request, while requests wait,
// before one more thread serves.
constexpr auto kStallCheck = std::chrono::milliseconds(2);

// Closes a connection and gives its place back.
void Close(Shared& shared, std::unique_ptr<Connection> conn) {
  shared.idle.Forget(conn->fd());
  const bool local = conn->local();
  {
    // Unregistered before the socket is closed, so Stop never shuts down a
    // descriptor number that has been reused.
    std::lock_guard lock(shared.mu);
    shared.live.erase(conn->id());
  }
  conn.reset();
  std::lock_guard lock(shared.mu);
  --shared.active;
  if (!local) --shared.remote_active;
  shared.cv.notify_all();
}

// Hands a connection to the idle sockets until its next request arrives or
// `deadline` passes; false, with `conn` left to the caller to close, when it
// cannot wait. Called with the lock held, so a sweep cannot close the socket
// (and its number be reused) between the watch and the record.
bool ParkLocked(Shared& shared, std::unique_ptr<Connection>& conn, Clock::time_point deadline) {
  if (shared.stopping) return false;
  const uint64_t id = conn->id();
  if (const auto live = shared.live.find(id); live != shared.live.end() && live->second.reported) {
    live->second.reported = false;
    shared.ready.push_back(std::move(conn));
    return true;
  }
  if (conn->Watch(shared.idle)) return false;
  shared.parked.emplace(id, Shared::Parked{std::move(conn), deadline});
  return true;
}

void Park(Shared& shared, std::unique_ptr<Connection> conn, Clock::time_point deadline) {
  {
    std::lock_guard lock(shared.mu);
    if (ParkLocked(shared, conn, deadline)) return;
  }
  Close(shared, std::move(conn));
}

// Takes back a connection its serving thread is done with: parked until its
// next request when `keep`, closed otherwise. The thread waits again. Called
// with `lock` held, which it keeps, except while closing.
void Release(Shared& shared, std::unique_lock<std::mutex>& lock, std::unique_ptr<Connection> conn, bool keep) {
  ++shared.waiting;
  --shared.running;
  ++shared.served;
  if (!conn->local()) --shared.remote_serving;
  if (keep && ParkLocked(shared, conn, Clock::now() + shared.options.idle_timeout)) return;
  lock.unlock();
  Close(shared, std::move(conn));
  lock.lock();
}

// Closes the parked connections whose wait is over, at most once per sweep
// interval. Called with `lock` held; releases it while closing.
void SweepExpired(Shared& shared, std::unique_lock<std::mutex>& lock) {
  const auto now = Clock::now();
  if (now < shared.next_sweep) return;
  shared.next_sweep = now + SweepInterval(shared.options);
  std::vector<std::unique_ptr<Connection>> expired;
  for (auto it = shared.parked.begin(); it != shared.parked.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    expired.push_back(std::move(it->second.conn));
    it = shared.parked.erase(it);
  }
  if (expired.empty()) return;
  lock.unlock();
  for (auto& conn : expired) Close(shared, std::move(conn));
  lock.lock();
}

void ServeConnections(std::shared_ptr<Shared> shared);

// Starts another serving thread when none is left waiting, so a handler that
// blocks never keeps a ready connection waiting while the cap allows one
// more. Called with the lock held.
void SpawnIfNoneWaits(const std::shared_ptr<Shared>& shared) {
  if (shared->waiting > 0 || shared->threads >= shared->max_threads || shared->stopping) return;
  // Counted as waiting from the start, so one need starts one thread.
  ++shared->threads;
  ++shared->waiting;
  try {
    std::thread(ServeConnections, shared).detach();
  } catch (const std::system_error&) {
    --shared->threads;
    --shared->waiting;
  }
}

// Moves the parked connections whose requests have arrived to the ready
// queue, waiting up to `wait` for the first; returns how many sockets were
// reported. Called with `lock` held; releases it while waiting.
size_t QueueArrived(Shared& shared, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait) {
  lock.unlock();
  IdleSockets::Report reports[kReadyBatch];
  const size_t count = shared.idle.Next(reports, kReadyBatch, wait);
  lock.lock();
  for (size_t i = 0; i < count; ++i) {
    const auto it = shared.parked.find(reports[i].token);
    if (it == shared.parked.end()) {
      // Not parked: being served, ready, or closed meanwhile.
      if (const auto live = shared.live.find(reports[i].token); live != shared.live.end()) live->second.reported = true;
      continue;
    }
    if (reports[i].ended) it->second.conn->PeerEnded();
    shared.ready.push_back(std::move(it->second.conn));
    shared.parked.erase(it);
  }
  return count;
}

// The next ready connection a thread may serve: remote peers' only within
// their share. Called with the lock held.
std::unique_ptr<Connection> PopReady(Shared& shared) {
  if (!shared.remote_ready.empty() && shared.remote_serving < shared.max_remote_serving) {
    auto conn = std::move(shared.remote_ready.front());
    shared.remote_ready.pop_front();
    return conn;
  }
  while (!shared.ready.empty()) {
    auto conn = std::move(shared.ready.front());
    shared.ready.pop_front();
    if (conn->local() || shared.remote_serving < shared.max_remote_serving) return conn;
    shared.remote_ready.push_back(std::move(conn));
  }
  return nullptr;
}

bool MayRun(const Shared& shared) { return shared.running < shared.run_limit + shared.boost; }

// Whether the serving threads hold every run slot there is without a boost:
// only then can they all be stuck in waits they did not mark while requests
// wait. With a slot free, a waiting thread watches the idle sockets.
bool SlotsTaken(const Shared& shared) { return shared.running >= shared.run_limit; }

// Whether one more waiting thread may watch the idle sockets: one for each
// thread that may still serve, so that a request arriving then wakes a
// thread directly, and none while the serving threads are busy.
bool MayPoll(const Shared& shared) { return shared.pollers < shared.run_limit + shared.boost - shared.running; }

// Wakes a waiting thread when one more may serve and there is work for it:
// a ready connection, or the idle sockets with nobody watching them (more
// watchers join as serving threads finish). Called with the lock held.
void OfferRoom(Shared& shared) {
  if (MayRun(shared) && (!shared.ready.empty() || shared.pollers == 0)) shared.work_cv.notify_one();
}

// The next connection whose request has arrived, for a waiting serving
// thread; nothing when the server stops or the thread is no longer needed.
// Waiting threads watch the idle sockets, one for each thread that may still
// serve; the others sleep until they are needed. Called with `lock` held.
std::unique_ptr<Connection> TakeReady(const std::shared_ptr<Shared>& shared, std::unique_lock<std::mutex>& lock) {
  auto idle_since = Clock::now();
  while (!shared->stopping) {
    if (MayRun(*shared)) {
      if (auto conn = PopReady(*shared)) {
        if (!conn->local()) ++shared->remote_serving;
        --shared->waiting;
        ++shared->running;
        if (shared->watch_resting && SlotsTaken(*shared)) shared->watch_cv.notify_one();
        SpawnIfNoneWaits(shared);
        OfferRoom(*shared);
        return conn;
      }
      if (MayPoll(*shared)) {
        ++shared->pollers;
        const size_t n = QueueArrived(*shared, lock, SweepInterval(shared->options));
        --shared->pollers;
        SweepExpired(*shared, lock);
        if (n > 0) {
          idle_since = Clock::now();
        } else if (shared->waiting > 1 && Clock::now() - idle_since > kIdleThreadLife) {
          break;
        }
        continue;
      }
    }
    if (shared->work_cv.wait_for(lock, kIdleThreadLife) == std::cv_status::timeout && shared->waiting > 1 &&
        Clock::now() - idle_since > kIdleThreadLife) {
      break;
    }
  }
  --shared->waiting;
  // A sleeping thread takes over the watch of the sockets if this one kept it.
  OfferRoom(*shared);
  return nullptr;
}

// Lets one more thread serve when the serving ones have finished no request
// for a while, nobody watches the idle sockets and requests wait: the
// serving threads may all wait on something slow that they did not mark (a
// disk, a lock), and an arrived request must not wait for them.
void WatchForStalls(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->mu);
  uint64_t seen = shared->served;
  // The watch rests only once a run slot is free and nothing happened for a
  // whole check: while threads keep waking from short waits, its ticks cost
  // less than being woken each time they take the slots again.
  uint64_t seenWaitsEnded = shared->waits_ended;
  bool quiet = false;
  while (!shared->stopping) {
    if (!SlotsTaken(*shared) && quiet) {
      shared->boost = 0;
      shared->watch_resting = true;
      shared->watch_cv.wait(lock, [&] { return shared->stopping || SlotsTaken(*shared); });
      shared->watch_resting = false;
      seen = shared->served;
      quiet = false;
      continue;
    }
    shared->watch_cv.wait_for(lock, kStallCheck);
    const bool servedSome = shared->served != seen;
    const uint64_t waitsEnded = shared->waits_ended;
    quiet = !servedSome && waitsEnded == seenWaitsEnded;
    seenWaitsEnded = waitsEnded;
    if (servedSome || shared->pollers > 0) {
      seen = shared->served;
      shared->boost = 0;
      continue;
    }
    QueueArrived(*shared, lock, std::chrono::milliseconds(0));
    if (shared->ready.empty() && shared->remote_ready.empty()) continue;
    ++shared->boost;
    shared->work_cv.notify_one();
  }
}

// Gives a serving thread's place among the running ones to another thread
// while it waits on its client or an upstream.
class RunSlotLender : public BlockingWaitHooks {
 public:
  explicit RunSlotLender(Shared& shared) : shared_(shared) {}
  // Without the lock while another thread watches the idle sockets: it
  // takes what arrives.
  void Begin() override {
    --shared_.running;
    if (shared_.pollers > 0) return;
    std::lock_guard lock(shared_.mu);
    OfferRoom(shared_);
  }
  void End() override {
    ++shared_.waits_ended;
    // The stall watch rests while a run slot is free. Both atomics are
    // sequenced: a watch that starts resting after this reads `running` as
    // raised.
    if (++shared_.running < shared_.run_limit || !shared_.watch_resting) return;
    std::lock_guard lock(shared_.mu);
    if (shared_.watch_resting) shared_.watch_cv.notify_one();
  }

 private:
  Shared& shared_;
};

// A serving thread: serves whichever connection has a request, then parks
// it again.
void ServeConnections(std::shared_ptr<Shared> shared) {
  KeepBrokenPipesQuiet();
  RunSlotLender lender(*shared);
  SetBlockingWaitHooks(&lender);
  // The lock is taken once between two requests: to give one connection
  // back and take the next.
  std::unique_lock lock(shared->mu);
  while (auto conn = TakeReady(shared, lock)) {
    lock.unlock();
    const bool keep = conn->ServeArrived();
    lock.lock();
    Release(*shared, lock, std::move(conn), keep);
  }
  SetBlockingWaitHooks(nullptr);
  --shared->threads;
  shared->cv.notify_all();
}

}  // namespace

bool IsLoopbackAddress(const std::string& remote_addr) {
  std::string_view host = remote_addr;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.rfind(':'));
  }
  return IsLoopbackHost(host);
}

struct HttpServer::Impl {
  std::string addr;
  std::shared_ptr<Shared> shared;
  std::unique_ptr<tcp::acceptor> acceptor;
  NativeSocket listen_fd = -1;
  int port = 0;
  std::thread accept_thread;
  std::thread watch_thread;

  void AcceptLoop();
};

void HttpServer::Impl::AcceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket socket(shared->io);
    beast::error_code ec;
    acceptor->accept(socket, ec);
    const auto accepted = Clock::now();
    std::string peer = ec ? std::string() : PeerAddress(socket);
    const bool local = !ec && shared->options.is_local_peer && shared->options.is_local_peer(peer);
    std::unique_lock lock(shared->mu);
    if (shared->stopping) return;
    if (ec) {
      // Out of descriptors or a similar passing condition: wait a little.
      backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      shared->cv.wait_for(lock, backoff, [&] { return shared->stopping; });
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (shared->active >= shared->max_connections ||
        (!local && shared->remote_active >= shared->max_remote_connections)) {
      lock.unlock();
      Refuse(socket);
      continue;
    }
    const uint64_t id = ++shared->next_id;
    shared->live.emplace(id, Shared::Live{NativeSocket(socket.native_handle())});
    ++shared->active;
    if (!local) ++shared->remote_active;
    lock.unlock();
    // Every wait goes through the idle sockets or WaitReady with a deadline.
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    auto conn = std::make_unique<Connection>(shared, id, std::move(socket), std::move(peer), local, accepted);
    if (ec) {
      Close(*shared, std::move(conn));
      continue;
    }
    Park(*shared, std::move(conn), accepted + shared->options.head_timeout);
  }
}

HttpServer::HttpServer(std::string addr, Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->addr = std::move(addr);
  impl_->shared = std::make_shared<Shared>(std::move(handler), std::move(options));
}

HttpServer::~HttpServer() {
  Stop();
  // Handlers still running use the handler and what it refers to.
  Shared& shared = *impl_->shared;
  std::unique_lock lock(shared.mu);
  shared.cv.wait(lock, [&] { return shared.threads == 0; });
  std::vector<std::unique_ptr<Connection>> waiting;
  for (auto& [id, parked] : shared.parked) waiting.push_back(std::move(parked.conn));
  shared.parked.clear();
  for (auto* queue : {&shared.ready, &shared.remote_ready}) {
    for (auto& conn : *queue) waiting.push_back(std::move(conn));
    queue->clear();
  }
  lock.unlock();
  for (auto& conn : waiting) Close(shared, std::move(conn));
}

Error HttpServer::Start() {
  if (impl_->acceptor) return Error::New("http: server already started");
  const std::string& addr = impl_->addr;
  const auto fail = [&](const std::string& op, const beast::error_code& ec) {
    return Error::New("listen tcp " + addr + ": " + op + ": " + ec.message());
  };
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error::New("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned short port = 0;
  const std::string port_text = addr.substr(colon + 1);
  const auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || end != port_text.data() + port_text.size()) {
    return Error::New("listen tcp " + addr + ": invalid port");
  }

  beast::error_code ec;
  tcp::endpoint endpoint(tcp::v4(), port);
  if (!host.empty()) {
    const auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->shared->io);
      const auto results = resolver.resolve(host, port_text, ec);
      if (ec || results.empty()) return fail("lookup " + host, ec);
      endpoint = results.begin()->endpoint();
    } else {
      endpoint = tcp::endpoint(ip, port);
    }
  }

  auto acceptor = std::make_unique<tcp::acceptor>(impl_->shared->io);
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  impl_->port = acceptor->local_endpoint(ec).port();
  impl_->listen_fd = NativeSocket(acceptor->native_handle());
  Shared& shared = *impl_->shared;
  if (const Error err = shared.idle.Open(shared.stop)) return Error::New("listen tcp " + addr + ": " + err.Text());
  if (const Error err = shared.file_sends.Open(shared.stop, shared.options.stall_timeout)) {
    return Error::New("listen tcp " + addr + ": " + err.Text());
  }
  // Running handlers may hold at most half of the descriptors left.
  const int64_t descriptors = OpenFileLimit() - kReservedDescriptors;
  shared.max_threads = shared.options.max_serving_threads > 0
                           ? shared.options.max_serving_threads
                           : std::clamp(descriptors / (2 * (1 + kDescriptorsPerHandler)), kMinConnections,
                                        kMaxServingThreads);
  shared.max_remote_serving = std::max<int64_t>(1, shared.max_threads / kRemoteShareDivisor);
  shared.max_connections =
      shared.options.max_connections > 0
          ? shared.options.max_connections
          : std::clamp(descriptors - kDescriptorsPerHandler * shared.max_threads, kMinConnections, kMaxConnections);
  shared.max_remote_connections = shared.options.max_remote_connections > 0
                                      ? shared.options.max_remote_connections
                                      : shared.max_connections / kRemoteShareDivisor;
  shared.run_limit = std::max<int64_t>(1, std::thread::hardware_concurrency());
  {
    std::lock_guard lock(shared.mu);
    SpawnIfNoneWaits(impl_->shared);
  }
  impl_->watch_thread = std::thread(WatchForStalls, impl_->shared);
  impl_->acceptor = std::move(acceptor);
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
  return {};
}

int HttpServer::Port() const { return impl_->port; }

void HttpServer::Stop() {
  {
    std::lock_guard lock(impl_->shared->mu);
    impl_->shared->stopping = true;
    impl_->shared->cv.notify_all();
    impl_->shared->work_cv.notify_all();
    impl_->shared->watch_cv.notify_all();
  }
  if (impl_->watch_thread.joinable()) impl_->watch_thread.join();
  if (impl_->accept_thread.joinable()) {
    // Wakes the blocked accept; the listener is closed once its thread is gone.
    WakeAcceptor(impl_->listen_fd);
    impl_->accept_thread.join();
    beast::error_code ec;
    impl_->acceptor->close(ec);
  }
  {
    std::lock_guard lock(impl_->shared->mu);
    for (const auto& [id, live] : impl_->shared->live) ShutdownSocket(live.socket);
    impl_->shared->stop.Raise();
  }
  impl_->shared->file_sends.Close();
}

}  // namespace platform
