/*
 * Checks how the router picks a handler, redirects paths that are not in canonical form and
 * answers when nothing matches. Requests are built by hand and served into a writer that keeps
 * status, headers and body in memory, so no socket is involved. Each handler of the test router
 * writes its own pattern, and the body therefore tells which one ran.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/http_server.h"

namespace platform {
namespace {

// Records what a handler answered.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  // The first status wins, so the 200 that Write() implies does not replace one set earlier.
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  Result<int64_t> Write(const char* data, int64_t len) override {
    WriteHeader(200);
    body.append(data, static_cast<size_t>(len));
    return {len, {}};
  }
  // Reports the whole length as sent but records neither status nor body.
  Result<int64_t> SendFile(platform::NativeFile, int64_t, int64_t len) override { return {len, {}}; }

  Headers headers;
  int status = 0;
  std::string body;
};

Router TestRouter() {
  Router router;
  // The handler captures the pattern by value, since it outlives the loop variable.
  for (const std::string pattern : {"/", "/veskapi/", "/veskapi/status", "/veskapi/deep/", "/exact"}) {
    router.Handle(pattern, [pattern](ResponseWriter& w, Request&) {
      (void)w.Write(pattern.data(), static_cast<int64_t>(pattern.size()));  // the test checks what arrived
    });
  }
  return router;
}

RecordingWriter Serve(const Router& router, const std::string& method, const std::string& path,
                      const std::string& query = "") {
  Request r;
  r.method = method;
  r.path = path;
  r.raw_query = query;
  // The path goes in unescaped, as the redirect cases pass decoded paths such as "/a b//c".
  r.uri = path + (query.empty() ? "" : "?" + query);
  RecordingWriter w;
  router.Serve(w, r);
  return w;
}

TEST(Router, PicksTheLongestMatchingPattern) {
  // A pattern ending in "/" covers everything below it, others match exactly. "/veskapi/status/"
  // thus misses "/veskapi/status" and falls to "/veskapi/", while "/exact/x" falls to "/".
  const struct {
    std::string path;
    std::string pattern;
  } cases[] = {
      {"/", "/"},
      {"/a/b.mp4", "/"},
      {"/veskapi/status", "/veskapi/status"},
      {"/veskapi/status/", "/veskapi/"},
      {"/veskapi/statusx", "/veskapi/"},
      {"/veskapi/", "/veskapi/"},
      {"/veskapi/other/x", "/veskapi/"},
      {"/veskapi/deep/x/y", "/veskapi/deep/"},
      {"/exact", "/exact"},
      {"/exact/x", "/"},
      {"/exactly", "/"},
  };
  const Router router = TestRouter();
  for (const auto& c : cases) {
    const RecordingWriter w = Serve(router, "GET", c.path);
    EXPECT_EQ(w.status, 200) << c.path;
    EXPECT_EQ(w.body, c.pattern) << c.path;
  }
}

TEST(Router, RedirectsNonCanonicalPaths) {
  // Two rules meet here: the path is cleaned with its final slash kept, and a slash is added where
  // just the subtree pattern exists. "/veskapi/../veskapi" needs both and gets there in one
  // redirect. A "?" inside the path is escaped to "%3F", or it would start a query.
  const struct {
    std::string path;
    std::string query;
    std::string location;
  } cases[] = {
      {"/veskapi", "", "/veskapi/"},
      {"/veskapi", "a=1&b=2", "/veskapi/?a=1&b=2"},
      {"/veskapi/deep", "", "/veskapi/deep/"},
      {"//a.mp4", "", "/a.mp4"},
      {"/a//b.ts", "q=1", "/a/b.ts?q=1"},
      {"/a/./b", "", "/a/b"},
      {"/a/../b", "", "/b"},
      {"/../../x", "", "/x"},
      {"/a/..", "", "/"},
      {"/a/b/./", "", "/a/b/"},
      {"/a//", "", "/a/"},
      {"/veskapi/../veskapi", "", "/veskapi/"},
      {"/a b//c", "", "/a%20b/c"},
      {"/a?b//c", "", "/a%3Fb/c"},
      {"", "", "/"},
  };
  const Router router = TestRouter();
  for (const auto& c : cases) {
    const RecordingWriter w = Serve(router, "GET", c.path, c.query);
    EXPECT_EQ(w.status, 301) << c.path;
    EXPECT_EQ(w.headers.Get("Location"), c.location) << c.path;
    EXPECT_NE(w.body.find("Moved Permanently"), std::string::npos) << c.path;
  }
}

// The status and Location are those a GET would get; the body alone is left out.
TEST(Router, RedirectOfHeadHasNoBody) {
  const RecordingWriter w = Serve(TestRouter(), "HEAD", "/a//b");
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.headers.Get("Location"), "/a/b");
  EXPECT_EQ(w.body, "");
}

TEST(Router, AnswersNotFoundWithoutACatchAllPattern) {
  Router router;
  // No "/" pattern is registered, so a path other than "/only" has nothing to fall back on.
  router.Handle("/only", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  EXPECT_EQ(Serve(router, "GET", "/only").status, 204);
  const RecordingWriter w = Serve(router, "GET", "/other");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

}  // namespace
}  // namespace platform
