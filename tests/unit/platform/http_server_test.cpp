/*
 * Starts real servers on loopback ports and checks what clients get from them: framing,
 * keep-alive, time-outs, connection and thread limits, file sending and shutdown. A test hands
 * StartServer a handler lambda, which the server runs while the test thread drives a fetcher or a
 * RawClient that sends raw request bytes. Both sides share locals captured by reference, guarded
 * by atomics, a mutex or the order of events. A Gate holds a handler at a known point, and
 * WaitUntil confirms that it got there. Locals used by a handler are declared before the server,
 * so they outlive it.
 */
#include "platform/http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "../../support/http_fetch.h"
#include "../../support/raw_client.h"
#include "../../support/testutil.h"
#include "platform/http_sniff.h"

namespace platform {
namespace {

using testsupport::FetchRequest;
using testsupport::HttpFetch;
using testsupport::HttpFetcher;
using testsupport::RawClient;
using testsupport::WaitUntil;
using std::chrono::milliseconds;

// Port 0 lets the system pick a free port, which Port() then reports, so servers do not collide.
// The options are taken by value, so a test can go on reading its own copy. A failed start is
// recorded but does not end the test, and the server is still returned.
std::unique_ptr<HttpServer> StartServer(Handler handler, ServerOptions options = {}) {
  auto server = std::make_unique<HttpServer>("127.0.0.1:0", std::move(handler), std::move(options));
  const Error err = server->Start();
  EXPECT_FALSE(err) << err.Text();
  return server;
}

// The target is appended as it stands, so callers write it with its leading slash and already
// percent-encoded.
std::string Url(const HttpServer& server, const std::string& target) {
  return "http://127.0.0.1:" + std::to_string(server.Port()) + target;
}

// Tests that write this way check what the client received.
void WriteString(ResponseWriter& w, const std::string& s) { (void)w.Write(s.data(), static_cast<int64_t>(s.size())); }

// Byte i is 'a' + i % 26, so byte 1000 is 'm' (1000 % 26 is 12). Lost, doubled or shifted
// stretches show up in a comparison unless the shift is a multiple of 26.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A temporary file holding `content`, open for reading while this lives.
class OpenFile {
 public:
  // dir_ is ready before this body runs, so the file can be written into it. If the open fails,
  // fd_ is -1, which the tests check before they use it.
  explicit OpenFile(const std::string& content) {
    testsupport::WriteFile(dir_ / "f", content);
    fd_ = ::open((dir_ / "f").c_str(), O_RDONLY);
  }
  // The members are destroyed after this body, so the descriptor is closed before the temporary
  // directory goes.
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would hold the same descriptor number and close it a second time.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }

 private:
  testsupport::TempDir dir_;
  int fd_ = -1;
};

// A handler blocks in Wait until the test calls Open.
class Gate {
 public:
  // The condition is tested before the first sleep and after each wake-up. A handler that arrives
  // after Open passes straight through, and a spurious wake-up does not release it.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      // Setting the flag under the mutex means that no waiter can find it false and then miss the
      // notification before it sleeps. The lock ends with the inner block, so woken threads need
      // not wait for this one to let go of it.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Nothing sets this back to false, so one Open releases the handlers waiting now and those that
  // come later. A test that needs to block again uses another gate.
  bool open_ = false;
};

TEST(HttpServer, PassesTheRequestAndCanonicalResponseHeaders) {
  Request seen;
  auto server = StartServer([&](ResponseWriter& w, Request& r) {
    // The copy is made before the handler writes anything, so it is complete by the time the
    // client has its answer.
    seen = r;
    w.Header().Set("vesk-proxy", "proxy");
    w.Header().Add("set-cookie", "a=1");
    w.Header().Add("Set-Cookie", "b=2");
    w.WriteHeader(203);
  });
  const auto res = HttpFetch({.url = Url(*server, "/a%20b/c%2Fd.ts?x=1&y=%20"), .headers = {{"x-test", "v"}}});
  ASSERT_EQ(res.error, "");
  EXPECT_EQ(res.status, 203);
  EXPECT_EQ(res.headers.Get("Vesk-Proxy"), "proxy");
  EXPECT_EQ(res.headers.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));

  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.uri, "/a%20b/c%2Fd.ts?x=1&y=%20");
  // The path is decoded, "%20" to a space and "%2F" to a slash, while uri and raw_query keep their
  // escapes. From the path alone "c%2Fd" and "c/d" cannot be told apart.
  EXPECT_EQ(seen.path, "/a b/c/d.ts");
  EXPECT_EQ(seen.raw_query, "x=1&y=%20");
  EXPECT_EQ(seen.headers.Get("X-Test"), "v");
  // The server's view of the peer is the client's own end of the connection, so the port must be
  // the one the fetch used locally.
  EXPECT_EQ(seen.remote_addr, "127.0.0.1:" + std::to_string(res.local_port));
}

// The framing follows from what the handler declared and how much it wrote. Five bytes get a
// computed length, 100000 undeclared bytes go out chunked, a declared length is passed on as it
// is, and a 204 carries neither header.
TEST(HttpServer, FramesTheBody) {
  const std::string big = Pattern(100000);
  const struct {
    std::string name;
    std::function<void(ResponseWriter&)> handler;
    std::string body;
    std::string content_length;  // "" when absent
    bool chunked;
  } cases[] = {
      {"small body", [](ResponseWriter& w) { WriteString(w, "hello"); }, "hello", "5", false},
      {"no body", [](ResponseWriter&) {}, "", "0", false},
      {"large body",
       [&](ResponseWriter& w) {
         // Ten writes of 10000 bytes each, with no length declared. The client must get them
         // joined in order, whatever chunks they travelled in.
         for (size_t off = 0; off < big.size(); off += 10000) WriteString(w, big.substr(off, 10000));
       },
       big, "", true},
      {"declared length",
       [&](ResponseWriter& w) {
         w.Header().Set("Content-Length", std::to_string(big.size()));
         WriteString(w, big);
       },
       big, std::to_string(big.size()), false},
      {"no content status", [](ResponseWriter& w) { w.WriteHeader(204); }, "", "", false},
  };
  for (const auto& c : cases) {
    auto server = StartServer([&](ResponseWriter& w, Request&) { c.handler(w); });
    const auto res = HttpFetch({.url = Url(*server, "/")});
    ASSERT_EQ(res.error, "") << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    // Get returns "" for a header that is not there, so an empty expected value checks that it is
    // absent.
    EXPECT_EQ(res.headers.Get("Content-Length"), c.content_length) << c.name;
    EXPECT_EQ(res.headers.Get("Transfer-Encoding"), c.chunked ? "chunked" : "") << c.name;
  }
}

