#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "platform/blocking_wait.h"
#include "platform/url.h"

namespace platform {

const Error& ErrTimedOut() {
  static const Error e = Error::New("http: timed out");
  return e;
}

const Error& ErrCannotConnect() {
  static const Error e = Error::New("http: cannot connect");
  return e;
}

const Error& ErrClientStopped() {
  static const Error e = Error::New("http: client stopped");
  return e;
}

const Error& ErrCancelled() {
  static const Error e = Error::New("http: cancelled");
  return e;
}

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting exchange asks its request's cancel test.
constexpr std::chrono::milliseconds kCancelCheckInterval{100};

const Error& ErrBodyClosed() {
  static const Error e = Error::New("http: read on closed response body");
  return e;
}

// A multi handle, which owns a connection cache, with the one easy handle
// that uses it. A pair serves one exchange at a time; libcurl's shared
// connection cache cannot be used by concurrent threads, so connections are
// reused by handing whole pairs from one exchange to the next.
struct HandlePair {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~HandlePair() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

class CurlResponse;

// What a client shares with its responses: the idle handle pairs, and the
// exchanges in progress so that Shutdown can end them.
class ClientState {
 public:
  std::unique_ptr<HandlePair> Take();
  void Give(std::unique_ptr<HandlePair> pair);
  // Registers an exchange in progress; false once the client is shut down.
  bool Enter(CurlResponse* response);
  void Leave(CurlResponse* response);
  void Shutdown();

 private:
  static constexpr size_t kMaxIdle = 64;
  std::mutex mu_;
  std::vector<std::unique_ptr<HandlePair>> idle_;
  std::set<CurlResponse*> live_;
  bool stopped_ = false;
};

// A redirect's body read beyond this is not worth its connection.
constexpr int64_t kMaxDrainedBody = 64 * 1024;

// Turns `request` into the request for the redirect that `response` answers
// to it, when that redirect may be followed: only to the same origin (a
// redirect elsewhere could reach this machine's own services), and not when
// the body sent already would have to go again. 301 and 302 turn a POST into
// a GET, 303 anything but HEAD.
bool followRedirect(ClientRequest& request, const ClientResponse& response) {
  const int code = response.status;
  const std::string& location = response.headers.Get("Location");
  if ((code != 301 && code != 302 && code != 303 && code != 307 && code != 308) || location.empty()) return false;
  const std::string target = ResolveReference(request.url, location);
  const std::string origin = HttpOrigin(target);
  if (origin.empty() || origin != HttpOrigin(request.url)) return false;
  const bool toGet =
      (code == 303 && request.method != "HEAD") || ((code == 301 || code == 302) && request.method == "POST");
  if (!toGet && request.body) return false;
  if (toGet) {
    request.method = "GET";
    request.body = nullptr;
    request.body_length = -1;
  }
  request.url = target;
  return true;
}

// Reads a response to its end, or until the bound, and closes it.
void drain(ClientResponse& response) {
  char buf[16384];
  for (int64_t read = 0; read <= kMaxDrainedBody;) {
    const auto [n, err] = response.Read(buf, sizeof buf);
    if (err) break;
    read += n;
  }
  response.Close();
}

// A decimal length, or -1 when `text` is not one.
int64_t ParseLength(std::string_view text) {
  int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return (ec == std::errc() && end == text.data() + text.size() && n >= 0) ? n : -1;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// One exchange: the response head once Start returned, the body on demand.
// The body is moved by driving the pair's multi handle from Read, so bytes
// leave the network only as fast as the reader takes them.
class CurlResponse final : public ClientResponse {
 public:
  CurlResponse(std::shared_ptr<ClientState> state, std::unique_ptr<HandlePair> pair, const ClientOptions& options)
      : state_(std::move(state)), pair_(std::move(pair)), options_(options) {}
  ~CurlResponse() override { Close(); }

  // Sends the request and waits for the final response head.
  Error Start(const ClientRequest& request);

  Result<int64_t> Read(char* buf, int64_t len) override;
  void Close() override;
  void SetReadDeadline(Clock::time_point deadline) override;

  // Ends the exchange from another thread: the thread driving it stops at once.
  void Stop();

 private:
  Error configure(const ClientRequest& request);
  // Runs the transfer until `enough` holds, it ends, or deadline_ passes.
  template <typename Pred>
  Error driveUntil(Pred enough);
  // Ends the transfer with `err` (a time limit, or Stop).
  void fail(CURLcode code, Error err);
  Error transferError() const;
  Error timeoutError() const;

  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onWrite(char* data, size_t size, size_t count, void* self);
  static size_t onRead(char* buf, size_t size, size_t count, void* self);

  std::shared_ptr<ClientState> state_;
  std::unique_ptr<HandlePair> pair_;
  ClientOptions options_;
  curl_slist* request_headers_ = nullptr;
  bool attached_ = false;
  bool entered_ = false;  // registered with state_
  char errbuf_[CURL_ERROR_SIZE] = {};

  // The current wait ends at deadline_: the head limit while the head is
  // awaited, the stall limit (or the read deadline, when sooner) in a Read.
  Clock::time_point deadline_;
  std::atomic<Clock::time_point> read_deadline_{Clock::time_point::max()};
  std::atomic<bool> stopped_{false};
  std::function<bool()> cancelled_;  // the request's cancel test, if any

  // Request body.
  Reader* upload_ = nullptr;
  bool upload_eof_ = false;
  Error upload_err_;

  // Response head as it arrives; a 1xx head is replaced by the next one.
  bool head_complete_ = false;  // the blank line of a non-1xx head was seen
  std::vector<std::pair<std::string, std::string>> head_lines_;

  // Body delivery into the reader's buffer; what does not fit waits in spill_.
  bool body_started_ = false;
  bool paused_ = false;
  char* target_ = nullptr;
  int64_t room_ = 0;
  int64_t filled_ = 0;
  std::string spill_;
  size_t spill_pos_ = 0;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Error err_;  // the transfer's error once it failed
};

std::unique_ptr<HandlePair> ClientState::Take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      auto pair = std::move(idle_.back());
      idle_.pop_back();
      return pair;
    }
  }
  auto pair = std::make_unique<HandlePair>();
  if (!pair->multi || !pair->easy) return nullptr;
  return pair;
}

