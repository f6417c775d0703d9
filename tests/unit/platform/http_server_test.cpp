#include "platform/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "../../support/http_fetch.h"
#include "platform/http_sniff.h"
#include "../../support/testutil.h"

namespace platform {
namespace {

using testsupport::FetchRequest;
using testsupport::HttpFetch;
using testsupport::HttpFetcher;
using testsupport::WaitUntil;

std::unique_ptr<HttpServer> StartServer(Handler handler) {
  auto server = std::make_unique<HttpServer>("127.0.0.1:0", std::move(handler));
  const Error err = server->Start();
  EXPECT_FALSE(err) << err.Text();
  return server;
}

std::string Url(const HttpServer& server, const std::string& target) {
  return "http://127.0.0.1:" + std::to_string(server.Port()) + target;
}

void WriteString(ResponseWriter& w, const std::string& s) { w.Write(s.data(), static_cast<int64_t>(s.size())); }

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A plain TCP client for what libcurl will not send or cannot show.
class RawClient {
 public:
  explicit RawClient(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval tv{10, 0};  // a broken server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawClient() { Close(); }

  void Send(const std::string& data) { EXPECT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size())); }

  // Reads until `marker` has arrived, the peer closed or the time-out hit;
  // returns everything received so far.
  std::string ReadUntil(const std::string& marker) {
    while (received_.find(marker) == std::string::npos && ReadSome()) {
    }
    return received_;
  }

  // Reads until the peer closes; false on time-out.
  bool ReadToEnd() {
    while (ReadSome()) {
    }
    return eof_;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool ReadSome() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) eof_ = true;
    if (n <= 0) return false;
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string received_;
  bool eof_ = false;
};

TEST(HttpServer, PassesTheRequestAndCanonicalResponseHeaders) {
  Request seen;
  auto server = StartServer([&](ResponseWriter& w, Request& r) {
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
  const auto* cookies = res.headers.Values("Set-Cookie");
  ASSERT_NE(cookies, nullptr);
  EXPECT_EQ(*cookies, (std::vector<std::string>{"a=1", "b=2"}));

  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.uri, "/a%20b/c%2Fd.ts?x=1&y=%20");
  EXPECT_EQ(seen.path, "/a b/c/d.ts");
  EXPECT_EQ(seen.raw_query, "x=1&y=%20");
  EXPECT_EQ(seen.headers.Get("X-Test"), "v");
  EXPECT_EQ(seen.remote_addr, "127.0.0.1:" + std::to_string(res.local_port));
}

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
    EXPECT_EQ(res.headers.Get("Content-Length"), c.content_length) << c.name;
    EXPECT_EQ(res.headers.Get("Transfer-Encoding"), c.chunked ? "chunked" : "") << c.name;
  }
}

TEST(HttpServer, ClosesTheConnectionWhenTheBodyFallsShortOfItsLength) {
  auto server = StartServer([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "10");
    WriteString(w, "short");
  });
  RawClient client(server->Port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(client.ReadToEnd());
}

TEST(HttpServer, RefusesToWriteBeyondTheDeclaredLength) {
  Error second;
  auto server = StartServer([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "4");
    w.Write("abcd", 4);
    second = w.Write("e", 1).err;
  });
  const auto res = HttpFetch({.url = Url(*server, "/")});
  EXPECT_EQ(res.body, "abcd");
  EXPECT_TRUE(second);
}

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
  EXPECT_EQ(big_head.headers.Get("Transfer-Encoding"), "");
  const auto get = fetcher.Fetch({.url = Url(*server, "/small")});
  EXPECT_EQ(get.body, "hello");
  EXPECT_EQ(get.local_port, head.local_port);
}

