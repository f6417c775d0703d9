// The cached request path of the real veskProxy in front of the scripted
// origin: misses and hits, ranges, range copies, faults of the origin, clients
// that leave early, concurrent misses and the HLS first-segment preload.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/cache_files.h"
#include "../support/http_fetch.h"
#include "../support/origin.h"
#include "../support/proxy.h"
#include "../support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ExpectPublishedCopiesIntact;
using testsupport::FetchResponse;
using testsupport::FilesBelow;
using testsupport::HttpFetch;
using testsupport::Origin;
using testsupport::OriginRequest;
using testsupport::ProxyUnderTest;
using testsupport::ReadPartlyAndLeave;
using testsupport::SizeOf;
using testsupport::WaitUntil;

// The query text the origin should see on cached-path requests. Its U7 and E9 are the values the
// fixture passes with -u and -e, so the two places must change together.
constexpr const char* kIdentity = "yeid=E9&yuid=U7&yut=terminal";
constexpr const char* kUpstreamAgent = "vesk proxy 2.12.3";
constexpr int64_t kMiB = 1048576;

// Each test gets its own origin, proxy and files directory. Where an answer came from is read from
// its Vesk-Proxy header ("caching" for a miss being stored, "hit" for the disk, "proxy" for a
// forwarded request) and from the requests the origin recorded.
class IntegrationCaching : public ::testing::Test {
 protected:
  IntegrationCaching() : origin_(files_.path()), proxy_(origin_.Url(), {"-u", "U7", "-e", "E9"}) {}

  // The fixed agent "client/1" lets a test tell a forwarded client agent from the proxy's own. An
  // empty range sends no Range header at all.
  FetchResponse Get(const std::string& target, const std::string& range = "") {
    testsupport::FetchRequest request{.url = proxy_.Url() + target, .headers = {{"User-Agent", "client/1"}}};
    if (!range.empty()) request.headers.emplace_back("Range", range);
    return HttpFetch(request);
  }

  // The one directory of cache files for the origin ("<4 hex digits>").
  std::string CacheRoot() const {
    // Takes the first directory found, which is well defined only while the proxy has a single
    // origin. The result is "" until something has been cached.
    for (const auto& entry : fs::directory_iterator(proxy_.CacheDir())) {
      if (entry.is_directory()) return entry.path().string();
    }
    return "";
  }

  // Waits until `relative` (below the cache root) is published with `size` bytes.
  bool WaitForCopy(const std::string& relative, int64_t size,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The root is looked up again on every poll, because its directory may appear only during the
    // wait. Without the empty check the path would start at the file system's root.
    return WaitUntil([&] { return !CacheRoot().empty() && SizeOf(CacheRoot() + "/" + relative) == size; }, timeout);
  }

  // Waits until no ".down" file is left below the cache directory.
  bool WaitForNoDownloads() {
    return WaitUntil([&] { return !testsupport::HasDownloads(proxy_.CacheDir()); });
  }

  // Members are built in this order and destroyed in reverse: the origin needs the directory's
  // path and the proxy needs the origin's URL, so reordering them would break the constructor.
  testsupport::TempDir files_;
  Origin origin_;
  ProxyUnderTest proxy_;
};