// Five of the ten announced bytes are written. If the connection were kept, the client would take
// the start of the next answer for the missing five, so the server has to end it, although the
// request did not ask for that.
TEST(HttpServer, ClosesTheConnectionWhenTheBodyFallsShortOfItsLength) {
  auto server = StartServer([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "10");
    WriteString(w, "short");
  });
  RawClient client(server->Port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(client.ReadToEnd());
}

// "abcd" fills the declared length of 4 exactly and succeeds. One byte more must come back as an
// error and stay off the wire, where a client would read it as the start of the next answer.
TEST(HttpServer, RefusesToWriteBeyondTheDeclaredLength) {
  Error second;
  auto server = StartServer([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "4");
    EXPECT_FALSE(w.Write("abcd", 4).err);
    second = w.Write("e", 1).err;
  });
  const auto res = HttpFetch({.url = Url(*server, "/")});
  EXPECT_EQ(res.body, "abcd");
  server.reset();  // the answer is out before the handler returns
  EXPECT_TRUE(second);
}

// Rows in which zero bytes matter give std::string a length, since a plain literal converts only
// up to its first zero: "RIFF" and four zeros would arrive as 4 bytes, not 16. The last row has a
// zero byte at index 600 and still counts as text, so detection looks at a limited prefix. Of the
// two ftyp rows, the one with the mp42 brand is a video and the one with isom and avc1 is not.
TEST(HttpSniff, DetectsTheTypeFromTheFirstBytes) {
  const struct {
    std::string data;
    std::string type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"{\"a\": [1, 2]}", "text/plain; charset=utf-8"},
      {"plain words\r\n", "text/plain; charset=utf-8"},
      {" \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0", "image/png"},
      {"GIF89a\x01\0", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp41isom", 24), "video/mp4"},
      {std::string("\0\0\0\x14" "ftypisom\0\0\0\0avc1", 20), "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x01", "video/webm"},
      {"PK\x03\x04\x14\0", "application/zip"},
      {"\x1F\x8B\x08\0", "application/x-gzip"},
      {std::string("\x47\x40\x11\x10\0", 5), "application/octet-stream"},
      {"text then \x01 binary", "application/octet-stream"},
      {std::string(600, 'a') + '\0', "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.data;
}

// The same JSON body appears twice: left to the server it is called plain text, and with a type
// set by the handler that type stays. The PNG body of 20008 bytes checks that sniffing leaves a
// longer body unchanged.
TEST(HttpServer, SniffsTheContentTypeOnlyWhenTheHandlerSetNone) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20000, '\0');
  const struct {
    std::string body;
    std::string set_type;  // "" to leave it to the server
    std::string type;
  } cases[] = {
      {"{\"ok\":true}", "", "text/plain; charset=utf-8"},
      {png, "", "image/png"},
      {"{\"ok\":true}", "application/json", "application/json"},
  };
  for (const auto& c : cases) {
    auto server = StartServer([&](ResponseWriter& w, Request&) {
      if (!c.set_type.empty()) w.Header().Set("Content-Type", c.set_type);
      WriteString(w, c.body);
    });
    const auto res = HttpFetch({.url = Url(*server, "/")});
    EXPECT_EQ(res.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(res.body, c.body);
  }
}

// The handler writes its body as it would for GET, and the server has to hold it back. Body bytes
// sent after a HEAD answer would be read as the start of the next answer on the connection, so the
// GET that follows checks this too.
TEST(HttpServer, HeadGetsHeadersOnlyAndKeepsTheConnection) {
  const std::string big = Pattern(50000);
  auto server = StartServer([&](ResponseWriter& w, Request& r) { WriteString(w, r.path == "/big" ? big : "hello"); });
  HttpFetcher fetcher;
  const auto head = fetcher.Fetch({.method = "HEAD", .url = Url(*server, "/small")});
  ASSERT_EQ(head.error, "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "5");
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  const auto big_head = fetcher.Fetch({.method = "HEAD", .url = Url(*server, "/big")});
  ASSERT_EQ(big_head.error, "");
  // 50000 bytes without a declared length would be chunked for GET, but the answer to HEAD names
  // no such coding.
  EXPECT_EQ(big_head.headers.Get("Transfer-Encoding"), "");
  const auto get = fetcher.Fetch({.url = Url(*server, "/small")});
  EXPECT_EQ(get.body, "hello");
  // Equal local ports mean that the GET travelled on the same connection as the first HEAD.
  EXPECT_EQ(get.local_port, head.local_port);
}

// The handler never reads a body, so the 20000 bytes of the second and third requests are still
// unread when it returns. The server must skip exactly those, counted or chunked, or it would
// parse them as the next request.
TEST(HttpServer, KeepAliveReusesTheConnectionAndSkipsUnreadBodies) {
  std::mutex mu;
  std::vector<std::string> peers;
  auto server = StartServer([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    // The address includes the client's port, so four equal entries mean one connection carried
    // all four requests.
    peers.push_back(r.remote_addr);
    WriteString(w, "ok");
  });
  HttpFetcher fetcher;
  const auto first = fetcher.Fetch({.url = Url(*server, "/1")});
  const auto unread = fetcher.Fetch({.url = Url(*server, "/2"), .headers = {{"Expect", ""}}, .body = Pattern(20000)});
  const auto chunked_unread =
      fetcher.Fetch({.url = Url(*server, "/3"), .headers = {{"Expect", ""}}, .body = Pattern(20000), .chunked = true});
  const auto last = fetcher.Fetch({.url = Url(*server, "/4")});
  for (const auto* res : {&first, &unread, &chunked_unread, &last}) {
    EXPECT_EQ(res->error, "");
    EXPECT_EQ(res->body, "ok");
  }
  // A handler holds the mutex until it returns, which may be after the client has its answer, so
  // the list is read under the same lock.
  std::lock_guard lock(mu);
  ASSERT_EQ(peers.size(), 4u);
  for (const auto& peer : peers) EXPECT_EQ(peer, peers.front());
}

// All three requests leave in one send. The handler ignores the body "xyz" of the second, and "GET
// /c" follows it directly, so skipping one byte too few or too many would spoil the third. The
// closing request lets ReadToEnd finish.
TEST(HttpServer, AnswersPipelinedRequestsInOrder) {
  auto server = StartServer([](ResponseWriter& w, Request& r) { WriteString(w, "<" + r.path + ">"); });
  RawClient client(server->Port());
  client.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
              "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(client.ReadToEnd());
  const std::string all = client.ReadUntil("");
  const size_t a = all.find("</a>"), b = all.find("</b>"), c = all.find("</c>");
  // npos is the largest size_t, so the two comparisons already fail when the first or second
  // answer is missing. Only the third needs a check of its own.
  EXPECT_TRUE(a < b && b < c && c != std::string::npos) << all;
}

// Bytes that arrive while their connection is busy, or more of them than one
// receive takes, are served without waiting for more to come; a report of
// bytes that were read meanwhile does not keep a thread waiting.
TEST(HttpServer, ServesRequestsThatArriveWhileTheConnectionIsBusy) {
  Gate blockGate, bodyGate, holdGate;
  std::atomic<int> blocked{0}, reading{0}, held{0};
  ServerOptions options;
  // While one thread sits in a gated handler, the other answers the probes. A thread lost to a
  // report without new bytes would leave nobody to answer /other.
  options.max_serving_threads = 2;
  auto server = StartServer(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          ++blocked;
          blockGate.Wait();
        }
        if (r.path == "/hold") {
          ++held;
          holdGate.Wait();
        }
        if (r.path == "/upload") {
          ++reading;
          bodyGate.Wait();
          std::string body(4, '\0');
          size_t got = 0;
          while (got < body.size()) {
            // One Read may bring fewer bytes than asked for, here "ab" before "cd", so the loop
            // adds them up. The count grows before the error is looked at, so bytes that come
            // along with an error are kept.
            const auto n = r.body->Read(body.data() + got, int64_t(body.size() - got));
            got += size_t(n.value);
            if (n.err) break;
          }
          WriteString(w, "body:" + body.substr(0, got) + ";");
        }
        // /block, /hold and /upload reach this line as well once their gates are open, so the
        // upload is answered with "body:abcd;done/upload;".
        WriteString(w, "done" + r.path + ";");
      },
      options);
  // Once another connection is answered, the idle sockets have reported
  // every byte that arrived before its request.
  const auto reportsTaken = [&] {
    RawClient probe(server->Port());
    probe.Send("GET /probe HTTP/1.1\r\nHost: x\r\n\r\n");
    return probe.ReadUntil("done/probe;").find("done/probe;") != std::string::npos;
  };

  // Pipelined requests of 512 bytes each, far more than one receive takes:
  // a receive ends exactly between two of them.
  RawClient pipelined(server->Port());
  std::string burst;
  for (int i = 0; i < 64; ++i) {
    std::string request = "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nX-Fill: ";
    // The filler brings each request to 512 bytes, with 4 kept back for the closing blank line.
    // For /p0 the text so far is 35 bytes, so 473 are added and 35 + 473 + 4 = 512; for /p10 and
    // up it is one less. The 64 requests make 32768 bytes.
    request += std::string(512 - request.size() - 4, 'f') + "\r\n\r\n";
    burst += request;
  }
  pipelined.Send(burst);
  EXPECT_NE(pipelined.ReadUntil("done/p63;").find("done/p63;"), std::string::npos);

  // The next request comes, and is reported, while the handler of the one
  // before still runs.
  RawClient early(server->Port());
  early.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  // The counter rises inside the handler, so from here on the connection is known to be busy. Sent
  // earlier, the next request could arrive together with this one and the case would not be
  // tested.
  ASSERT_TRUE(WaitUntil([&] { return blocked == 1; }));
  early.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reportsTaken());
  blockGate.Open();
  EXPECT_NE(early.ReadUntil("done/next;").find("done/next;"), std::string::npos);

  // A body's second half is reported while its handler runs, which then
  // reads it: the report finds nothing more on the connection.
  RawClient upload(server->Port());
  upload.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  // The handler is at its gate and has read nothing yet, so "cd" arrives as a separate event while
  // the request is being served.
  ASSERT_TRUE(WaitUntil([&] { return reading == 1; }));
  upload.Send("cd");
  ASSERT_TRUE(reportsTaken());
  bodyGate.Open();
  const std::string uploaded = upload.ReadUntil("done/upload;");
  EXPECT_NE(uploaded.find("body:abcd;done/upload;"), std::string::npos) << uploaded;
  // One of the two threads blocks in a handler; the other must be free.
  RawClient busy(server->Port());
  busy.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return held == 1; }));
  RawClient other(server->Port());
  other.Send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(other.ReadUntil("done/other;").find("done/other;"), std::string::npos);
  holdGate.Open();
  // The upload connection must still be usable after a report that found nothing to read.
  upload.Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(upload.ReadUntil("done/again;").find("done/again;"), std::string::npos);
}