void ClientState::Give(std::unique_ptr<HandlePair> pair) {
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(pair));
}

bool ClientState::Enter(CurlResponse* response) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  live_.insert(response);
  return true;
}

void ClientState::Leave(CurlResponse* response) {
  std::lock_guard<std::mutex> lock(mu_);
  live_.erase(response);
}

void ClientState::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  // A response leaves (under this lock) before its handles go.
  for (CurlResponse* response : live_) response->Stop();
  idle_.clear();
}

Error CurlResponse::configure(const ClientRequest& request) {
  CURL* e = pair_->easy;
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (request.receive_buffer_bytes > 0) {
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer_bytes));
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // ignore proxy variables of the environment
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Peer and host verification are libcurl's defaults, against the system CA store.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (!options_.keep_alive) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlResponse::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlResponse::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

  // The body's framing comes from body_length (or a stated Content-Length), never
  // from framing headers of the caller: libcurl writes those itself.
  int64_t body_length = request.body_length;
  if (body_length < 0) body_length = ParseLength(request.headers.Get("Content-Length"));
  upload_ = request.method == "HEAD" ? nullptr : request.body;
  if (upload_) {
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlResponse::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);  // no body follows a HEAD answer
  } else if (request.method == "POST") {
    // Plain POST (not a custom request) so that 301/302/303 turn it into GET.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (!upload_) curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_ ? body_length : 0));
  } else if (request.method == "GET" && !upload_) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (upload_) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_length));
    }
  }

  auto append = [this](const std::string& line) {
    curl_slist* next = curl_slist_append(request_headers_, line.c_str());
    if (next) request_headers_ = next;
    return next != nullptr;
  };
  bool ok = true;
  auto appendField = [&](const Headers::Field& field) {
    ok = ok && append(field.value.empty() ? field.name + ";" : field.name + ": " + field.value);
  };
  for (const auto& field : request.headers.All()) {
    const std::string& name = field.name;
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Expect" || options_.headers.Has(name)) {
      continue;
    }
    appendField(field);
  }
  for (const auto& field : options_.headers.All()) appendField(field);
  // No "Expect: 100-continue" wait before a body, and no default Accept.
  ok = ok && append("Expect:");
  if (!request.headers.Has("Accept")) ok = ok && append("Accept:");
  if (!ok) return Error::New("out of memory building request headers");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, request_headers_);
  return {};
}

