// The control API under /veskapi/ of the real veskProxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "../support/http_fetch.h"
#include "../support/origin.h"
#include "../support/proxy.h"
#include "../support/testutil.h"

namespace {

using nlohmann::ordered_json;
using testsupport::FetchResponse;
using testsupport::HttpFetch;
using testsupport::Origin;
using testsupport::ProxyUnderTest;
using testsupport::WaitUntil;

// ordered_json keeps members in the order they were parsed, so comparing this list with an
// expected vector checks the order of the keys as well as their names.
std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The suffix is appended as it stands, so a caller passes "?x=1" with its question mark. The
// status check has to be an EXPECT because ASSERT macros need a function that returns void; a body
// that is not JSON makes parse throw, which fails the calling test.
ordered_json StatusOf(const ProxyUnderTest& proxy, const std::string& suffix = "") {
  const FetchResponse res = HttpFetch({.url = proxy.Url() + "/veskapi/status" + suffix});
  EXPECT_EQ(res.status, 200) << res.error;
  return ordered_json::parse(res.body);
}

// The answer word of the cache query for a query value given already encoded.
std::string QueryCache(const ProxyUnderTest& proxy, const std::string& encodedFile) {
  // The call also writes the query value to the service's log, so several tests use it to lay down
  // marker lines. Those values need not name a real file.
  return HttpFetch({.url = proxy.Url() + "/veskapi/querycache?file=" + encodedFile}).body;
}

// The body goes out as given, without any JSON encoding here, so tests can send broken or wrongly
// typed lists through the same helper as good ones.
FetchResponse Preload(const ProxyUnderTest& proxy, const std::string& body, const std::string& method = "POST") {
  return HttpFetch({.method = method, .url = proxy.Url() + "/veskapi/preload", .body = body});
}

// An IPv4 address of this machine outside 127.0.0.0/8, or "" when it has none.
std::string NonLoopbackAddress() {
  // Every path after a successful getifaddrs must reach freeifaddrs below, so the loop ends
  // through its condition and not through a return.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* it = list; it && found.empty(); it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
    const in_addr addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    if ((ntohl(addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  // The text is a copy of its own, so it stays valid after the interface list is freed.
  return found;
}

// googletest builds a new fixture object for each test, so every test below gets its own file
// directory, origin and proxy process, and may empty logs or cancel jobs without touching another
// test.
class IntegrationCtrlApi : public ::testing::Test {
 protected:
  // The proxy gets the origin's address as its target host. The values 2 and user7 come back as
  // ScreenNO and userId in the status answer, where the first test looks for them.
  IntegrationCtrlApi() : origin_(files_.path()), proxy_(origin_.Url(), {"-s", "2", "-u", "user7"}) {}

  // The declaration order matters: members are built from top to bottom, the origin needs the
  // directory's path and the proxy needs the origin's address. They are destroyed in reverse, so
  // the proxy goes first.
  testsupport::TempDir files_;
  Origin origin_;
  ProxyUnderTest proxy_;
};

TEST_F(IntegrationCtrlApi, StatusHasConfigCountersAndDiskInOrder) {
  const ordered_json status = StatusOf(proxy_);
  EXPECT_EQ(Keys(status), (std::vector<std::string>{"config", "gstat", "diskstatus"}));
  // Keys are compared letter by letter, so porxyPort must stay spelled exactly as the service
  // sends it.
  EXPECT_EQ(Keys(status["config"]), (std::vector<std::string>{"sessionId", "cachePath", "targetHost", "porxyPort",
                                                              "watchdog", "debugMode", "ScreenNO", "userId",
                                                              "enterpriseId"}));
  EXPECT_EQ(Keys(status["gstat"]),
            (std::vector<std::string>{"version", "hitCount", "cacheCount", "proxyCount", "errorCount", "preloadCount",
                                      "hitSizeKB", "cacheSizeKB", "r404Count", "r5XXCount", "deleteCount"}));
  EXPECT_EQ(Keys(status["diskstatus"]), (std::vector<std::string>{"all", "used", "free"}));

  EXPECT_EQ(status["config"]["targetHost"], origin_.Url());
  EXPECT_EQ(status["config"]["porxyPort"], proxy_.port());
  EXPECT_EQ(status["config"]["ScreenNO"], 2);
  EXPECT_EQ(status["config"]["userId"], "user7");
  EXPECT_EQ(status["gstat"]["version"], "vesk proxy 2.12.3");
  const auto& disk = status["diskstatus"];
  // This is an ASSERT because reading a value of another JSON type as a number below would throw
  // or convert it instead of failing clearly.
  ASSERT_TRUE(disk["all"].is_number_unsigned());
  EXPECT_GT(disk["all"].get<uint64_t>(), 0u);
  // All three numbers come from one answer, so they must add up exactly, even if other programs
  // write to the disk during the test.
  EXPECT_EQ(disk["used"].get<uint64_t>() + disk["free"].get<uint64_t>(), disk["all"].get<uint64_t>());

  // The query string takes no part in routing.
  EXPECT_EQ(Keys(StatusOf(proxy_, "?x=1")), Keys(status));
}

TEST_F(IntegrationCtrlApi, CountersMoveWithMissHitAndPassThrough) {
  // Each call fetches the status again, which lets the polling below see counters that move
  // shortly after the answer was received.
  const auto counters = [&] { return StatusOf(proxy_)["gstat"]; };
  const ordered_json before = counters();
  // The growth is measured from the single baseline taken above, not from the previous check, and
  // must be exact: a counter that has already gone past the wanted value never matches and the
  // wait runs out.
  const auto grew = [&](const char* key, int64_t by) {
    return WaitUntil([&] { return counters()[key].get<int64_t>() == before[key].get<int64_t>() + by; });
  };

  ASSERT_EQ(HttpFetch({.url = proxy_.Url() + "/gen/3000/count.mp4"}).status, 200);
  EXPECT_TRUE(grew("cacheCount", 1));
  // The client can have its answer before the copy is complete, so the test waits here; otherwise
  // the second fetch could be another miss and hitCount would not move.
  ASSERT_TRUE(WaitUntil([&] { return QueryCache(proxy_, "gen/3000/count.mp4") == "hit:hit"; }));
  ASSERT_EQ(HttpFetch({.url = proxy_.Url() + "/gen/3000/count.mp4"}).status, 200);
  EXPECT_TRUE(grew("hitCount", 1));
  // The path has no file extension, so it is passed through without the cache. Only the counter
  // matters here, so the answer itself is not checked.
  HttpFetch({.url = proxy_.Url() + "/a/noext"});
  EXPECT_TRUE(grew("proxyCount", 1));
}

TEST_F(IntegrationCtrlApi, ReportsAreHandedOutOnce) {
  const auto reports = [&] { return HttpFetch({.url = proxy_.Url() + "/veskapi/reports"}); };
  // With nothing to report the body is empty, not a JSON document with an empty list, so a client
  // must not parse it blindly.
  const FetchResponse none = reports();
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");

  // The fetches run one after the other, which fixes the order of the two reports checked below.
  for (const char* name : {"first", "second"}) {
    EXPECT_EQ(HttpFetch({.url = proxy_.Url() + "/__fault/status/404/" + name}).status, 404);
  }
  const FetchResponse two = reports();
  EXPECT_EQ(two.status, 200);
  // The answer is compared as text first, spaces included, because parsing would hide a change in
  // its layout. rfind with position 0 tests only for a prefix, and its ASSERT also makes sure that
  // the body is long enough for the substr below.
  ASSERT_EQ(two.body.rfind("{ \"reports\":[ {", 0), 0u) << two.body;
  EXPECT_NE(two.body.find("},{"), std::string::npos) << two.body;
  EXPECT_EQ(two.body.substr(two.body.size() - 3), "}]}") << two.body;
  const ordered_json list = ordered_json::parse(two.body)["reports"];
  ASSERT_EQ(list.size(), 2u) << two.body;
  EXPECT_EQ(list[0]["eventId"], "resdown");
  // The report names the address on the target host, not the proxy address that the client asked
  // for.
  EXPECT_EQ(list[0]["url"], origin_.Url() + "/__fault/status/404/first");
  EXPECT_EQ(list[0]["statusCode"], 404);
  EXPECT_EQ(list[1]["url"], origin_.Url() + "/__fault/status/404/second");

  // The previous call handed out both reports and emptied the list, so this one is back to the
  // empty body.
  EXPECT_EQ(reports().body, "");
}

TEST_F(IntegrationCtrlApi, QueryCacheAnswersByCompleteCopy) {
  ASSERT_EQ(HttpFetch({.url = proxy_.Url() + "/gen/5000/whole.mp4"}).status, 200);
  // The range leaves out the first 1000 of 5000 bytes, so at most 4000 bytes get stored and the
  // file must not count as a complete copy.
  ASSERT_EQ(HttpFetch({.url = proxy_.Url() + "/gen/5000/part.mp4", .headers = {{"Range", "bytes=1000-"}}}).status,
            206);
  ASSERT_TRUE(WaitUntil([&] { return QueryCache(proxy_, "gen/5000/whole.mp4") == "hit:hit"; }));

  // The first readable file value wins: "%2Fgen%2F5000%2Fwhole.mp4&file=x" decodes to
  // "/gen/5000/whole.mp4", loses its leading slash and is found, while x is ignored. In the row
  // with two file pairs the first one is skipped for its semicolon, so the second one is used.
  const struct {
    const char* query;  // as sent, after "/veskapi/querycache"
    const char* body;
  } cases[] = {
      {"", "hit:nohit"},
      {"?file=", "hit:nohit"},
      {"?other=gen/5000/whole.mp4", "hit:nohit"},
      {"?file=gen/5000/whole.mp4", "hit:hit"},
      {"?file=/gen/5000/whole.mp4", "hit:hit"},
      {"?file=%2Fgen%2F5000%2Fwhole.mp4&file=x", "hit:hit"},
      {"?cb=%zz&file=gen/5000/whole.mp4;x&file=gen/5000/whole.mp4", "hit:hit"},  // bad pairs are skipped
      {"?file=../../gen/5000/whole.mp4", "hit:hit"},  // never climbs out of the cache
      {"?file=gen/5000/never.mp4", "hit:nohit"},
      {"?file=gen/5000/part.mp4", "hit:nohit"},  // only a range copy is cached
      {"?file=gen/%25zz.mp4", "hit:unkown"},     // the decoded value holds a bad escape
  };
  for (const auto& c : cases) {
    const FetchResponse res = HttpFetch({.url = proxy_.Url() + "/veskapi/querycache" + c.query});
    EXPECT_EQ(res.status, 200) << c.query;
    EXPECT_EQ(res.body, c.body) << c.query;
    EXPECT_FALSE(res.headers.Has("Access-Control-Allow-Origin")) << c.query;  // no Origin asked
    // This header is sent even to a client that names no Origin, while Allow-Methods is kept for
    // the answer to OPTIONS.
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Headers"), "*") << c.query;
    EXPECT_FALSE(res.headers.Has("Access-Control-Allow-Methods")) << c.query;
  }
}

TEST_F(IntegrationCtrlApi, CrossOriginPreflights) {
  const struct {
    const char* path;
    const char* methods;
  } cases[] = {{"/veskapi/querycache", "GET"}, {"/veskapi/preload", "POST"}};
  for (const auto& c : cases) {
    // The Origin is a page on localhost, which the service accepts; a preflight from a refused
    // origin gets 403 instead, as RefusedRequestsChangeNothing checks.
    const FetchResponse res = HttpFetch(
        {.method = "OPTIONS", .url = proxy_.Url() + c.path, .headers = {{"Origin", "http://localhost:3000"}}});
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.body, "") << c.path;
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), c.methods) << c.path;
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "http://localhost:3000") << c.path;
    // The answer names the asking origin, so it differs from one origin to the next. Vary tells
    // caches not to give one page's answer to another.
    EXPECT_EQ(res.headers.Get("Vary"), "Origin") << c.path;
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Headers"), "*") << c.path;
  }
}

