/*
 * Runs the proxy between a real HTTP client and a test origin and checks the paths where it relays
 * or refuses a request rather than caching it. Each test looks from up to three sides: the answer
 * the client gets, the requests the origin recorded, and the proxy's log. Log lines may come after
 * the answer, so tests that expect one wait for it.
 */
#include <gtest/gtest.h>

#include <set>

#include "../support/http_fetch.h"
#include "../support/origin.h"
#include "../support/proxy.h"
#include "../support/testutil.h"

namespace {

using testsupport::FetchRequest;
using testsupport::HttpFetch;
using testsupport::Origin;
using testsupport::ProxyUnderTest;

class IntegrationPassThrough : public ::testing::Test {
 protected:
  // Members are built in declaration order: the directory must exist before the origin gets its
  // path, and the origin must have its URL before the proxy starts. They are destroyed in reverse,
  // so the proxy ends first.
  IntegrationPassThrough() : origin_(files_.path()), proxy_(origin_.Url()) {}

  testsupport::TempDir files_;
  Origin origin_;
  ProxyUnderTest proxy_;
};

TEST_F(IntegrationPassThrough, OptionsIsAnsweredLocally) {
  // A media file, a path without extension, and one that merely begins like the service's own
  // /veskapi/ paths.
  for (const char* path : {"/v/a.mp4", "/a/noext", "/veskapi-not/x.json"}) {
    auto res = HttpFetch({.method = "OPTIONS", .url = proxy_.Url() + path});
    EXPECT_EQ(res.status, 200) << path;
    for (const char* h : {"Access-Control-Allow-Headers", "Access-Control-Allow-Origin", "Access-Control-Allow-Methods"}) {
      EXPECT_EQ(res.headers.Get(h), "*") << h;
    }
    EXPECT_EQ(res.body, "");
  }
  // An empty record shows that the answers did not come from the origin.
  EXPECT_TRUE(origin_.Requests().empty());
}

TEST_F(IntegrationPassThrough, ForwardsUnchangedWithOnlyTheListedHeaders) {
  for (const char* name : {"a/b.map", "a/b.xml", "a/b.json", "a/noext"}) {
    // Each file's content names the file, so a body also proves which one was served.
    testsupport::WriteFile(files_ / name, std::string("content of ") + name);
  }
  // Besides the client's listed headers: the host and the service's own mark.
  const std::set<std::string> allowed = {"user-agent", "range", "content-type", "content-length", "cookie", "token",
                                         "host", "vesk-self"};
  // The first target carries a query and an escaped space, which must reach the origin undecoded.
  // The POST goes to an echo target, so its body is checked in both directions.
  const struct {
    const char* method;
    const char* target;
    std::optional<std::string> body;
    int status;
  } cases[] = {
      {"GET", "/a/b.map?x=1&y=%20", std::nullopt, 200},
      {"GET", "/a/b.xml", std::nullopt, 200},
      {"GET", "/a/b.json", std::nullopt, 200},
      {"GET", "/a/noext", std::nullopt, 200},
      {"POST", "/__fault/echo/b.mp4", std::string(5000, 'p'), 200},
  };
  for (const auto& c : cases) {
    // Drops the previous case's requests; otherwise the count of exactly one below would fail from
    // the second case on.
    origin_.Reset();
    auto res = HttpFetch({.method = c.method,
                          .url = proxy_.Url() + c.target,
                          .headers = {{"User-Agent", "ua/1"}, {"Cookie", "k=v"}, {"X-Other", "no"},
                                      {"Accept-Language", "de"}, {"token", "t1"}},
                          .body = c.body});
    ASSERT_EQ(res.status, c.status) << c.target << " " << res.error;
    EXPECT_EQ(res.headers.Get("Vesk-Proxy"), "proxy");
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
    const auto requests = origin_.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.target;
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].target, c.target);
    for (const auto& [name, values] : requests[0].headers) {
      std::string lower = name;
      // The allowed names are lower case, while header names may arrive in any case. The cast is
      // needed because tolower is undefined for negative char values.
      for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(allowed.count(lower)) << "forwarded header " << name << " for " << c.target;
    }
    EXPECT_EQ(requests[0].Header("User-Agent"), "ua/1");
    EXPECT_EQ(requests[0].Header("token"), "t1");
    if (c.body) {
      EXPECT_EQ(requests[0].body_length, int64_t(c.body->size()));
      EXPECT_EQ(res.body, *c.body);
    } else {
      const std::string target = c.target;
      // For "/a/b.map?x=1&y=%20" the '?' is at 8, so 7 characters from index 1 give "a/b.map".
      // Without a query, npos - 1 is clamped to the end of the string.
      EXPECT_EQ(res.body, "content of " + target.substr(1, target.find('?') - 1));
    }
  }
}