// A client that sent its last request and its end together learns that the
// connection is over once the answer is out.
TEST(HttpServer, ClosesAfterAnsweringAPeerThatEnded) {
  Gate gate;
  std::atomic<int> held{0};
  ServerOptions options;
  options.max_serving_threads = 1;
  auto server = StartServer(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          ++held;
          gate.Wait();
        }
        WriteString(w, "done" + r.path + ";");
      },
      options);
  // The one serving thread is busy while the request and the end arrive,
  // so both are reported at once.
  RawClient busy(server->Port());
  busy.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return held == 1; }));
  RawClient client(server->Port());
  // After the second request the server has nothing left to wait for. It must answer both and then
  // close, not hold the connection open for a third.
  client.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  // This ends the client's sending side and leaves receiving open, so the answers can still come
  // back.
  client.ShutdownWrite();
  gate.Open();
  ASSERT_TRUE(client.ReadToEnd());
  EXPECT_NE(client.ReadUntil("").find("done/b;"), std::string::npos);
}

// An HTTP/1.0 client cannot be expected to understand chunked coding, and the 20000 bytes have no
// declared length. The end of the connection is what marks the end of the body, so the header must
// announce it.
TEST(HttpServer, Http10ClientGetsACloseDelimitedBody) {
  const std::string big = Pattern(20000);
  auto server = StartServer([&](ResponseWriter& w, Request&) { WriteString(w, big); });
  RawClient client(server->Port());
  client.Send("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(client.ReadToEnd());
  const std::string all = client.ReadUntil("");
  EXPECT_EQ(all.find("Transfer-Encoding"), std::string::npos);
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
  // Adding 4 steps over the blank line after the head. Everything from there to the end of the
  // connection must be the body, with no chunk sizes mixed in.
  EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), big);
}