TEST_F(IntegrationCtrlApi, UnknownPathsAnswer497) {
  // The rows with a known name followed by more path show that routes match the whole path:
  // "/veskapi/status/extra" is not taken for the status call.
  for (const char* path : {"/veskapi/anything", "/veskapi/status/extra", "/veskapi/", "/veskapi/log/x"}) {
    const FetchResponse res = HttpFetch({.url = proxy_.Url() + path});
    EXPECT_EQ(res.status, 497) << path;
    EXPECT_EQ(res.body, "") << path;
  }
  EXPECT_TRUE(proxy_.WaitForLog("not impl:/veskapi/anything"));

  // Without its final slash the prefix is answered with a redirect to the slashed form, which the
  // client reports here and does not follow.
  const FetchResponse redirect = HttpFetch({.url = proxy_.Url() + "/veskapi"});
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.Get("Location"), "/veskapi/");
  // None of these paths may fall through to the main route, which would send them on to the target
  // host.
  EXPECT_TRUE(origin_.Requests().empty());
}

TEST_F(IntegrationCtrlApi, LogDownloadAndReset) {
  // The marker proves that the log held something before the reset; without it the later search
  // for its absence would prove nothing.
  QueryCache(proxy_, "before-reset-marker");
  const FetchResponse before = HttpFetch({.url = proxy_.Url() + "/veskapi/log"});
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.headers.Get("Content-Type"), "text/txt");
  EXPECT_NE(before.body.find("[CS]CtrlAPIQueryCache file:before-reset-marker\n"), std::string::npos);

  const FetchResponse reset = HttpFetch({.url = proxy_.Url() + "/veskapi/resetlog"});
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, "");
  // A line written after the reset shows that logging goes on in the emptied file.
  QueryCache(proxy_, "after-reset-marker");

  const FetchResponse after = HttpFetch({.url = proxy_.Url() + "/veskapi/log"});
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body.find("before-reset-marker"), std::string::npos);
  EXPECT_NE(after.body.find("[CS]CtrlAPIQueryCache file:after-reset-marker\n"), std::string::npos);
  // The file starts over with whole lines.
  EXPECT_TRUE(std::regex_search(after.body, std::regex("^[0-9]{4}/[0-9]{2}/[0-9]{2}T"))) << after.body.substr(0, 80);
  // The reset must hold for the log as the test harness reads it too, not only for what the
  // download call returns.
  EXPECT_EQ(proxy_.LogText().find("before-reset-marker"), std::string::npos);

  // A log file that can no longer be opened.
  ASSERT_EQ(std::remove((proxy_.home() + "/.vesk/logs/veskproxy.txt").c_str()), 0);
  // With the file removed the download has nothing to open, so it answers 500 with an empty body.
  const FetchResponse gone = HttpFetch({.url = proxy_.Url() + "/veskapi/log"});
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "");
  // The error is looked for in the process output, because the log file that would normally show
  // it has just been removed.
  EXPECT_TRUE(WaitUntil([&] { return proxy_.process().Output().find("[E][VCS]down open log file e:") != std::string::npos; }));
}

