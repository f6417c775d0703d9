// A small HTTP/1.1 client for tests, over libcurl.
//
//   auto res = testsupport::HttpFetch({.url = "http://127.0.0.1:8080/a"});
//   EXPECT_EQ(res.status, 200);
//   EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
//
// An HttpFetcher keeps its connection between calls (keep-alive), so two
// fetches through one fetcher share one connection when the server allows
// it; HttpFetch uses a fresh connection each time. No proxy from the
// environment is used, redirects are not followed and every exchange is
// limited to `timeout`, so a broken server fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/headers.h"

namespace testsupport {

struct FetchRequest {
  std::string method = "GET";  // "HEAD" asks for headers only
  std::string url;
  // Sent as given, in order. An empty value removes a header libcurl would
  // add by itself (e.g. {"Expect", ""} turns off "Expect: 100-continue").
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};  // sent with Content-Length, or chunked below
  bool chunked = false;             // send the body with "Transfer-Encoding: chunked"
  std::chrono::milliseconds timeout{30000};
};

struct FetchResponse {
  std::string error;  // libcurl's message when the exchange failed, else ""
  int status = 0;     // of the final answer (a "100 Continue" is skipped)
  platform::Headers headers;  // every header line, repeated ones in order
  std::string body;
  int local_port = 0;  // the client side of the connection used
};

class HttpFetcher {
 public:
  HttpFetcher();
  ~HttpFetcher();
  HttpFetcher(const HttpFetcher&) = delete;
  HttpFetcher& operator=(const HttpFetcher&) = delete;

  FetchResponse Fetch(const FetchRequest& request);

 private:
  void* curl_;
};

FetchResponse HttpFetch(const FetchRequest& request);

}  // namespace testsupport