// The same target is fetched twice: the first answer must come through the origin, the second from
// disk with the origin left alone.
TEST_F(IntegrationCaching, MissIsCachedThenServedFromDisk) {
  const std::string target = "/gen/5000/v/a.mp4";
  auto miss = Get(target);
  ASSERT_EQ(miss.status, 200) << miss.error;
  EXPECT_EQ(miss.headers.Get("Vesk-Proxy"), "caching");
  EXPECT_EQ(miss.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(miss.headers.Get("Content-Length"), "5000");
  EXPECT_EQ(miss.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_TRUE(miss.body == Origin::GenBytes(0, 5000));
  ASSERT_EQ(origin_.Requests().size(), 1u);
  // The client can have its whole body before the copy is published, so the second request has to
  // wait for the copy or it might miss again.
  ASSERT_TRUE(WaitForCopy("gen/5000/v/a.mp4", 5000));

  // Clears the recorded requests, so the emptiness check below covers the second fetch alone.
  origin_.Reset();
  auto hit = Get(target);
  ASSERT_EQ(hit.status, 200) << hit.error;
  EXPECT_EQ(hit.headers.Get("Vesk-Proxy"), "hit");
  EXPECT_EQ(hit.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(hit.headers.Get("Content-Length"), "5000");
  EXPECT_TRUE(hit.body == miss.body);
  EXPECT_TRUE(origin_.Requests().empty());
  ExpectPublishedCopiesIntact(CacheRoot() + "/gen/5000/v", 5000);
}

// The identity joins the target with "?" or, after an existing query, with "&". A query that
// already carries yuid or yeid goes upstream unchanged, though still with the proxy's agent.
TEST_F(IntegrationCaching, IdentityAndAgentUpstreamOnTheCachedPathOnly) {
  const struct {
    const char* target;
    std::string upstream;
    std::string agent;
  } cases[] = {
      {"/gen/100/i/a.mp4", std::string("/gen/100/i/a.mp4?") + kIdentity, kUpstreamAgent},
      {"/gen/100/i/b.mp4?x=1", std::string("/gen/100/i/b.mp4?x=1&") + kIdentity, kUpstreamAgent},
      {"/gen/100/i/c.mp4?yuid=7", "/gen/100/i/c.mp4?yuid=7", kUpstreamAgent},
      {"/gen/100/i/d.mp4?a=1&yeid=3", "/gen/100/i/d.mp4?a=1&yeid=3", kUpstreamAgent},
      // Pass-through: the URI and the client's agent as received.
      {"/gen/100/i/e.map?x=1", "/gen/100/i/e.map?x=1", "client/1"},
      {"/gen/100/i/noext", "/gen/100/i/noext", "client/1"},
      // A dotted directory makes nothing below it cacheable.
      {"/gen/100/i/v1.0/user/profile", "/gen/100/i/v1.0/user/profile", "client/1"},
      {"/gen/100/i/info.json/user.json", "/gen/100/i/info.json/user.json", "client/1"},
  };
  for (const auto& c : cases) {
    origin_.Reset();
    auto res = Get(c.target);
    ASSERT_EQ(res.status, 200) << c.target << " " << res.error;
    EXPECT_TRUE(res.body == Origin::GenBytes(0, 100)) << c.target;
    const auto requests = origin_.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.target;
    EXPECT_EQ(requests[0].target, c.upstream);
    EXPECT_EQ(requests[0].Header("User-Agent"), c.agent) << c.target;
  }
}

// With the whole copy on disk, every range here is answered without the origin. "bytes=0-" asks
// for everything and gets a plain 200, while "bytes=-5000" on 1000 bytes is cut to 0-999 but stays
// a 206.
TEST_F(IntegrationCaching, RangesOnACompleteCopy) {
  const std::string target = "/gen/1000/r/a.mp4";
  ASSERT_EQ(Get(target).status, 200);
  ASSERT_TRUE(WaitForCopy("gen/1000/r/a.mp4", 1000));
  origin_.Reset();

  const struct {
    const char* range;
    int status;
    int64_t start;
    int64_t length;
    const char* contentRange;  // "" for none
  } cases[] = {
      {"bytes=100-", 206, 100, 900, "bytes 100-999/1000"},
      {"bytes=-100", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=0-", 200, 0, 1000, ""},
      {"bytes=100-199", 206, 100, 100, "bytes 100-199/1000"},
      {"bytes=0-0", 206, 0, 1, "bytes 0-0/1000"},
      {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
  };
  for (const auto& c : cases) {
    auto res = Get(target, c.range);
    ASSERT_EQ(res.status, c.status) << c.range << " " << res.error;
    EXPECT_EQ(res.headers.Get("Vesk-Proxy"), "hit") << c.range;
    EXPECT_EQ(res.headers.Get("Accept-Ranges"), "bytes") << c.range;
    EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(c.length)) << c.range;
    EXPECT_EQ(res.headers.Get("Content-Range"), c.contentRange) << c.range;
    EXPECT_TRUE(res.body == Origin::GenBytes(c.start, c.length)) << c.range;
  }
  EXPECT_TRUE(origin_.Requests().empty());
}

// A range miss leaves a copy of just those bytes, named after its first byte, last byte and the
// resource's total: 2000.4999.5000 holds 4999 - 2000 + 1 = 3000 bytes.
TEST_F(IntegrationCaching, RangeCopyIsWrittenThenServedFromDisk) {
  const std::string target = "/gen/5000/r/b.mp4";
  auto miss = Get(target, "bytes=2000-");
  ASSERT_EQ(miss.status, 206) << miss.error;
  EXPECT_EQ(miss.headers.Get("Vesk-Proxy"), "caching");
  EXPECT_EQ(miss.headers.Get("Content-Range"), "bytes 2000-4999/5000");
  EXPECT_EQ(miss.headers.Get("Content-Length"), "3000");
  EXPECT_TRUE(miss.body == Origin::GenBytes(2000, 3000));
  ASSERT_EQ(origin_.Requests().size(), 1u);
  EXPECT_EQ(origin_.Requests()[0].Header("Range"), "bytes=2000-");
  ASSERT_TRUE(WaitForCopy("gen/5000/r/b.mp4###.2000.4999.5000.ok", 3000));

  origin_.Reset();
  // These ranges all lie inside 2000-4999. Offsets count from the start of the resource, not of
  // the copy, and "bytes=-100" resolves against the total of 5000 to 4900-4999.
  const struct {
    const char* range;
    int64_t start;
    int64_t length;
  } cases[] = {{"bytes=3000-", 3000, 2000}, {"bytes=2500-2599", 2500, 100}, {"bytes=-100", 4900, 100}};
  for (const auto& c : cases) {
    auto res = Get(target, c.range);
    ASSERT_EQ(res.status, 206) << c.range << " " << res.error;
    EXPECT_EQ(res.headers.Get("Vesk-Proxy"), "hit") << c.range;
    EXPECT_EQ(res.headers.Get("Content-Range"), "bytes " + std::to_string(c.start) + "-" +
                                                    std::to_string(c.start + c.length - 1) + "/5000");
    EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(c.length)) << c.range;
    EXPECT_TRUE(res.body == Origin::GenBytes(c.start, c.length)) << c.range;
  }
  EXPECT_TRUE(origin_.Requests().empty());
  ExpectPublishedCopiesIntact(CacheRoot() + "/gen/5000/r", 5000);
}

// The two values fail differently: "items=" is not the bytes unit and gives a parse error, while
// "200-100" parses but runs backwards. Both must end in 416 before the origin is asked.
TEST_F(IntegrationCaching, UnparsableRangeIs416WithoutUpstream) {
  for (const char* range : {"items=0-5", "bytes=200-100"}) {
    auto res = Get("/gen/1000/u/a.mp4", range);
    EXPECT_EQ(res.status, 416) << range;
    EXPECT_EQ(res.body, "") << range;
  }
  EXPECT_TRUE(origin_.Requests().empty());
}

TEST_F(IntegrationCaching, OddRangesOnACompleteCopy) {
  const std::string target = "/gen/1000/o/a.mp4";
  ASSERT_EQ(Get(target).status, 200);
  ASSERT_TRUE(WaitForCopy("gen/1000/o/a.mp4", 1000));

  // Several ranges, or an end no resource reaches: the whole copy.
  for (const char* range : {"bytes=0-1,5-6", "bytes=-5,0-1", "bytes=0-99999999999999999999"}) {
    auto res = Get(target, range);
    ASSERT_EQ(res.status, 200) << range << " " << res.error;
    EXPECT_EQ(res.headers.Get("Vesk-Proxy"), "hit") << range;
    EXPECT_FALSE(res.headers.Has("Content-Range")) << range;
    EXPECT_TRUE(res.body == Origin::GenBytes(0, 1000)) << range;
  }

  // A range the copy cannot serve is forwarded, with nothing of the cached
  // answer's headers.
  for (const char* range : {"bytes=--5", "bytes=--9223372036854775808"}) {
    origin_.Reset();
    // "--5" reads as a suffix of -5, which starts at 1000 + 5 = 1005, past the end. For the 64-bit
    // minimum the subtraction would overflow, so the start saturates at the maximum instead.
    auto forwarded = Get(target, range);
    ASSERT_EQ(forwarded.status, 200) << range << " " << forwarded.error;
    // Compares the full list of values, so a second Vesk-Proxy header left over from the cached
    // answer would show up.
    EXPECT_EQ(forwarded.headers.Values("Vesk-Proxy"), std::vector<std::string>{"proxy"}) << range;
    EXPECT_FALSE(forwarded.headers.Has("Accept-Ranges")) << range;
    EXPECT_EQ(forwarded.headers.Get("Access-Control-Allow-Origin"), "*") << range;
    EXPECT_EQ(forwarded.headers.Get("Access-Control-Allow-Methods"), "*") << range;
    EXPECT_EQ(origin_.Requests().size(), 1u) << range;
  }
}

// A copy belongs to the resource whose name "###." follows directly: a range
// copy of v.mp45 is no copy of v.mp4.
TEST_F(IntegrationCaching, AnotherResourcesCopyIsNeverServed) {
  testsupport::WriteFile(files_ / "p/v.mp4", std::string(1000, 'A'));
  testsupport::WriteFile(files_ / "p/v.mp45", std::string(1000, 'B'));
  // The asked bytes 950-959 below lie inside this copy, and its file name also begins with
  // "v.mp4", so a loose name match would serve B bytes for the A resource.
  ASSERT_EQ(Get("/p/v.mp45", "bytes=900-").status, 206);
  ASSERT_TRUE(WaitForCopy("p/v.mp45###.900.999.1000.ok", 100));

  auto res = Get("/p/v.mp4", "bytes=950-959");
  ASSERT_EQ(res.status, 206) << res.error;
  EXPECT_EQ(res.headers.Get("Vesk-Proxy"), "caching");
  EXPECT_EQ(res.body, std::string(10, 'A'));
  // Lets the download for v.mp4 finish first, so the size check afterwards shows that it did not
  // disturb the other resource's copy.
  ASSERT_TRUE(WaitForNoDownloads());
  EXPECT_EQ(SizeOf(CacheRoot() + "/p/v.mp45###.900.999.1000.ok"), 100);
}

// No request can name a copy: such a name is forwarded and never cached, so
// it cannot plant bytes for another resource.
TEST_F(IntegrationCaching, RequestNamingACopyIsForwardedUncached) {
  testsupport::WriteFile(files_ / "fb/v.mp4", std::string(1000, 'A'));
  testsupport::WriteFile(files_ / "fb/v.mp4###.0.16.17.ok", std::string(17, 'F'));
  // %23 is an encoded "#"; a bare one would start a fragment and cut the name off. Decoded, the
  // name reads as a complete 17-byte copy of v.mp4, bytes 0 to 16.
  auto forged = Get("/fb/v.mp4%23%23%23.0.16.17.ok");
  ASSERT_EQ(forged.status, 200) << forged.error;
  EXPECT_EQ(forged.headers.Get("Vesk-Proxy"), "proxy");
  EXPECT_EQ(forged.body, std::string(17, 'F'));
  ASSERT_TRUE(WaitForNoDownloads());

  auto real = Get("/fb/v.mp4");
  ASSERT_EQ(real.status, 200) << real.error;
  EXPECT_EQ(real.headers.Get("Vesk-Proxy"), "caching");
  EXPECT_EQ(real.body, std::string(1000, 'A'));
  ASSERT_TRUE(WaitForCopy("fb/v.mp4", 1000));
  // The exact listing shows both that the real resource was stored and that the request naming a
  // copy left no file beside it.
  EXPECT_EQ(FilesBelow(CacheRoot() + "/fb"), std::vector<std::string>{"v.mp4"});
}

// Keys are bounded: a deeper or longer path is forwarded uncached, and a very
// deep one leaves the service running.
TEST_F(IntegrationCaching, PathsBeyondTheKeyBoundAreForwardedUncached) {
  const auto repeat = [](const std::string& part, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  // "gen" and "100" are two elements, the repeated "e" gives 61 and the file name one more: 2 + 61
  // + 1 = 64. One more "e" makes the 65 of the next case.
  const std::string atBound = "/gen/100/" + repeat("e/", 61) + "a.mp4";  // 64 elements
  const struct {
    const char* what;
    std::string target;
    const char* served;
  } cases[] = {
      {"64 elements", atBound, "caching"},
      {"65 elements", "/gen/100/" + repeat("e/", 62) + "b.mp4", "proxy"},
      {"27,000 elements", "/gen/100/" + repeat("a/", 27000) + "c.mp4", "proxy"},
      {"1,100 bytes", "/gen/100/" + std::string(1100, 'l') + ".mp4", "proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = Get(c.target);
    ASSERT_EQ(res.status, 200) << res.error;
    EXPECT_EQ(res.headers.Get("Vesk-Proxy"), c.served);
    EXPECT_TRUE(res.body == Origin::GenBytes(0, 100));
  }
  ASSERT_TRUE(WaitForCopy(atBound.substr(1), 100));
  ASSERT_TRUE(WaitForNoDownloads());
  // Of the four targets only the one at the bound may leave a file. substr(1) drops the leading
  // slash, as the listing holds paths relative to the root.
  EXPECT_EQ(FilesBelow(CacheRoot()), std::vector<std::string>{atBound.substr(1)});
}

// Requests for paths below a copy's names leave nothing in its way: a name
// with the copy mark in a directory has no key, and an empty directory at
// the copy's name goes.
TEST_F(IntegrationCaching, DirectoriesNeverBlockACopy) {
  // The directory in this path has the very name that the download of the 5000-byte a.mp4 uses
  // while it runs. Had it been created, the request after this one could not open its file.
  auto marked = Get("/gen/5000/w/a.mp4%23%23%23.0.4999.5000.down/z.mp4");
  ASSERT_EQ(marked.status, 200) << marked.error;
  EXPECT_EQ(marked.headers.Get("Vesk-Proxy"), "proxy");
  auto copy = Get("/gen/5000/w/a.mp4");
  ASSERT_EQ(copy.status, 200) << copy.error;
  EXPECT_EQ(copy.headers.Get("Vesk-Proxy"), "caching");
  ASSERT_TRUE(WaitForCopy("gen/5000/w/a.mp4", 5000));

  // Puts an empty directory exactly where the finished copy has to go. CacheRoot is known to exist
  // here because the copy above has been published.
  fs::create_directories(CacheRoot() + "/gen/5000/e/a.mp4");
  auto blocked = Get("/gen/5000/e/a.mp4");
  ASSERT_EQ(blocked.status, 200) << blocked.error;
  EXPECT_EQ(blocked.headers.Get("Vesk-Proxy"), "caching");
  ASSERT_TRUE(WaitForCopy("gen/5000/e/a.mp4", 5000));
}

TEST_F(IntegrationCaching, ZeroLengthFileIsAnsweredNoCache) {
  testsupport::WriteFile(files_ / "z/empty.mp4", "");
  auto miss = Get("/z/empty.mp4");
  ASSERT_EQ(miss.status, 200) << miss.error;
  EXPECT_EQ(miss.headers.Get("Content-Length"), "0");
  EXPECT_EQ(miss.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(miss.body, "");

  // A zero-length copy on disk is answered the same way, from the disk.
  ASSERT_EQ(Get("/gen/10/z/seed.mp4").status, 200);
  ASSERT_TRUE(WaitForCopy("gen/10/z/seed.mp4", 10));
  // The seed copy above is what brings the cache root into being; without it CacheRoot would give
  // "" and this file would land outside the cache.
  testsupport::WriteFile(CacheRoot() + "/z/cached.mp4", "");
  origin_.Reset();
  auto hit = Get("/z/cached.mp4");
  ASSERT_EQ(hit.status, 200) << hit.error;
  EXPECT_EQ(hit.headers.Get("Vesk-Proxy"), "hit");
  EXPECT_EQ(hit.headers.Get("Content-Length"), "0");
  EXPECT_EQ(hit.headers.Get("Cache-Control"), "no-cache");
  EXPECT_TRUE(origin_.Requests().empty());
}

// Origins that answer other bytes than asked: one that ignores the Range
// (the asked bytes are cut from its whole answer, which is cached), and one
// that caps open ranges, giving only part of the resource (the client is told
// which part, asked for a range or not, and nothing is cached).
TEST_F(IntegrationCaching, OriginAnsweringOtherBytesStillGivesWhatItSays) {
  // For the capped origin the expected length is the cap, not what was asked: "bytes=1000-" of
  // 100000 with a cap of 10000 gives 1000-10999/100000. Even the request without a Range expects a
  // 206, since a 200 would pass the part off as the whole.
  const struct {
    const char* target;
    const char* range;
    int64_t start;
    int64_t length;
    int64_t total;
  } cases[] = {
      {"/__fault/norange/5000/a.mp4", "bytes=2000-", 2000, 3000, 5000},
      {"/__fault/norange/5000/b.mp4", "bytes=-100", 4900, 100, 5000},
      {"/__fault/norange/5000/c.mp4", "bytes=4999-", 4999, 1, 5000},
      {"/__fault/capped/100000/10000/a.mp4", "", 0, 10000, 100000},
      {"/__fault/capped/100000/10000/b.mp4", "bytes=0-", 0, 10000, 100000},
      {"/__fault/capped/100000/10000/c.mp4", "bytes=1000-", 1000, 10000, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.range);
    auto res = Get(c.target, c.range);
    ASSERT_EQ(res.status, 206) << res.error;
    EXPECT_EQ(res.headers.Get("Content-Range"), "bytes " + std::to_string(c.start) + "-" +
                                                    std::to_string(c.start + c.length - 1) + "/" +
                                                    std::to_string(c.total));
    EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(c.length));
    EXPECT_TRUE(res.body == Origin::GenBytes(c.start, c.length));
  }
  ASSERT_TRUE(WaitForNoDownloads());
  // Checked before the root is used, as an empty one would point the next two checks at paths
  // outside the cache.
  ASSERT_FALSE(CacheRoot().empty());
  ExpectPublishedCopiesIntact(CacheRoot() + "/__fault/norange/5000", 5000);
  EXPECT_TRUE(FilesBelow(CacheRoot() + "/__fault/capped").empty());
}

// A 206 whose Content-Range names less than its body is no copy of the
// resource: it is forwarded and nothing is cached.
TEST_F(IntegrationCaching, OriginRangeDisagreeingWithItsBodyIsNotCached) {
  // No Range is sent here, so the 206 comes from the origin's own answer and is passed on as it
  // stands.
  auto res = Get("/__fault/spanlie/5000/1000/l.mp4");
  ASSERT_EQ(res.status, 206) << res.error;
  EXPECT_EQ(res.headers.Get("Vesk-Proxy"), "proxy");
  ASSERT_TRUE(WaitForNoDownloads());
  EXPECT_TRUE(FilesBelow(proxy_.CacheDir()).empty());
}

TEST_F(IntegrationCaching, BodyCutShortIsNotPublished) {
  auto res = Get("/__fault/short/5000/3000/s/a.mp4");
  EXPECT_EQ(res.status, 200);
  // The status went out before the body broke off, so the client sees a 200 with fewer bytes. What
  // did arrive must still be a correct beginning of the resource.
  EXPECT_TRUE(Origin::GenBytes(0, 5000).starts_with(res.body));
  EXPECT_LT(res.body.size(), 5000u);
  // The log line marks the moment the unfinished file is removed; listing the directory earlier
  // could still find it.
  ASSERT_TRUE(proxy_.WaitForLog("a.mp4###.0.4999.5000.down, remove, cache not complete"));
  EXPECT_TRUE(FilesBelow(proxy_.CacheDir()).empty());
}

// The client leaves after at least 1 MiB of 10, and the proxy is expected to fetch the rest by
// itself. The next test does the same with 30 MiB, where too much is left and the download is
// dropped.
TEST_F(IntegrationCaching, ClientLeavingEarlyWithLittleOutstandingStillCompletesTheCopy) {
  const int64_t size = 10 * kMiB;
  const std::string path = "/__fault/slow/" + std::to_string(size) + "/" + std::to_string(4 * kMiB) + "/c/a.mp4";
  EXPECT_GE(ReadPartlyAndLeave(proxy_.port(), path, kMiB), kMiB);
  ASSERT_TRUE(proxy_.WaitForLog("start continue download"));
  // Gets 30 seconds instead of the default 10, because the rest of a slow answer has to arrive
  // first.
  ASSERT_TRUE(WaitForCopy(path.substr(1), size, std::chrono::seconds(30)));
  ExpectPublishedCopiesIntact(CacheRoot() + "/__fault/slow/" + std::to_string(size), size);
  EXPECT_TRUE(WaitForNoDownloads());
}

TEST_F(IntegrationCaching, ClientLeavingEarlyWithMuchOutstandingLeavesNoCopy) {
  const int64_t size = 30 * kMiB;
  const std::string path = "/__fault/slow/" + std::to_string(size) + "/" + std::to_string(8 * kMiB) + "/c/b.mp4";
  EXPECT_GE(ReadPartlyAndLeave(proxy_.port(), path, kMiB), kMiB);
  // 30 MiB are 31457280 bytes, so the last offset is 31457279. Waiting for the removal also makes
  // the next check meaningful: by then the download has ended, and a continuation would already
  // have been logged.
  ASSERT_TRUE(proxy_.WaitForLog("b.mp4###.0.31457279.31457280.down, remove, cache not complete"));
  EXPECT_EQ(proxy_.LogText().find("start continue download"), std::string::npos);
  EXPECT_TRUE(FilesBelow(proxy_.CacheDir()).empty());
}

// How many requests reach the origin is left open; what must hold is that each client gets the
// full body and that a single published file remains.
TEST_F(IntegrationCaching, ConcurrentMissesLeaveOneIntactCopy) {
  constexpr int kClients = 20;
  const int64_t size = 3000000;
  const std::string target = "/gen/" + std::to_string(size) + "/k/a.mp4";
  std::vector<FetchResponse> answers(kClients);
  // The vector has its final size before the threads start and each one writes only its own
  // element, so no lock is needed.
  testsupport::RunTogether(kClients, [&](int i) { answers[i] = Get(target); });
  const std::string expected = Origin::GenBytes(0, size);
  for (int i = 0; i < kClients; ++i) {
    ASSERT_EQ(answers[i].status, 200) << i << " " << answers[i].error;
    EXPECT_TRUE(answers[i].body == expected) << "client " << i;
  }
  ASSERT_TRUE(WaitForCopy(target.substr(1), size));
  ASSERT_TRUE(WaitForNoDownloads());
  const std::string dir = CacheRoot() + "/gen/" + std::to_string(size) + "/k";
  EXPECT_EQ(FilesBelow(dir), std::vector<std::string>{"a.mp4"});
  ExpectPublishedCopiesIntact(dir, size);
}

TEST_F(IntegrationCaching, PlaylistWithPreloadAutoPullsItsFirstSegment) {
  testsupport::WriteFile(files_ / "p/7/index.m3u8",
                         "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\nseg-0.ts\n#EXTINF:10.0,\nseg-1.ts\n");
  const std::string segment(70000, 's');
  testsupport::WriteFile(files_ / "p/7/seg-0.ts", segment);
  testsupport::WriteFile(files_ / "p/7/seg-1.ts", "other");
  ASSERT_EQ(Get("/p/7/index.m3u8").status, 200);
  ASSERT_TRUE(WaitForCopy("p/7/index.m3u8", SizeOf(files_ / "p/7/index.m3u8")));
  // SizeOf gives -1 for a file that is not there: fetching the playlist without preloadMode must
  // not have pulled the segment.
  EXPECT_EQ(SizeOf(CacheRoot() + "/p/7/seg-0.ts"), -1);

  origin_.Reset();
  auto res = Get("/p/7/index.m3u8?preloadMode=auto");
  ASSERT_EQ(res.status, 200) << res.error;
  // A hit although the query is new: preloadMode does not make this a different cached resource.
  EXPECT_EQ(res.headers.Get("Vesk-Proxy"), "hit");
  ASSERT_TRUE(WaitForCopy("p/7/seg-0.ts", int64_t(segment.size())));
  EXPECT_EQ(testsupport::ReadFile(CacheRoot() + "/p/7/seg-0.ts"), segment);
  ASSERT_TRUE(proxy_.WaitForLog("preload complete recv io.EOF"));
  const auto requests = origin_.Requests();
  // The playlist came from disk, so the only upstream request is the preload itself. It names the
  // first segment and carries no identity query, and seg-1.ts is not fetched.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/p/7/seg-0.ts");
  EXPECT_EQ(requests[0].Header("User-Agent"), kUpstreamAgent);
}

}  // namespace