TEST_F(IntegrationCtrlApi, PreloadRefusesBadBodies) {
  const struct {
    const char* method;
    const char* body;
  } cases[] = {
      {"POST", "{\"a\":\"b\"}"}, {"POST", "42"}, {"POST", ""}, {"GET", ""}, {"POST", "[\"a\", 1]"}, {"POST", "[\"a\""},
  };
  // The rows cover an object, a number, an empty body with two methods, a list with an element
  // that is no string, and a list cut short. All of them get the same answer, whatever part of the
  // reading failed.
  for (const auto& c : cases) {
    const FetchResponse res = Preload(proxy_, c.body, c.method);
    EXPECT_EQ(res.status, 500) << c.method << " " << c.body;
    EXPECT_EQ(res.body, "parse request body error") << c.method << " " << c.body;
    EXPECT_EQ(res.headers.Get("Vary"), "Origin");
  }
  // Each error is a line of its own.
  QueryCache(proxy_, "after-parse-errors");
  // The marker is logged after the errors, so once it shows up the log text taken next holds all
  // of them.
  ASSERT_TRUE(proxy_.WaitForLog("file:after-parse-errors\n"));
  const std::string log = proxy_.LogText();
  EXPECT_NE(log.find("[E][CS]parse body error: "), std::string::npos);
  // The class [^\n] cannot cross a line end, so a match would mean that the timestamp of the next
  // entry stands on the same line as an error.
  EXPECT_FALSE(std::regex_search(log, std::regex("parse body error: [^\n]*[0-9]{4}/[0-9]{2}/[0-9]{2}T")));

  // Any method but OPTIONS posts a list.
  for (const char* method : {"POST", "GET", "PUT"}) {
    // An empty list and null both count as a good list without jobs.
    for (const char* body : {"[]", "null"}) {
      const FetchResponse res = Preload(proxy_, body, method);
      EXPECT_EQ(res.status, 200) << method << " " << body;
      EXPECT_EQ(res.body, "success") << method << " " << body;
    }
  }
}