TEST(HttpServer, StreamsRequestBodies) {
  // 5 << 20 is 5242880 bytes, eighty times the handler's buffer of 64 KiB, so the body has to
  // arrive over many reads.
  const std::string body = Pattern(5 << 20);
  for (const bool chunked : {false, true}) {
    std::string received;
    int64_t largest_read = 0;
    auto server = StartServer([&](ResponseWriter& w, Request& r) {
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto res = r.body->Read(buf.data(), static_cast<int64_t>(buf.size()));
        // The bytes are taken before the error is examined, so any that come with the final result
        // count too.
        received.append(buf.data(), static_cast<size_t>(res.value));
        largest_read = std::max(largest_read, res.value);
        if (res.err) {
          // A body that ended as it should reports ErrEOF. Another error here would mean that it
          // broke off.
          EXPECT_EQ(res.err, ErrEOF());
          break;
        }
      }
      WriteString(w, std::to_string(received.size()));
    });
    // The answer is written after the last read, so once the fetch returns, `received` is complete
    // and can be compared.
    const auto res = HttpFetch({.method = "PUT", .url = Url(*server, "/up"), .body = body, .chunked = chunked});
    ASSERT_EQ(res.error, "") << chunked;
    EXPECT_EQ(res.body, std::to_string(body.size())) << chunked;
    EXPECT_TRUE(received == body) << chunked;
    EXPECT_LE(largest_read, 64 * 1024);
  }
}

TEST(HttpServer, SendsContinueWhenTheHandlerReadsTheBody) {
  auto server = StartServer([](ResponseWriter& w, Request& r) {
    char buf[16];
    std::string body;
    for (;;) {
      auto res = r.body->Read(buf, sizeof buf);
      body.append(buf, static_cast<size_t>(res.value));
      if (res.err) break;
    }
    WriteString(w, "got " + body);
  });
  RawClient client(server->Port());
  client.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The client holds its five bytes back until this interim answer is in. A server that waited for
  // the body first would leave both sides waiting. The exact comparison also shows that nothing of
  // the final answer came earlier.
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("hello");
  EXPECT_NE(client.ReadUntil("got hello").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
}

TEST(HttpServer, SendFileWritesFileBytes) {
  const std::string content = Pattern(300000);
  const OpenFile file(content);
  const int fd = file.fd();
  ASSERT_GE(fd, 0);
  // Pieces sent one after the other from offset 1000; small ones travel with
  // the head, large ones go out on their own.
  const std::vector<int64_t> piece_lists[] = {{100000, 100000}, {5000, 60000, 100000}, {4096}};
  for (const auto& pieces : piece_lists) {
    // The largest total is 200000, and starting at offset 1000 that stays within the 300000 bytes
    // of the file.
    const int64_t total = std::accumulate(pieces.begin(), pieces.end(), int64_t{0});
    for (const bool declared : {true, false}) {
      auto server = StartServer([&](ResponseWriter& w, Request&) {
        // The ten digits written first belong to the body, so the 4096-byte list declares 4106.
        if (declared) w.Header().Set("Content-Length", std::to_string(10 + total));
        WriteString(w, "0123456789");
        int64_t offset = 1000;
        for (const int64_t len : pieces) {
          EXPECT_EQ(w.SendFile(fd, offset, len).value, len);
          offset += len;
        }
      });
      HttpFetcher fetcher;
      const auto res = fetcher.Fetch({.url = Url(*server, "/f")});
      const std::string what = std::to_string(pieces.size()) + " pieces, declared " + std::to_string(declared);
      ASSERT_EQ(res.error, "") << what;
      EXPECT_TRUE(res.body == "0123456789" + content.substr(1000, static_cast<size_t>(total))) << what;
      // Without a declared length even the single 4096-byte piece goes out chunked, unlike the
      // small body from Write that gets a computed length.
      EXPECT_EQ(res.headers.Get("Transfer-Encoding"), declared ? "" : "chunked") << what;
      const auto again = fetcher.Fetch({.url = Url(*server, "/f")});
      // The same local port shows that the server took the first answer for complete and kept the
      // connection.
      EXPECT_EQ(again.local_port, res.local_port) << what;
    }
  }
}

TEST(HttpServer, SendFileOfAFileThatEndsTooSoonFailsTheAnswer) {
  const OpenFile file(Pattern(3000));
  const int fd = file.fd();
  ASSERT_GE(fd, 0);
  for (const int64_t len : {int64_t{4000}, int64_t{200000}}) {
    std::atomic<bool> failed{false};
    auto server = StartServer([&](ResponseWriter& w, Request&) {
      // The file has 3000 bytes, so both lengths promise more than it can give. With the length
      // already declared, an answer that falls short can be told from a full one by its early end.
      w.Header().Set("Content-Length", std::to_string(len));
      failed = static_cast<bool>(w.SendFile(fd, 0, len).err);
    });
    // The connection ends without the announced bytes.
    const auto res = HttpFetcher().Fetch({.url = Url(*server, "/f")});
    EXPECT_NE(res.error, "") << len;
    EXPECT_TRUE(failed) << len;
  }
}

// Repeats `send` (which says whether it failed) for up to 20 s; whether
// one failed.
bool SendsUntilOneFails(const std::function<bool()>& send) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (send()) return true;
  }
  return false;
}