Error CurlResponse::Start(const ClientRequest& request) {
  if (!state_->Enter(this)) return ErrClientStopped();
  entered_ = true;
  cancelled_ = request.cancelled;
  if (Error err = configure(request)) return err;
  const CURLMcode mc = curl_multi_add_handle(pair_->multi, pair_->easy);
  if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
  attached_ = true;
  deadline_ = Clock::now() + options_.head_timeout;
  if (Error err = driveUntil([this] { return head_complete_ || body_started_; })) return err;
  // A transfer that failed before its head (refused, timed out) has no
  // response to give.
  if (!head_complete_) return err_ ? err_ : Error::New("no response from server");
  content_length = headers.Has("Transfer-Encoding") ? -1 : ParseLength(headers.Get("Content-Length"));
  return {};
}

template <typename Pred>
Error CurlResponse::driveUntil(Pred enough) {
  for (;;) {
    if (stopped_) {
      fail(CURLE_ABORTED_BY_CALLBACK, ErrClientStopped());
      return {};
    }
    if (cancelled_ && cancelled_()) {
      fail(CURLE_ABORTED_BY_CALLBACK, ErrCancelled());
      return {};
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(pair_->multi, &running);
    if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(pair_->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      done_ = true;
      result_ = msg->data.result;
      if (result_ != CURLE_OK) err_ = transferError();
    }
    if (done_ || enough()) return {};
    // A read deadline set meanwhile from another thread.
    if (target_) deadline_ = std::min(deadline_, read_deadline_.load());
    const auto now = Clock::now();
    if (now >= deadline_) {
      fail(CURLE_OPERATION_TIMEDOUT, timeoutError());
      return {};
    }
    // Waits for socket activity, a timer of libcurl, the deadline, Stop or
    // the next look at the cancel test.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
    if (cancelled_) wait = std::min(wait, kCancelCheckInterval);
    const int wait_ms = static_cast<int>(std::min<int64_t>(wait.count(), std::numeric_limits<int>::max()));
    BlockingWait upstream;
    mc = curl_multi_poll(pair_->multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
  }
}

void CurlResponse::fail(CURLcode code, Error err) {
  done_ = true;
  result_ = code;
  err_ = std::move(err);
}

void CurlResponse::SetReadDeadline(Clock::time_point deadline) {
  const Clock::time_point before = read_deadline_.exchange(deadline);
  // A read waiting now wakes up to take the sooner deadline.
  if (deadline < before && pair_) curl_multi_wakeup(pair_->multi);
}

void CurlResponse::Stop() {
  stopped_ = true;
  curl_multi_wakeup(pair_->multi);
}

Error CurlResponse::transferError() const {
  if (result_ == CURLE_ABORTED_BY_CALLBACK && upload_err_) return upload_err_;
  std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
  switch (result_) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::New(std::move(text), ErrTimedOut());
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error::New(std::move(text), ErrCannotConnect());
    default:
      return Error::New(std::move(text));
  }
}

Error CurlResponse::timeoutError() const {
  if (!head_complete_ && !body_started_) {
    return Error::New("http: timed out after " + std::to_string(options_.head_timeout.count()) +
                          " ms waiting for the answer's head",
                      ErrTimedOut());
  }
  if (deadline_ == read_deadline_.load()) return Error::New("http: read deadline passed", ErrTimedOut());
  return Error::New("http: timed out after " + std::to_string(options_.stall_timeout.count()) +
                        " ms without a body byte",
                    ErrTimedOut());
}

Result<int64_t> CurlResponse::Read(char* buf, int64_t len) {
  if (!pair_) return {0, ErrBodyClosed()};
  if (len <= 0) return {0, {}};
  if (spill_pos_ < spill_.size()) {
    const int64_t n = std::min<int64_t>(len, static_cast<int64_t>(spill_.size() - spill_pos_));
    std::memcpy(buf, spill_.data() + spill_pos_, static_cast<size_t>(n));
    spill_pos_ += static_cast<size_t>(n);
    if (spill_pos_ == spill_.size()) {
      spill_.clear();
      spill_pos_ = 0;
    }
    return {n, {}};
  }
  if (done_) return {0, result_ == CURLE_OK ? ErrEOF() : err_};

  target_ = buf;
  room_ = len;
  filled_ = 0;
  deadline_ = std::min(Clock::now() + options_.stall_timeout, read_deadline_.load());
  Error err;
  if (paused_) {
    paused_ = false;
    // May hand the held chunk to onWrite right away.
    const CURLcode rc = curl_easy_pause(pair_->easy, CURLPAUSE_CONT);
    if (rc != CURLE_OK) err = Error::New(curl_easy_strerror(rc));
  }
  if (!err) err = driveUntil([this] { return filled_ > 0; });
  target_ = nullptr;
  room_ = 0;
  if (filled_ > 0) return {filled_, {}};
  if (err) return {0, err};
  return {0, result_ == CURLE_OK ? ErrEOF() : err_};
}

void CurlResponse::Close() {
  if (!pair_) return;
  if (entered_) state_->Leave(this);
  if (attached_) curl_multi_remove_handle(pair_->multi, pair_->easy);
  curl_slist_free_all(request_headers_);
  request_headers_ = nullptr;
  // Only a transfer that ran to a clean end leaves its connection in a known
  // state; otherwise the pair goes, and with it the connection.
  if (done_ && result_ == CURLE_OK) {
    state_->Give(std::move(pair_));
  } else {
    pair_.reset();
  }
}

size_t CurlResponse::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* r = static_cast<CurlResponse*>(self);
  const size_t len = size * count;
  if (r->head_complete_) return len;  // trailers of a chunked body
  const std::string_view line = Trim(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    r->head_lines_.clear();
    r->head_complete_ = false;
    const auto space = line.find(' ');
    r->status_text = space == std::string_view::npos ? "" : std::string(Trim(line.substr(space + 1)));
    r->status = 0;
    std::from_chars(r->status_text.data(), r->status_text.data() + r->status_text.size(), r->status);
  } else if (line.empty()) {
    if (r->status >= 200) {
      r->headers.Clear();
      for (auto& [name, value] : r->head_lines_) r->headers.Add(name, std::move(value));
      r->head_lines_.clear();
      r->head_complete_ = true;
    }
  } else if (data[0] == ' ' || data[0] == '\t') {
    // A folded line continues the previous header's value.
    if (!r->head_lines_.empty()) r->head_lines_.back().second.append(" ").append(line);
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    r->head_lines_.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return len;
}

size_t CurlResponse::onWrite(char* data, size_t size, size_t count, void* self) {
  auto* r = static_cast<CurlResponse*>(self);
  const size_t len = size * count;
  if (len == 0) return 0;
  r->body_started_ = true;
  if (r->room_ == 0) {
    // No buffer to fill: libcurl holds this chunk until the next Read.
    r->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const size_t n = std::min<size_t>(len, static_cast<size_t>(r->room_));
  std::memcpy(r->target_ + r->filled_, data, n);
  r->filled_ += static_cast<int64_t>(n);
  r->room_ -= static_cast<int64_t>(n);
  if (n < len) {
    r->spill_.assign(data + n, len - n);
    r->spill_pos_ = 0;
  }
  return len;
}

size_t CurlResponse::onRead(char* buf, size_t size, size_t count, void* self) {
  auto* r = static_cast<CurlResponse*>(self);
  while (!r->upload_eof_) {
    const auto [n, err] = r->upload_->Read(buf, static_cast<int64_t>(size * count));
    if (err == ErrEOF()) {
      r->upload_eof_ = true;
    } else if (err) {
      r->upload_err_ = err;
      return CURL_READFUNC_ABORT;
    }
    if (n > 0) {
      // The head is awaited from the last piece of the request on.
      if (!r->head_complete_) r->deadline_ = Clock::now() + r->options_.head_timeout;
      return static_cast<size_t>(n);
    }
  }
  return 0;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(const ClientOptions& options) : options_(options) {}

  Result<std::unique_ptr<ClientResponse>> Do(const ClientRequest& request) override {
    ClientRequest hop = request;
    for (int redirects = 0;; ++redirects) {
      auto sent = exchange(hop);
      if (sent.err || options_.max_redirects <= 0 || !followRedirect(hop, *sent.value)) return sent;
      if (redirects == options_.max_redirects) {
        return {nullptr, Error::New("stopped after " + std::to_string(redirects) + " redirects")};
      }
      // Read to its end, the redirect's connection serves the next request.
      drain(*sent.value);
    }
  }

  void Shutdown() override { state_->Shutdown(); }

 private:
  Result<std::unique_ptr<ClientResponse>> exchange(const ClientRequest& request) {
    auto pair = state_->Take();
    if (!pair) return {nullptr, Error::New("curl: cannot create a transfer handle")};
    auto response = std::make_unique<CurlResponse>(state_, std::move(pair), options_);
    if (Error err = response->Start(request)) return {nullptr, err};
    return {std::move(response), {}};
  }

  ClientOptions options_;
  std::shared_ptr<ClientState> state_ = std::make_shared<ClientState>();
};

}  // namespace

std::shared_ptr<HttpClient> HttpClient::Create(const ClientOptions& options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlClient>(options);
}

}  // namespace platform