TEST_F(IntegrationCtrlApi, PreloadCancelsRunningJobsOnlyOnAGoodList) {
  // A list that does not parse cancels nothing: the running file runs to its
  // end.
  const auto slow = [&](const char* sizeAndName) { return proxy_.Url() + "/__fault/slow/" + sizeAndName; };
  // The two numbers in the path are the size and the bytes sent per second, so 40000/40000 keeps
  // the job running for about 1 s, long enough to send the bad list in between.
  ASSERT_EQ(Preload(proxy_, "[\"" + slow("40000/40000/s1.bin") + "\"]").body, "success");
  // The bad list must arrive while the job is running, so the test first waits for the log line
  // that says the download has started.
  ASSERT_TRUE(proxy_.WaitForLog("[PR]文件s1.bin, 开始下载.\n"));
  EXPECT_EQ(Preload(proxy_, "{}").status, 500);
  // The job's own finish line is the proof that it was left alone; the search for a cancel line
  // only means something after it.
  ASSERT_TRUE(proxy_.WaitForLog("[PR]Request Finished.\n"));
  EXPECT_EQ(proxy_.LogText().find("Request Cancelled."), std::string::npos);

  // A cancelled file stops reading: its 20 s body never completes.
  ASSERT_EQ(Preload(proxy_, "[\"" + slow("800000/40000/s2.bin") + "\"]").body, "success");
  // Once the file size is logged the answer's headers are in and the body is being read, so the
  // cancel below hits a read in progress.
  ASSERT_TRUE(proxy_.WaitForLog("[PR]文件s2.bin, 文件大小: 800000\n"));
  // An empty list is still a good list: it starts nothing but cancels what is running.
  EXPECT_EQ(Preload(proxy_, "[]").body, "success");
  EXPECT_TRUE(proxy_.WaitForLog("[PR]Request Cancelled.\n"));
  EXPECT_EQ(proxy_.LogText().find("[PR]文件s2.bin, 下载完成.\n"), std::string::npos);
}

// A cancel ends reads that wait on a silent body at once, a file job's and a
// part's alike, rather than at the download client's stall limit (60 s).
TEST_F(IntegrationCtrlApi, PreloadCancelEndsReadsThatWait) {
  // The part goes out as /__fault/stall/... (the client resolves the "..").
  testsupport::WriteFile(files_ / "st/index.m3u8", "#EXTINF:4,\n../__fault/stall/100000/1000/p.ts\n");
  const std::string self = proxy_.Url();
  // Two strings in braces become a JSON array here. nlohmann json builds an object only when every
  // element is itself a two-element list that starts with a string.
  const ordered_json list = {self + "/__fault/stall/100000/1000/f.bin", self + "/st/index.m3u8"};
  ASSERT_EQ(Preload(proxy_, list.dump()).body, "success");
  ASSERT_TRUE(proxy_.WaitForLog("[PR]文件f.bin, 文件大小: 100000\n"));
  // The playlist has to be read before its part is asked for, so the origin's request list shows
  // when the second job is waiting too. The compared text ends in "?" because the part is fetched
  // with a query string.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& request : origin_.Requests()) {
      if (request.target.starts_with("/__fault/stall/100000/1000/p.ts?")) return true;
    }
    return false;
  }));

  EXPECT_EQ(Preload(proxy_, "[]").body, "success");
  // Counting is needed because a plain search would be content with one cancelled job, while both
  // the file and the playlist must report it.
  const auto count = [&](const std::string& text) {
    const std::string log = proxy_.LogText();
    int n = 0;
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return count("[PR]Request Cancelled.\n") == 2; })) << proxy_.LogText();
  // The log is taken again after both cancel lines are there, so the searches below cover both
  // jobs to their end. The Chinese texts are the words for a finished download and for a failure.
  const std::string log = proxy_.LogText();
  EXPECT_EQ(log.find("Request Errored."), std::string::npos);
  EXPECT_EQ(log.find("下载完成"), std::string::npos);
  EXPECT_EQ(log.find("失败"), std::string::npos);
}