TEST_F(IntegrationPassThrough, OnlyFiveUpstreamHeadersAndTheFirstCookie) {
  auto res = HttpFetch({.url = proxy_.Url() + "/__fault/cookies/x"});
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.headers.Values("Set-Cookie").size(), 1u);
  // Names the answer may carry, not ones it must. Unlike the request check above, this compares
  // case exactly.
  const std::set<std::string> allowed = {"Content-Range", "Content-Type", "Content-Length", "Set-Cookie",
                                         "Cache-Control", "Vesk-Proxy", "Access-Control-Allow-Headers",
                                         "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                         "Date", "Connection", "Keep-Alive", "Transfer-Encoding"};
  for (const auto& [name, value] : res.headers.All()) EXPECT_TRUE(allowed.count(name)) << name;
  // The cookie values never reach the log.
  const std::string cookie = res.headers.Get("Set-Cookie");
  // The name=value pair before any attributes. Without the header it would be empty, which find
  // locates at 0, so the check fails instead of passing on nothing.
  const std::string value = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(proxy_.LogText().find(value), std::string::npos);
}

TEST_F(IntegrationPassThrough, UpstreamErrorIsForwardedAndReported) {
  auto res = HttpFetch({.url = proxy_.Url() + "/__fault/status/404/x"});
  EXPECT_EQ(res.status, 404);
  EXPECT_FALSE(res.body.empty());
  EXPECT_TRUE(proxy_.WaitForLog("\"eventId\":\"resdown\",\"url\":\"" + origin_.Url() + "/__fault/status/404/x\",\"statusCode\":404,\"reason\":\"404 Not Found\""));
}

TEST_F(IntegrationPassThrough, WebsocketUpgradeIsRefused) {
  auto res = HttpFetch({.url = proxy_.Url() + "/ws/socket", .headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}});
  EXPECT_EQ(res.status, 598);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_TRUE(origin_.Requests().empty());
  // The client sees 598 but the log records 698, with the bare path as the url because no upstream
  // address was involved.
  EXPECT_TRUE(proxy_.WaitForLog("\"url\":\"/ws/socket\",\"statusCode\":698,\"reason\":\"websocket not support\""));
}

TEST_F(IntegrationPassThrough, SecretsAreMaskedInTheLog) {
  auto res = HttpFetch({.url = proxy_.Url() + "/a/secret-check",
                        .headers = {{"Cookie", "session=cookie-secret-1"},
                                    {"token", "token-secret-2"},
                                    {"Authorization", "Bearer auth-secret-3"}}});
  // Searching before the exchange is logged would find no secret simply because nothing was
  // written yet.
  EXPECT_TRUE(proxy_.WaitForLog("browser<---:"));
  const std::string log = proxy_.LogText();
  for (const char* secret : {"cookie-secret-1", "token-secret-2", "auth-secret-3"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(IntegrationPassThrough, ExitIsPromptWithAClientConnected) {
  // Declared outside the fetch expression so that the client object is still alive when the proxy
  // is told to exit.
  testsupport::HttpFetcher idle;
  ASSERT_EQ(idle.Fetch({.url = proxy_.Url() + "/a/noext-missing"}).status, 404);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(proxy_.Exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(IntegrationPassThroughDown, UnreachableTargetAnswers598) {
  // Needs no fixture: the target is a free local port with no origin started on it.
  ProxyUnderTest proxy("http://127.0.0.1:" + std::to_string(testsupport::FreePort()));
  auto res = HttpFetch({.url = proxy.Url() + "/a/noext"});
  EXPECT_EQ(res.status, 598);
  EXPECT_EQ(res.body, "");
  EXPECT_TRUE(proxy.WaitForLog("\"statusCode\":699,"));
}

}  // namespace