// A handler's two ways to send body bytes, each sending all of `content`
// once per call: Write, and SendFile of a file that holds it.
class SendKinds {
 public:
  struct Kind {
    std::string name;
    std::function<bool(ResponseWriter&)> send_fails;  // true when the send failed or fell short
  };

  // content_ is declared before file_ and so is initialised first. The file is therefore written
  // from the string already moved into place, not from the emptied parameter.
  explicit SendKinds(std::string content) : content_(std::move(content)), file_(content_) {
    EXPECT_GE(file_.fd(), 0);
    const auto size = static_cast<int64_t>(content_.size());
    kinds_ = {
        {"write", [this, size](ResponseWriter& w) { return w.Write(content_.data(), size).value != size; }},
        {"sendfile", [this, size](ResponseWriter& w) { return w.SendFile(file_.fd(), 0, size).value != size; }},
    };
  }
  // The lambdas in kinds_ hold `this`. In a copy they would still use the content and descriptor
  // of the original, which may be gone by then.
  SendKinds(const SendKinds&) = delete;
  SendKinds& operator=(const SendKinds&) = delete;

  const std::vector<Kind>& kinds() const { return kinds_; }

 private:
  std::string content_;
  OpenFile file_;
  std::vector<Kind> kinds_;
};

TEST(HttpServer, SendsFailOnceTheClientIsGone) {
  const SendKinds sends(Pattern(64 * 1024));
  for (const auto& c : sends.kinds()) {
    std::atomic<bool> failed{false};
    auto server = StartServer(
        [&](ResponseWriter& w, Request&) { failed = SendsUntilOneFails([&] { return c.send_fails(w); }); });
    RawClient client(server->Port());
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // Having the head proves that the answer is under way, so the close hits a handler in the
    // middle of sending.
    client.ReadUntil("\r\n\r\n");
    client.Close();
    EXPECT_TRUE(WaitUntil([&] { return failed.load(); })) << c.name;
  }
}

TEST(HttpServer, EndsTheAnswerToAClientThatStopsReading) {
  const SendKinds sends(Pattern(1 << 20));
  ServerOptions options;
  // The handler sends 1 MiB at a time until the socket buffers are full and a send stops making
  // progress. The short time-out then has to end that send well before the 20 s limit of the loop.
  options.stall_timeout = milliseconds(300);
  for (const auto& c : sends.kinds()) {
    std::atomic<bool> failed{false};
    auto server = StartServer(
        [&](ResponseWriter& w, Request&) { failed = SendsUntilOneFails([&] { return c.send_fails(w); }); }, options);
    RawClient client(server->Port());
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    client.ReadUntil("\r\n\r\n");
    // The client stays connected but reads nothing more.
    EXPECT_TRUE(WaitUntil([&] { return failed.load(); })) << c.name;
    // This takes in whatever was still on its way and then finds the end, so the server closed the
    // connection as well as failing the send.
    EXPECT_TRUE(client.ReadToEnd()) << c.name;
  }
}

// The payload of the chunked answer `answer` (head included).
std::string Dechunk(const std::string& answer) {
  std::string body;
  size_t pos = answer.find("\r\n\r\n") + 4;
  for (;;) {
    const size_t eol = answer.find("\r\n", pos);
    if (eol == std::string::npos) {
      ADD_FAILURE() << "unterminated chunked body";
      return body;
    }
    // The size line is hexadecimal, so "1a" means 26 bytes. A size of 0 is the last chunk and ends
    // the body.
    const size_t size = std::stoul(answer.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) return body;
    body += answer.substr(eol + 2, size);
    // The next size line lies past this line's end, the data and the line end after the data. For
    // "5", a line end and "hello" at position 0, eol is 1 and the next position is 1 + 2 + 5 + 2 =
    // 10.
    pos = eol + 2 + size + 2;
  }
}

TEST(HttpServer, ServesASlowButSteadyReaderToTheEnd) {
  ServerOptions options;
  options.stall_timeout = milliseconds(400);
  const std::string chunk = Pattern(256 * 1024);
  // Each send is a full 256 KiB, about eight of the client's 32 KiB rounds with a 40 ms pause
  // after each. Slow progress within a send must not be taken for a stall.
  const SendKinds sends(chunk);
  for (const auto& c : sends.kinds()) {
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<size_t> chunks{0};
    // Sends as fast as the client takes the bytes, so every send waits for it.
    auto server = StartServer(
        [&](ResponseWriter& w, Request&) {
          while (!stop) {
            if (c.send_fails(w)) {
              failed = true;
              return;
            }
            ++chunks;
          }
        },
        options);
    RawClient client(server->Port(), 64 * 1024);
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // 32 KiB at a time (on loopback the window opens in 64 KiB steps), with
    // pauses well under the stall time-out, for four times that time-out.
    const auto until = std::chrono::steady_clock::now() + 4 * options.stall_timeout;
    while (std::chrono::steady_clock::now() < until) {
      for (size_t got = 0; got < 32 * 1024;) got += client.ReadSome();
      std::this_thread::sleep_for(options.stall_timeout / 10);
    }
    // The handler looks at this between sends, so it finishes the current chunk and returns.
    // ReadUntil meanwhile drains the connection, which that last send needs in order to complete.
    stop = true;
    const std::string answer = client.ReadUntil("\r\n0\r\n\r\n");
    EXPECT_FALSE(failed) << c.name;
    const std::string body = Dechunk(answer);
    // The closing chunk comes after the handler has returned, so the counter is final here, and
    // each counted send must appear in full.
    ASSERT_EQ(body.size(), chunks * chunk.size()) << c.name;
    for (size_t off = 0; off < body.size(); off += chunk.size()) {
      ASSERT_EQ(body.compare(off, chunk.size(), chunk), 0) << c.name << " at " << off;
    }
  }
}