TEST_F(IntegrationCtrlApi, PreloadFillsTheCache) {
  // The playlist uses CRLF line ends and has a blank line, so the part names must be cut cleanly:
  // a "\r" left on "a.ts" would ask for a file that does not exist.
  testsupport::WriteFile(files_ / "v/7/index.m3u8", "#EXTM3U\r\n#EXTINF:4,\r\na.ts\r\n\r\n#EXTINF:4,\r\nb.ts\r\n");
  testsupport::WriteFile(files_ / "v/7/a.ts", std::string(3000, 'a'));
  testsupport::WriteFile(files_ / "v/7/b.ts", std::string(4000, 'b'));
  const std::string doc = R"({"title":"t","pages":[{"name":"1.png","index":1},{"name":"2.png","index":2}]})";
  // The same document is laid down twice so that one copy can be asked for plainly and the other
  // with an image-processing suffix.
  for (const char* dir : {"doc/7", "doc/8"}) {
    testsupport::WriteFile(files_ / (std::string(dir) + "/info.json"), doc);
    testsupport::WriteFile(files_ / (std::string(dir) + "/1.png"), std::string(1500, '1'));
    testsupport::WriteFile(files_ / (std::string(dir) + "/2.png"), std::string(2500, '2'));
  }

  const std::string self = proxy_.Url();
  // The same address twice gives two jobs.
  const ordered_json list = {self + "/gen/20000/file.mp4", self + "/v/7/index.m3u8", self + "/doc/7/info.json",
                             self + "/doc/8/info.json?imageProcess=%3Fp%3Dw_800", self + "/gen/20000/file.mp4"};
  // The list has five entries, the repeated file included, which is the number in the
  // "SubmitRequest Success: 5" line checked at the end.
  const FetchResponse res = Preload(proxy_, list.dump());
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "success");
  EXPECT_FALSE(res.headers.Has("Access-Control-Allow-Origin"));  // no Origin asked

  // The list names the parts and pages too, although the request did not: they have to be found by
  // reading the playlist and the info.json files.
  const std::vector<std::string> cached = {"gen/20000/file.mp4", "v/7/index.m3u8", "v/7/a.ts",  "v/7/b.ts",
                                           "doc/7/info.json",    "doc/7/1.png",    "doc/7/2.png", "doc/8/1.png",
                                           "doc/8/2.png"};
  // The answer "success" only means that the jobs were taken on, so each file is polled until its
  // copy is complete.
  for (const auto& file : cached) {
    EXPECT_TRUE(WaitUntil([&] { return QueryCache(proxy_, file) == "hit:hit"; })) << file;
  }

  // Pages of a document asked with an image-processing suffix go out with it.
  bool suffixed = false;
  for (const auto& request : origin_.Requests()) {
    // The value %3Fp%3Dw_800 decodes to "?p=w_800". The page request carries it decoded right
    // after the page's path, and once more still encoded as the imageProcess parameter.
    suffixed |= request.target.rfind("/doc/8/1.png?p=w_800,file_1.png&imageProcess=%3Fp%3Dw_800", 0) == 0;
  }
  EXPECT_TRUE(suffixed);

  // The lines come from the different kinds of job: a plain file, a playlist with its part, and a
  // document with its page. The page's url starts with the proxy's own address, so pages are
  // fetched through the service and end up in its cache.
  for (const std::string& line : std::vector<std::string>{"[PR]文件file.mp4, 文件大小: 20000\n", "[PR]文件file.mp4, 下载完成.\n",
                           "[PR]M3u8文件, 开始下载: index.m3u8\n", "[PR]文件: a.ts, 下载完成, 大小:3000\n",
                           "[PR]文档开始下载: info.json\n", "[PR]文件: 2.png, url: " + self + "/doc/7/2.png\n",
                           "[PR]SubmitRequest Success: 5\n"}) {
    EXPECT_TRUE(proxy_.WaitForLog(line)) << line;
  }
}

// Web pages and rebinding names cannot use the control API: the Host must be
// a loopback address or localhost, an Origin must be a local page, an
// extension or the target host's, and without one the fetch may not be
// cross-site. Allowed origins are named back.
TEST_F(IntegrationCtrlApi, HostOriginAndFetchSiteRules) {
  const std::string port = std::to_string(proxy_.port());
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  // A row sets at most one header, so its result can be put down to that one rule. The loopback
  // rows show that the port is optional, that case does not matter and that the whole 127 block
  // counts, not just 127.0.0.1.
  const struct {
    const char* what;
    HeaderList headers;
    int status;
    std::string allowOrigin;  // named back; "" for none
  } cases[] = {
      {"plain local program", {}, 200, ""},
      {"localhost", {{"Host", "localhost:" + port}}, 200, ""},
      {"localhost without port", {{"Host", "LOCALHOST"}}, 200, ""},
      {"IPv6 loopback", {{"Host", "[::1]:" + port}}, 200, ""},
      {"other loopback address", {{"Host", "127.0.0.2:" + port}}, 200, ""},
      {"rebinding name", {{"Host", "evil.example:" + port}}, 403, ""},
      {"name starting like localhost", {{"Host", "localhost.evil.example"}}, 403, ""},
      {"LAN address", {{"Host", "192.168.1.10:" + port}}, 403, ""},
      {"local page", {{"Origin", "http://localhost:3000"}}, 200, "http://localhost:3000"},
      {"local https page", {{"Origin", "https://127.0.0.1"}}, 200, "https://127.0.0.1"},
      {"extension", {{"Origin", "chrome-extension://abcdefgh"}}, 200, "chrome-extension://abcdefgh"},
      {"other page", {{"Origin", "http://evil.example"}}, 403, ""},
      {"page named like localhost", {{"Origin", "http://localhost.evil.example"}}, 403, ""},
      {"opaque origin", {{"Origin", "null"}}, 403, ""},
      {"local origin of another scheme", {{"Origin", "ftp://127.0.0.1"}}, 403, ""},
      {"cross-site without origin", {{"Sec-Fetch-Site", "cross-site"}}, 403, ""},
      {"same-origin without origin", {{"Sec-Fetch-Site", "same-origin"}}, 200, ""},
      {"typed address", {{"Sec-Fetch-Site", "none"}}, 200, ""},
      {"marked as sent by a service", {{"Vesk-Self", "any value"}}, 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FetchResponse res =
        HttpFetch({.url = proxy_.Url() + "/veskapi/querycache?file=x.mp4", .headers = c.headers});
    EXPECT_EQ(res.status, c.status) << res.error;
    // x.mp4 was never fetched, so a request that is let in gets "hit:nohit"; a refused one gets an
    // empty body and so learns nothing about the cache.
    EXPECT_EQ(res.body, c.status == 200 ? "hit:nohit" : "");
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), c.allowOrigin);
    if (c.status == 200) {
      EXPECT_EQ(res.headers.Get("Vary"), "Origin");
    }
  }
  // The main route stays open to every page.
  const FetchResponse proxied =
      HttpFetch({.url = proxy_.Url() + "/gen/10/open.mp4", .headers = {{"Origin", "http://evil.example"}}});
  EXPECT_EQ(proxied.status, 200);
  // The main route answers with "*" and does not name the origin back, since it makes no
  // difference between pages.
  EXPECT_EQ(proxied.headers.Get("Access-Control-Allow-Origin"), "*");
}