TEST(HttpServer, KeepAliveReusesTheConnectionAndSkipsUnreadBodies) {
  std::mutex mu;
  std::vector<std::string> peers;
  auto server = StartServer([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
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
  std::lock_guard lock(mu);
  ASSERT_EQ(peers.size(), 4u);
  for (const auto& peer : peers) EXPECT_EQ(peer, peers.front());
}

TEST(HttpServer, AnswersPipelinedRequestsInOrder) {
  auto server = StartServer([](ResponseWriter& w, Request& r) { WriteString(w, "<" + r.path + ">"); });
  RawClient client(server->Port());
  client.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
              "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(client.ReadToEnd());
  const std::string all = client.ReadUntil("");
  const size_t a = all.find("</a>"), b = all.find("</b>"), c = all.find("</c>");
  EXPECT_TRUE(a < b && b < c && c != std::string::npos) << all;
}

TEST(HttpServer, Http10ClientGetsACloseDelimitedBody) {
  const std::string big = Pattern(20000);
  auto server = StartServer([&](ResponseWriter& w, Request&) { WriteString(w, big); });
  RawClient client(server->Port());
  client.Send("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(client.ReadToEnd());
  const std::string all = client.ReadUntil("");
  EXPECT_EQ(all.find("Transfer-Encoding"), std::string::npos);
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), big);
}

TEST(HttpServer, StreamsRequestBodies) {
  const std::string body = Pattern(5 << 20);
  for (const bool chunked : {false, true}) {
    std::string received;
    int64_t largest_read = 0;
    auto server = StartServer([&](ResponseWriter& w, Request& r) {
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto res = r.body->Read(buf.data(), static_cast<int64_t>(buf.size()));
        received.append(buf.data(), static_cast<size_t>(res.value));
        largest_read = std::max(largest_read, res.value);
        if (res.err) {
          EXPECT_EQ(res.err, ErrEOF());
          break;
        }
      }
      WriteString(w, std::to_string(received.size()));
    });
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
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("hello");
  EXPECT_NE(client.ReadUntil("got hello").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
}

TEST(HttpServer, SendFileWritesFileBytes) {
  testsupport::TempDir dir;
  const std::string content = Pattern(300000);
  testsupport::WriteFile(dir / "f", content);
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const bool declared : {true, false}) {
    auto server = StartServer([&](ResponseWriter& w, Request&) {
      if (declared) w.Header().Set("Content-Length", "200010");
      WriteString(w, "0123456789");
      EXPECT_EQ(w.SendFile(fd, 1000, 100000).value, 100000);
      EXPECT_EQ(w.SendFile(fd, 101000, 100000).value, 100000);
    });
    HttpFetcher fetcher;
    const auto res = fetcher.Fetch({.url = Url(*server, "/f")});
    ASSERT_EQ(res.error, "") << declared;
    EXPECT_TRUE(res.body == "0123456789" + content.substr(1000, 200000)) << declared;
    EXPECT_EQ(res.headers.Get("Transfer-Encoding"), declared ? "" : "chunked");
    const auto again = fetcher.Fetch({.url = Url(*server, "/f")});
    EXPECT_EQ(again.local_port, res.local_port) << declared;
  }
  ::close(fd);
}

// Writes 64 KiB chunks for up to 20 s; whether a write failed.
bool WritesUntilTheyFail(ResponseWriter& w) {
  const std::string chunk = Pattern(64 * 1024);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (w.Write(chunk.data(), static_cast<int64_t>(chunk.size())).err) return true;
  }
  return false;
}

TEST(HttpServer, WriteFailsOnceTheClientIsGone) {
  std::atomic<bool> failed{false};
  auto server = StartServer([&](ResponseWriter& w, Request&) {
    failed = WritesUntilTheyFail(w);
  });
  RawClient client(server->Port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  client.ReadUntil("\r\n\r\n");
  client.Close();
  EXPECT_TRUE(WaitUntil([&] { return failed.load(); }));
}

TEST(HttpServer, WriteTimeoutEndsAWriteToAClientThatStopsReading) {
  std::atomic<bool> failed{false};
  auto server = StartServer([&](ResponseWriter& w, Request&) {
    w.SetWriteTimeout(std::chrono::milliseconds(200));
    failed = WritesUntilTheyFail(w);
  });
  RawClient client(server->Port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  client.ReadUntil("\r\n\r\n");
  // The client stays connected but reads nothing more.
  EXPECT_TRUE(WaitUntil([&] { return failed.load(); }, std::chrono::seconds(10)));
}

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

TEST(HttpServer, StatusLineOfUnknownCodes) {
  auto server = StartServer([](ResponseWriter& w, Request& r) { w.WriteHeader(r.path == "/598" ? 598 : 497); });
  for (const std::string code : {"598", "497"}) {
    RawClient client(server->Port());
    client.Send("GET /" + code + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string status_line = "HTTP/1.1 " + code + " status code " + code + "\r\n";
    EXPECT_EQ(client.ReadUntil("\r\n").substr(0, status_line.size()), status_line);
  }
}

TEST(HttpServer, StopClosesIdleAndBusyConnectionsPromptly) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> writes{0};
  std::atomic<bool> writer_done{false};
  std::atomic<bool> waiter_done{false};
  auto server = StartServer([&](ResponseWriter& w, Request& r) {
    if (r.path == "/idle") {
      WriteString(w, "ok");
    } else if (r.path == "/write") {
      // Writes to a client that never reads until the connection goes.
      const std::string chunk = Pattern(64 * 1024);
      while (!w.Write(chunk.data(), static_cast<int64_t>(chunk.size())).err) ++writes;
      writer_done = true;
    } else {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      waiter_done = true;
    }
  });
  RawClient idle(server->Port());
  idle.Send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.ReadUntil("ok").find("ok"), std::string::npos);
  RawClient slow(server->Port(), 4096);
  slow.Send("GET /write HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient waiting(server->Port());
  waiting.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return writes > 4; }));

  const auto start = std::chrono::steady_clock::now();
  server->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(idle.ReadToEnd());
  EXPECT_TRUE(waiting.ReadToEnd());
  EXPECT_TRUE(WaitUntil([&] { return writer_done.load(); }));
  EXPECT_FALSE(waiter_done);
  EXPECT_NE(HttpFetch({.url = Url(*server, "/idle")}).error, "");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  server.reset();  // waits for the released handler
  EXPECT_TRUE(waiter_done);
}

TEST(HttpServer, StartReportsAPortInUse) {
  auto first = StartServer([](ResponseWriter&, Request&) {});
  HttpServer second("127.0.0.1:" + std::to_string(first->Port()), [](ResponseWriter&, Request&) {});
  const Error err = second.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("in use"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace platform