// Large file answers to many clients at once, each reading at its own pace:
// every client gets exactly its bytes.
TEST(HttpServer, SendsLargeFilesToManyClientsAtOnce) {
  constexpr size_t kFileSize = 6 << 20;
  const std::string content = Pattern(kFileSize);
  const OpenFile file(content);
  const int fd = file.fd();
  ASSERT_GE(fd, 0);
  auto server = StartServer([&](ResponseWriter& w, Request& r) {
    // Each client asks from its own offset.
    const int64_t from = std::stoll(r.path.substr(1));
    w.Header().Set("Content-Length", std::to_string(kFileSize - from));
    (void)w.SendFile(fd, from, static_cast<int64_t>(kFileSize) - from);
  });
  constexpr int kClients = 12;
  // The vector has its full size before the threads start, and each thread writes just its own
  // element, so no lock is needed.
  std::vector<std::string> bodies(kClients);
  testsupport::RunTogether(kClients, [&](int i) {
    // Every other client reads with pauses, so sends wait on slow and fast
    // sockets side by side.
    RawClient client(server->Port(), i % 2 ? 64 * 1024 : 0);
    // The offsets are 1000 apart, and 1000 % 26 is 12, so the twelve bodies start at twelve
    // different letters of the pattern. Bytes that went to the wrong client would not match.
    client.Send("GET /" + std::to_string(i * 1000) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (i % 2) {
      for (int pause = 0; pause < 20; ++pause) {
        client.ReadSome();
        std::this_thread::sleep_for(milliseconds(5));
      }
    }
    client.ReadToEnd();
    const std::string answer = client.ReadUntil("");
    // If no blank line came, find returns npos and adding 4 wraps round to 3. The min keeps substr
    // from throwing when the answer is shorter than that, and the comparison below then reports
    // the client.
    bodies[i] = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
  });
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(bodies[i] == content.substr(static_cast<size_t>(i) * 1000)) << "client " << i << " got "
                                                                            << bodies[i].size() << " bytes";
  }
}

TEST(HttpServer, SendsACompleteHeadWithoutWaitingForTheBody) {
  const struct {
    std::string name;
    std::function<void(ResponseWriter&)> start;
    std::string status_line;
    std::string first_body_bytes;
  } cases[] = {
      {"length and type given",
       [](ResponseWriter& w) {
         w.Header().Set("Content-Length", "100");
         w.Header().Set("Content-Type", "video/mp2t");
         WriteString(w, "0123456789");
       },
       "HTTP/1.1 200 OK\r\n", "0123456789"},
      {"no body yet",
       [](ResponseWriter& w) {
         w.Header().Set("Content-Length", "100");
         w.Header().Set("Content-Type", "video/mp2t");
         w.WriteHeader(206);
       },
       "HTTP/1.1 206 Partial Content\r\n", ""},
      {"type sniffed from enough bytes",
       [](ResponseWriter& w) {
         w.Header().Set("Content-Length", "100000");
         WriteString(w, Pattern(600));
       },
       "HTTP/1.1 200 OK\r\n", Pattern(600)},
      {"status without body", [](ResponseWriter& w) { w.WriteHeader(204); }, "HTTP/1.1 204 No Content\r\n", ""},
  };
  for (const auto& c : cases) {
    Gate gate;
    // After its first step the handler stops at the gate, so whatever the client receives was sent
    // while the answer was still open.
    auto server = StartServer([&](ResponseWriter& w, Request&) {
      c.start(w);
      gate.Wait();
    });
    RawClient client(server->Port());
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // With no body bytes expected, this waits for the blank line alone. Otherwise it waits until
    // those bytes have followed the head.
    const std::string received = client.ReadUntil("\r\n\r\n" + c.first_body_bytes);
    EXPECT_EQ(received.substr(0, c.status_line.size()), c.status_line) << c.name;
    EXPECT_NE(received.find("\r\n\r\n" + c.first_body_bytes), std::string::npos) << c.name;
    // The checks above do not end the test when they fail, so this line is reached and the handler
    // is let go before the server, which waits for it, is destroyed.
    gate.Open();
  }
}