// A redirect of the target host to this service's control API (or any
// other address off the target's origin) reaches the client as the answer,
// never followed; what the service sends carries its mark, which the log
// keeps hidden.
TEST_F(IntegrationCtrlApi, RedirectsOffTheTargetAreNeverFollowed) {
  // The marker is there for the resetlog row below: if that redirect were followed, the log would
  // be emptied and the marker would be gone.
  QueryCache(proxy_, "kept-marker");
  const std::string self = proxy_.Url();
  const std::string localhost = "http://localhost:" + std::to_string(proxy_.port());
  const struct {
    std::string path;  // on the target
    std::string to;
    int status;
  } cases[] = {
      {"/__fault/redirect/302", self + "/veskapi/status", 302},
      {"/__fault/redirect/301/a.mp4", self + "/veskapi/hardwareid", 301},  // the cached path
      {"/__fault/redirect/307", localhost + "/veskapi/log", 307},
      {"/__fault/redirect/308/b.ts", self + "/veskapi/reports", 308},
      {"/__fault/redirect/303", self + "/veskapi/resetlog", 303},
  };
  // The fetches go to the proxy's main route, and the origin answers with a redirect to the
  // address given in "to". Status, Location and body must all arrive unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " to " + c.to);
    const FetchResponse res = HttpFetch({.url = self + c.path + "?to=" + c.to});
    EXPECT_EQ(res.status, c.status) << res.error;
    EXPECT_EQ(res.headers.Get("Location"), c.to);
    EXPECT_EQ(res.body, "moved\n");
  }
  // Within the target's origin a redirect is followed. A client's own copy
  // of the mark goes nowhere.
  const FetchResponse same =
      HttpFetch({.url = self + "/__fault/redirect/302?to=/gen/10/same", .headers = {{"Vesk-Self", "forged"}}});
  EXPECT_EQ(same.status, 200);
  // The body belongs to /gen/10/same, the address after the redirect, so the client has received
  // the final answer and not the 302.
  EXPECT_EQ(same.body, Origin::GenBytes(0, 10));

  QueryCache(proxy_, "last-marker");  // logged after every line above
  ASSERT_TRUE(proxy_.WaitForLog("last-marker"));
  const std::string log = proxy_.LogText();
  EXPECT_NE(log.find("kept-marker"), std::string::npos);
  // The hardwareid call logs its result, so a missing line shows that the redirect to it was not
  // followed.
  EXPECT_EQ(log.find("[CS]hardwareid:"), std::string::npos);
  const auto requests = origin_.Requests();
  ASSERT_FALSE(requests.empty());
  const std::string mark = requests[0].Header("Vesk-Self");
  // The length check also rules out an empty mark, with which the comparison of the requests below
  // would prove nothing.
  EXPECT_GE(mark.size(), 16u);
  // The request that came in with "forged" is among these, so the client's value must have been
  // replaced by the service's own mark.
  for (const auto& request : requests) EXPECT_EQ(request.Header("Vesk-Self"), mark) << request.target;
  EXPECT_EQ(log.find(mark), std::string::npos);
  EXPECT_EQ(log.find("forged"), std::string::npos);
}

// The mark of any instance is refused: another service in front of this one
// follows a redirect to this one's control API (its target's origin), and is
// refused there.
TEST_F(IntegrationCtrlApi, RequestsOfAnotherInstanceAreRefused) {
  // The chain is client, front, proxy_, origin_. The origin's redirect points at proxy_, which
  // lies off proxy_'s own target, so proxy_ hands it back. For front the same address is its
  // target, so front follows it, and that request bears front's mark and gets 403.
  ProxyUnderTest front(proxy_.Url());
  const FetchResponse res =
      HttpFetch({.url = front.Url() + "/__fault/redirect/302?to=" + proxy_.Url() + "/veskapi/status"});
  EXPECT_EQ(res.status, 403) << res.error;
  EXPECT_EQ(res.body, "");
}

// A refused request does nothing: the log stays, no job is cancelled.
TEST_F(IntegrationCtrlApi, RefusedRequestsChangeNothing) {
  QueryCache(proxy_, "kept-marker");
  const auto slow = proxy_.Url() + "/__fault/slow/40000/40000/kept.bin";
  ASSERT_EQ(Preload(proxy_, "[\"" + slow + "\"]").body, "success");
  // The job must be running before the refused requests are sent, or there would be nothing for
  // them to cancel.
  ASSERT_TRUE(proxy_.WaitForLog("[PR]文件kept.bin, 开始下载.\n"));

  const std::vector<std::pair<std::string, std::string>> refused[] = {
      {{"Origin", "http://evil.example"}},
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Host", "evil.example"}},
  };
  // For each header the three calls would empty the log, cancel the running job, and grant a
  // preflight. The first two leave traces that are checked after the loop.
  for (const auto& headers : refused) {
    SCOPED_TRACE(headers[0].first);
    EXPECT_EQ(HttpFetch({.url = proxy_.Url() + "/veskapi/resetlog", .headers = headers}).status, 403);
    EXPECT_EQ(HttpFetch({.method = "POST", .url = proxy_.Url() + "/veskapi/preload", .headers = headers, .body = "[]"})
                  .status,
              403);
    EXPECT_EQ(HttpFetch({.method = "OPTIONS", .url = proxy_.Url() + "/veskapi/preload", .headers = headers}).status,
              403);
  }
  // The job reaches its normal end, which shows that none of the refused empty lists cancelled it.
  ASSERT_TRUE(proxy_.WaitForLog("[PR]Request Finished.\n"));
  const std::string log = proxy_.LogText();
  EXPECT_NE(log.find("kept-marker"), std::string::npos);
  EXPECT_EQ(log.find("Request Cancelled."), std::string::npos);

  // A local program still empties the log with GET.
  EXPECT_EQ(HttpFetch({.url = proxy_.Url() + "/veskapi/resetlog"}).status, 200);
  EXPECT_TRUE(WaitUntil([&] { return proxy_.LogText().find("kept-marker") == std::string::npos; }));
}

// Jobs fetch only addresses of this service: a list naming anything else is
// refused whole, before anything is cancelled or fetched.
TEST_F(IntegrationCtrlApi, PreloadListsNameOnlyThisService) {
  const std::string self = proxy_.Url();
  const std::string port = std::to_string(proxy_.port());
  const auto slow = self + "/__fault/slow/40000/40000/running.bin";
  ASSERT_EQ(Preload(proxy_, "[\"" + slow + "\"]").body, "success");
  ASSERT_TRUE(proxy_.WaitForLog("[PR]文件running.bin, 开始下载.\n"));

  // The second row puts a good address before a bad one, so a service that worked through the list
  // entry by entry would already have fetched good.bin. The third differs from the service's
  // address only in its scheme, the fourth only in a host name that starts like localhost.
  const ordered_json refused[] = {
      ordered_json::array({origin_.Url() + "/gen/10/direct.bin"}),  // another service of this machine
      ordered_json::array({self + "/gen/10/good.bin", "http://169.254.169.254/latest/meta-data"}),
      ordered_json::array({"https://127.0.0.1:" + port + "/gen/10/tls.bin"}),
      ordered_json::array({"http://localhost.evil.example:" + port + "/gen/10/name.bin"}),
  };
  for (const auto& list : refused) {
    const FetchResponse res = Preload(proxy_, list.dump());
    EXPECT_EQ(res.status, 500) << list.dump();
    EXPECT_EQ(res.body, "parse request body error") << list.dump();
  }
  ASSERT_TRUE(proxy_.WaitForLog("[PR]Request Finished.\n"));
  EXPECT_EQ(proxy_.LogText().find("Request Cancelled."), std::string::npos);
  // The log names the address that was refused, while the client gets the same general text as for
  // a body that cannot be parsed.
  EXPECT_TRUE(proxy_.WaitForLog("[E][CS]parse body error: not an address of this service: " + origin_.Url() +
                                "/gen/10/direct.bin\n"));

  // localhost with the right port also names this service, so a list need not use the spelling
  // that Url() gives. array() makes sure that a single element still becomes a list.
  const FetchResponse local = Preload(proxy_, ordered_json::array({"http://localhost:" + port + "/gen/10/local.mp4"}).dump());
  EXPECT_EQ(local.body, "success");
  EXPECT_TRUE(WaitUntil([&] { return QueryCache(proxy_, "gen/10/local.mp4") == "hit:hit"; }));
  // The check comes after a later list has been fetched and cached, which gives a job wrongly
  // started by a refused list time to show up at the origin.
  for (const auto& request : origin_.Requests()) {
    EXPECT_EQ(request.target.find("/gen/10/direct.bin"), std::string::npos);
    EXPECT_EQ(request.target.find("/gen/10/good.bin"), std::string::npos);
  }
}

// A preload list holds at most 1 MiB; a longer body is refused with 413
// and cancels nothing.
TEST_F(IntegrationCtrlApi, PreloadBodyIsCappedAt1MiB) {
  const auto slow = proxy_.Url() + "/__fault/slow/40000/40000/capped.bin";
  ASSERT_EQ(Preload(proxy_, "[\"" + slow + "\"]").body, "success");
  ASSERT_TRUE(proxy_.WaitForLog("[PR]文件capped.bin, 开始下载.\n"));

  const std::string list = ordered_json::array({proxy_.Url() + "/gen/10/listed.mp4"}).dump();
  // Spaces after a JSON value are allowed, so the padded body stays a good list at any size. The
  // size must not be smaller than the list, because the unsigned subtraction would wrap around to
  // a huge count.
  const auto padded = [&](size_t size) { return list + std::string(size - list.size(), ' '); };
  // With a length header the size is known before the body is read; a chunked body has none, so
  // the limit must also hold while the bytes are being counted.
  for (const bool chunked : {false, true}) {
    const FetchResponse res = HttpFetch({.method = "POST",
                                         .url = proxy_.Url() + "/veskapi/preload",
                                         .body = padded((1 << 20) + 1),
                                         .chunked = chunked});
    EXPECT_EQ(res.status, 413) << (chunked ? "chunked" : "with length") << " " << res.error;
  }
  // The slow job has to end before the accepted list below is sent, because a good list cancels
  // whatever is still running.
  ASSERT_TRUE(proxy_.WaitForLog("[PR]Request Finished.\n"));
  EXPECT_EQ(proxy_.LogText().find("Request Cancelled."), std::string::npos);

  // 1 << 20 is 1048576 bytes, exactly the limit, and is accepted; the refused bodies above were
  // one byte longer.
  const FetchResponse atLimit = Preload(proxy_, padded(1 << 20));
  EXPECT_EQ(atLimit.status, 200);
  EXPECT_EQ(atLimit.body, "success");
  // The listed file gets cached, so the body was read as a real list and not merely let through by
  // its size.
  EXPECT_TRUE(WaitUntil([&] { return QueryCache(proxy_, "gen/10/listed.mp4") == "hit:hit"; }));
}