// The server answers all of these by itself. GET needs a target that starts with a slash and has
// valid escapes, which "%zz" is not, while "*" is accepted with OPTIONS and refused with GET.
TEST(HttpServer, AnswersMalformedTargetsWithoutTheHandler) {
  const struct {
    std::string request_line;
    std::string status_line;
  } cases[] = {
      {"GET @other.host/a.mp4 HTTP/1.1", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET http://other.host/a.mp4 HTTP/1.1", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET a.mp4 HTTP/1.1", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET * HTTP/1.1", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /a%zz.mp4 HTTP/1.1", "HTTP/1.1 400 Bad Request\r\n"},
      {"OPTIONS * HTTP/1.1", "HTTP/1.1 200 OK\r\n"},
  };
  std::atomic<int> calls{0};
  auto server = StartServer([&](ResponseWriter&, Request&) { ++calls; });
  for (const auto& c : cases) {
    RawClient client(server->Port());
    client.Send(c.request_line + "\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.ReadUntil("\r\n").substr(0, c.status_line.size()), c.status_line) << c.request_line;
  }
  EXPECT_EQ(calls, 0);
}

// Both codes lack a standard reason phrase, so the status line spells out "status code 598" in its
// place.
TEST(HttpServer, StatusLineOfUnknownCodes) {
  auto server = StartServer([](ResponseWriter& w, Request& r) { w.WriteHeader(r.path == "/598" ? 598 : 497); });
  for (const std::string code : {"598", "497"}) {
    RawClient client(server->Port());
    client.Send("GET /" + code + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string status_line = "HTTP/1.1 " + code + " status code " + code + "\r\n";
    EXPECT_EQ(client.ReadUntil("\r\n").substr(0, status_line.size()), status_line);
  }
}

// A connection on which nothing was sent is closed without a word, while one that left a head
// unfinished is told 408 first. The third row shows that the limit also holds for a later head on
// a connection that has already been served.
TEST(HttpServer, ClosesAConnectionWhoseRequestHeadIsLate) {
  ServerOptions options;
  options.head_timeout = milliseconds(300);
  auto server = StartServer([](ResponseWriter& w, Request&) { WriteString(w, "ok"); }, options);
  const struct {
    std::string name;
    std::string first_request;  // answered before the late head, if any
    std::string late_head;
    bool answered_408;
  } cases[] = {
      {"nothing sent", "", "", false},
      {"half a head", "", "GET / HTTP/1.1\r\nHo", true},
      {"half of a second head", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.1\r\nHo", true},
  };
  for (const auto& c : cases) {
    RawClient client(server->Port());
    if (!c.first_request.empty()) {
      client.Send(c.first_request);
      ASSERT_NE(client.ReadUntil("ok").find("ok"), std::string::npos) << c.name;
    }
    if (!c.late_head.empty()) client.Send(c.late_head);
    EXPECT_TRUE(client.ReadToEnd()) << c.name;
    // After the end has been reached, ReadUntil("") returns everything received, including the
    // first answer in the third row. The 408 is therefore searched for and not expected at the
    // start.
    EXPECT_EQ(client.ReadUntil("").find("HTTP/1.1 408 Request Timeout\r\n") != std::string::npos, c.answered_408)
        << c.name;
  }
}

TEST(HttpServer, ClosesIdleKeepAliveConnectionsButNotBusyOnes) {
  ServerOptions options;
  options.idle_timeout = milliseconds(500);
  Gate gate;
  std::atomic<bool> waiting{false};
  auto server = StartServer(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/wait") {
          waiting = true;
          gate.Wait();
        }
        WriteString(w, "done" + r.path + ";");
      },
      options);
  RawClient busy(server->Port());
  busy.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
  RawClient idle(server->Port());
  idle.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.ReadUntil("done/quick;").find("done/quick;"), std::string::npos);
  // This returns once the server has closed the idle connection, 500 ms or more after its answer.
  // The handler of /wait began earlier, so by now it has been running for longer than the
  // time-out.
  EXPECT_TRUE(idle.ReadToEnd());
  // The answer in progress has outlasted the idle time-out; its connection
  // stays and carries the next request.
  gate.Open();
  EXPECT_NE(busy.ReadUntil("done/wait;").find("done/wait;"), std::string::npos);
  busy.Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(busy.ReadUntil("done/again;").find("done/again;"), std::string::npos);
}

// The request line and the other header text add 36 bytes, so the two heads are 61476 and 66596
// bytes long. The limit has to lie between them.
TEST(HttpServer, AnswersAnOversizedHeadWith431) {
  auto server = StartServer([](ResponseWriter& w, Request&) { WriteString(w, "ok"); });
  const struct {
    size_t header_bytes;
    std::string status_line;
  } cases[] = {
      {60 * 1024, "HTTP/1.1 200 OK\r\n"},
      {65 * 1024, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(server->Port());
    client.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(c.header_bytes, 'a') + "\r\n\r\n");
    EXPECT_EQ(client.ReadUntil("\r\n").substr(0, c.status_line.size()), c.status_line) << c.header_bytes;
  }
}

TEST(HttpServer, CapsConnectionsAndKeepsRoomForLocalPeers) {
  ServerOptions options;
  // Two places are open to any peer, and the other two are out of reach for remote ones. Local
  // peers can therefore still connect when the LAN has used up its share.
  options.max_connections = 4;
  options.max_remote_connections = 2;
  // Clients from 127.0.0.2 stand for hosts on the LAN.
  options.is_local_peer = [](const std::string& peer) { return peer.rfind("127.0.0.1:", 0) == 0; };
  std::atomic<int> calls{0};
  auto server = StartServer(
      [&](ResponseWriter& w, Request&) {
        ++calls;
        WriteString(w, "ok");
      },
      options);
  // A client from `source` that has asked once and read its status line.
  const auto ask = [&](const char* source) {
    auto client = std::make_unique<RawClient>(server->Port(), 0, source);
    client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    client->ReadUntil("\r\n");
    return client;
  };
  // The first 12 characters are the protocol and the code, as in "HTTP/1.1 200". ask has already
  // read the status line, and ReadUntil finds it again in what the client keeps.
  const auto status = [](RawClient& client) { return client.ReadUntil("\r\n").substr(0, 12); };
  const std::string kServed = "HTTP/1.1 200", kRefused = "HTTP/1.1 503";

  auto lan1 = ask("127.0.0.2");
  auto lan2 = ask("127.0.0.2");
  EXPECT_EQ(status(*lan1), kServed);
  EXPECT_EQ(status(*lan2), kServed);
  RawClient lan3(server->Port(), 0, "127.0.0.2");  // refused before it asks
  EXPECT_EQ(status(lan3), kRefused);
  EXPECT_TRUE(lan3.ReadToEnd());
  auto local1 = ask("127.0.0.1");
  auto local2 = ask("127.0.0.1");
  EXPECT_EQ(status(*local1), kServed);
  EXPECT_EQ(status(*local2), kServed);
  // The temporary client lives to the end of the whole expression, so its connection is still open
  // while the status is read.
  EXPECT_EQ(status(*ask("127.0.0.1")), kRefused);  // all four places taken
  // The two refused connections must not reach the handler, which leaves the four that were
  // served.
  EXPECT_EQ(calls, 4);

  lan1.reset();  // its place comes free once the server sees it gone
  // Each try opens a new connection and drops it again. Success needs both limits to have room:
  // three places taken in all, one of them by a remote peer.
  EXPECT_TRUE(WaitUntil([&] { return status(*ask("127.0.0.2")) == kServed; }));
}

TEST(HttpServer, ServesManyKeepAliveConnectionsWithFewThreads) {
  ServerOptions options;
  options.max_serving_threads = 2;
  auto server = StartServer([](ResponseWriter& w, Request& r) { WriteString(w, "done" + r.path + ";"); }, options);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<RawClient>(server->Port()));
  // Every connection stays open between its requests, far more of them than
  // there are threads to serve them.
  for (int round = 0; round < 2; ++round) {
    // All 40 requests are sent before the first answer is read, so many wait for the two threads
    // at once. The second round reuses the same clients, so each connection must have survived the
    // first.
    for (size_t i = 0; i < clients.size(); ++i) {
      const std::string path = "/" + std::to_string(round) + "-" + std::to_string(i);
      clients[i]->Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      const std::string done = "done/" + std::to_string(round) + "-" + std::to_string(i) + ";";
      EXPECT_NE(clients[i]->ReadUntil(done).find(done), std::string::npos) << done;
    }
  }
}