// The target host's own pages may use the control API; its origin is
// compared without case and without the scheme's default port.
TEST(IntegrationCtrlApiOrigins, TargetHostsOriginIsAllowed) {
  // The target is written with capitals and with :443, the default port of https, so both sides of
  // the comparison need the same treatment. No origin server is started, as the cache query is
  // answered without asking the target.
  ProxyUnderTest proxy("https://Media.Example.org:443");
  const struct {
    const char* origin;
    int status;
  } cases[] = {
      {"https://media.example.org", 200},
      {"https://MEDIA.example.org:443", 200},
      {"http://media.example.org", 403},
      {"https://media.example.org:8443", 403},
      {"https://example.org", 403},
  };
  // The refused rows differ from the target in one thing at a time: the scheme, the port, or the
  // host, where the parent domain does not count as the target.
  for (const auto& c : cases) {
    const FetchResponse res =
        HttpFetch({.url = proxy.Url() + "/veskapi/querycache", .headers = {{"Origin", c.origin}}});
    EXPECT_EQ(res.status, c.status) << c.origin;
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), c.status == 200 ? c.origin : "") << c.origin;
  }
}

TEST(IntegrationCtrlApiDisk, StatusWithoutVolumeLeavesDiskOut) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "plain-file", "x");
  Origin origin;
  // The cache path leads through a plain file, so no directory can be made there and there is no
  // volume to measure.
  ProxyUnderTest proxy(origin.Url(), {"-d", dir / "plain-file/cache"});
  const FetchResponse res = HttpFetch({.url = proxy.Url() + "/veskapi/status"});
  EXPECT_EQ(res.status, 200);
  // diskstatus is left out altogether instead of being sent as null or zeros, and the rest of the
  // status still arrives with 200. A client must therefore test for the key.
  EXPECT_EQ(Keys(ordered_json::parse(res.body)), (std::vector<std::string>{"config", "gstat"})) << res.body;
}

TEST(IntegrationCtrlApiHardwareId, DigestOfInterfacesAndScreen) {
  Origin origin;
  // Both proxies run on the same machine and see the same interfaces, so only the screen number
  // can make their digests differ.
  ProxyUnderTest screen0(origin.Url(), {"-s", "0"});
  ProxyUnderTest screen3(origin.Url(), {"-s", "3"});
  const auto id = [](const ProxyUnderTest& proxy) {
    const FetchResponse res = HttpFetch({.url = proxy.Url() + "/veskapi/hardwareid"});
    EXPECT_EQ(res.status, 200);
    // regex_match has to match the whole body, so nothing may follow the 32 lower-case hex digits,
    // not even a line end.
    EXPECT_TRUE(std::regex_match(res.body, std::regex("hardwareid:[0-9a-f]{32}"))) << res.body;
    return res.body;
  };
  const std::string first = id(screen0);
  // The second call must give the same text, so nothing that changes between calls, such as the
  // time, may go into the digest.
  EXPECT_EQ(id(screen0), first);
  EXPECT_NE(id(screen3), first);
  EXPECT_TRUE(screen0.WaitForLog("[CS]" + first + "\n"));
  EXPECT_TRUE(screen0.WaitForLog("[CS]index:"));
}

TEST(IntegrationCtrlApiPeers, OnlyLoopbackPeersReachTheControlApi) {
  const std::string address = NonLoopbackAddress();
  // Without such an address the outside peer cannot be played, so the test is skipped and not
  // failed.
  if (address.empty()) GTEST_SKIP() << "this machine has no IPv4 address outside 127.0.0.0/8";
  testsupport::TempDir files;
  testsupport::WriteFile(files / "open/file.txt", "open to all");
  Origin origin(files.path());
  ProxyUnderTest proxy(origin.Url());
  // A connection to the machine's own outside address normally has that address as its source too,
  // so one machine can play both the service and a peer that is not loopback.
  const std::string outside = "http://" + address + ":" + std::to_string(proxy.port());

  // "/veskapi/anything" answers 403 here but 497 to a local client, so the peer is turned away
  // before the path is looked at.
  for (const char* path : {"/veskapi/status", "/veskapi/log", "/veskapi/resetlog", "/veskapi/anything"}) {
    const FetchResponse res = HttpFetch({.url = outside + path});
    EXPECT_EQ(res.status, 403) << path << " " << res.error;
    EXPECT_EQ(res.body, "") << path;
  }
  const FetchResponse preload = HttpFetch({.method = "POST", .url = outside + "/veskapi/preload", .body = "[]"});
  EXPECT_EQ(preload.status, 403);
  // Accepted lists leave a SubmitRequest line in the log, so its absence shows that this list
  // never got as far as the jobs.
  EXPECT_EQ(proxy.LogText().find("SubmitRequest"), std::string::npos);

  // The limit covers only the control API: the same outside address still gets files through the
  // main route.
  const FetchResponse proxied = HttpFetch({.url = outside + "/open/file.txt"});
  EXPECT_EQ(proxied.status, 200) << proxied.error;
  EXPECT_EQ(proxied.body, "open to all");
  EXPECT_EQ(HttpFetch({.url = proxy.Url() + "/veskapi/status"}).status, 200);
}

}  // namespace