// Few threads serve at once, about one per processor. Handlers that block
// without saying so (here on a gate) must still not keep the requests that
// arrive meanwhile waiting.
TEST(HttpServer, HandlersThatBlockDoNotHoldBackOtherRequests) {
  Gate gate;
  std::atomic<int> blocked{0};
  auto server = StartServer([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      ++blocked;
      gate.Wait();
    }
    WriteString(w, "done" + r.path + ";");
  });
  // This is more than one handler per processor: 11 on a machine with 8. hardware_concurrency may
  // return 0 when it does not know, and then three handlers still block.
  const int handlers = static_cast<int>(std::thread::hardware_concurrency()) + 3;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < handlers; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->Port()));
    clients.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // The count reaches this number only if all the handlers are inside the gate at the same time,
  // so the server must already have gone past its usual number of threads.
  ASSERT_TRUE(WaitUntil([&] { return blocked == handlers; }));
  RawClient fast(server->Port());
  fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(fast.ReadUntil("done/fast;").find("done/fast;"), std::string::npos);
  gate.Open();
  for (auto& client : clients) EXPECT_NE(client->ReadUntil("done/block;").find("done/block;"), std::string::npos);
}

TEST(HttpServer, RemotePeersNeverHoldEveryServingThread) {
  ServerOptions options;
  options.max_serving_threads = 2;  // one for peers that are not local
  options.is_local_peer = [](const std::string& peer) { return peer.rfind("127.0.0.1:", 0) == 0; };
  Gate gate;
  std::atomic<int> blocked{0};
  auto server = StartServer(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          ++blocked;
          gate.Wait();
        }
        WriteString(w, "done" + r.path + ";");
      },
      options);
  RawClient lan1(server->Port(), 0, "127.0.0.2");
  lan1.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  // The first LAN request now holds the one thread that remote peers may use, so the next has to
  // wait.
  ASSERT_TRUE(WaitUntil([&] { return blocked == 1; }));
  RawClient lan2(server->Port(), 0, "127.0.0.2");
  lan2.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  // The second LAN request waits for the LAN's thread; a local one is served.
  RawClient local(server->Port(), 0, "127.0.0.1");
  local.Send("GET /local HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(local.ReadUntil("done/local;").find("done/local;"), std::string::npos);
  // The local answer has come through and the second LAN request has still not entered the
  // handler.
  EXPECT_EQ(blocked, 1);
  gate.Open();
  // Finishing the first request frees the LAN's thread for the second, which passes the gate at
  // once because it stays open.
  EXPECT_NE(lan1.ReadUntil("done/block;").find("done/block;"), std::string::npos);
  EXPECT_NE(lan2.ReadUntil("done/block;").find("done/block;"), std::string::npos);
  EXPECT_EQ(blocked, 2);
}

TEST(HttpServer, TellsLoopbackPeers) {
  const struct {
    std::string peer;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:80", true},       {"127.9.8.7:1", true},      {"[::1]:8876", true},
      {"[::ffff:127.0.0.1]:1", true}, {"192.168.1.5:80", false}, {"[::ffff:10.0.0.1]:1", false},
      {"[fe80::1]:1", false},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddress(c.peer), c.loopback) << c.peer;
}

TEST(HttpServer, StopClosesIdleAndBusyConnectionsPromptly) {
  constexpr int64_t kFileSize = 8 << 20;
  const OpenFile file(Pattern(kFileSize));
  const int fd = file.fd();
  ASSERT_GE(fd, 0);
  Gate gate;
  std::atomic<int> writes{0};
  std::atomic<bool> writer_done{false};
  std::atomic<bool> file_sender_started{false};
  std::atomic<bool> file_sender_done{false};
  std::atomic<bool> waiter_started{false};
  std::atomic<bool> waiter_done{false};
  auto server = StartServer([&](ResponseWriter& w, Request& r) {
    if (r.path == "/idle") {
      WriteString(w, "ok");
    } else if (r.path == "/write") {
      // Writes to a client that never reads until the connection goes.
      const std::string chunk = Pattern(64 * 1024);
      while (!w.Write(chunk.data(), static_cast<int64_t>(chunk.size())).err) ++writes;
      writer_done = true;
    } else if (r.path == "/file") {
      // A file larger than the sockets hold, to a client that never reads.
      file_sender_started = true;
      (void)w.SendFile(fd, 0, kFileSize);
      file_sender_done = true;
    } else {
      waiter_started = true;
      gate.Wait();
      waiter_done = true;
    }
  });
  RawClient idle(server->Port());
  idle.Send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.ReadUntil("ok").find("ok"), std::string::npos);
  RawClient slow(server->Port(), 4096);
  slow.Send("GET /write HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient slow_file(server->Port(), 4096);
  slow_file.Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient waiting(server->Port());
  waiting.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  // Each kind of busy connection must be in its handler before the stop. More than four writes
  // means that at least five chunks of 64 KiB were accepted from the writing handler.
  ASSERT_TRUE(WaitUntil([&] { return writes > 4 && waiter_started && file_sender_started; }));

  const auto start = std::chrono::steady_clock::now();
  // One handler is still held by the gate, so Stop must return without waiting for it; otherwise
  // the test would hang here. The later check that the waiter is not done confirms that it was
  // still running.
  server->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(idle.ReadToEnd());
  EXPECT_TRUE(waiting.ReadToEnd());
  // The two senders come free because their connections are gone, which makes their sends fail.
  // They may need a moment after Stop returns, so the flags are polled.
  EXPECT_TRUE(WaitUntil([&] { return writer_done && file_sender_done; }));
  EXPECT_FALSE(waiter_done);
  EXPECT_NE(HttpFetch({.url = Url(*server, "/idle")}).error, "");
  // The gate has to open before the server is destroyed, since the destructor waits for the
  // handler that is blocked on it.
  gate.Open();
  server.reset();  // waits for the released handler
  EXPECT_TRUE(waiter_done);
}

TEST(HttpServer, StartReportsAPortInUse) {
  auto first = StartServer([](ResponseWriter&, Request&) {});
  // The first server is alive and listening until the end of the test, so its port is taken and
  // this start must fail with the system's text for it.
  HttpServer second("127.0.0.1:" + std::to_string(first->Port()), [](ResponseWriter&, Request&) {});
  const Error err = second.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("in use"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace platform
