#include <algorithm>
#include <thread>

#include "preload_fixture.h"
#include "vesk/preload/docdownload.h"
#include "vesk/preload/filedownload.h"
#include "vesk/preload/hlsdownload.h"
#include "vesk/core/vcacheconfig.h"

namespace preloadtest {
namespace {

using namespace vesk::preload;
using testsupport::WaitUntil;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

DownloadRequestPtr runningJob(const std::string& url) {
  auto job = CreateDownloadRequest(url);
  job->SetStatus(STATUS_RUNNING);
  return job;
}

TEST(PreloadUrls, CarriedQuery) {
  const struct {
    const char* url;
    const char* query;
  } cases[] = {
      {"http://o/v/index.m3u8?t=1", "t=1"},
      {"http://o/v/index.m3u8", ""},
      {"?t=1", ""},  // a "?" in first place carries nothing
      {"http://o/v/index.m3u8?a=1?b=2", "a=1?b=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(carriedQuery(c.url), c.query) << c.url;
}

TEST(PreloadUrls, HandleImageProcess) {
  const struct {
    const char* infoUrl;
    const char* expected;
  } cases[] = {
      {"http://o/doc/7/info.json?imageProcess=%3Fp%3Dw_800", "http://o/doc/7/1.png?p=w_800,file_1.png"},
      {"http://o/doc/7/info.json?imageProcess=a+b&imageProcess=c", "http://o/doc/7/1.pnga b,file_1.png"},
      {"http://o/doc/7/info.json?t=1", "http://o/doc/7/1.png"},
      {"http://o/doc/7/info.json?imageProcess=", "http://o/doc/7/1.png"},
      {"http://o/doc/7/info.json?imageProcess=%zz", "http://o/doc/7/1.png"},  // unparsable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handleImageProcess(c.infoUrl, "http://o/doc/7/1.png", "1.png"), c.expected) << c.infoUrl;
  }
}

TEST_F(PreloadTest, HlsPartUrls) {
  const struct {
    const char* what;
    const char* jobUrl;
    const char* playlist;
    std::vector<std::string> parts;
  } cases[] = {
      {"line feeds", "http://127.0.0.1:8876/v/7/index.m3u8?t=1", "#EXTM3U\n#EXTINF:4,\na.ts\n\n#EXTINF:4,\nb.ts\n",
       {"http://127.0.0.1:8876/v/7/a.ts?t=1", "http://127.0.0.1:8876/v/7/b.ts?t=1"}},
      {"carriage returns", "http://127.0.0.1:8876/v/7/index.m3u8?t=1", "#EXTM3U\r\n#EXTINF:4,\r\na.ts\r\n\r\n#EXTINF:4,\r\nb.ts",
       {"http://127.0.0.1:8876/v/7/a.ts?t=1", "http://127.0.0.1:8876/v/7/b.ts?t=1"}},
      {"segment with its own query", "http://127.0.0.1:8876/v/8/index.m3u8?t=1", "a.ts?k=v\n", {"http://127.0.0.1:8876/v/8/a.ts?k=v&t=1"}},
      {"absolute segment stays behind the base", "http://127.0.0.1:8876/v/9/index.m3u8", "http://cdn/x.ts\n",
       {"http://127.0.0.1:8876/v/9/http://cdn/x.ts"}},
      {"no segments", "http://127.0.0.1:8876/v/10/index.m3u8", "#EXTM3U\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client->Set(c.jobUrl, Answer{200, c.playlist});
    const size_t before = client->RequestCount();
    auto job = runningJob(c.jobUrl);
    hlsDownload(job);

    auto requested = client->Requested();
    requested.erase(requested.begin(), requested.begin() + std::ptrdiff_t(before));
    ASSERT_FALSE(requested.empty());
    EXPECT_EQ(requested.front(), c.jobUrl);
    requested.erase(requested.begin());
    EXPECT_EQ(sorted(requested), sorted(c.parts));

    // Parts count down before they count themselves finished.
    ASSERT_TRUE(WaitUntil([&] { return job->Progress().downloadChunk == int32_t(c.parts.size()); }));
    const auto p = job->Progress();
    EXPECT_EQ(p.chunkNum, int32_t(c.parts.size()));
    EXPECT_EQ(p.downloadSize, int64_t(4 * c.parts.size()));
    EXPECT_EQ(job->Status.load(), STATUS_RUNNING);
  }
  EXPECT_NE(Log().find("M3u8文件, 开始下载: index.m3u8?t=1\n"), std::string::npos);
  EXPECT_NE(Log().find("文件: a.ts?t=1, 下载完成, 大小:4\n"), std::string::npos);
}

TEST_F(PreloadTest, DocumentJobs) {
  const struct {
    const char* what;
    const char* jobUrl;
    const char* info;
    int32_t status;
    std::vector<std::string> parts;
  } cases[] = {
      {"image process and carried query", "http://127.0.0.1:8876/doc/1/info.json?imageProcess=%3Fp%3Dw_800",
       R"({"title":"t","pages":[{"name":"1.png","index":1}]})", STATUS_RUNNING,
       {"http://127.0.0.1:8876/doc/1/1.png?p=w_800,file_1.png&imageProcess=%3Fp%3Dw_800"}},
      {"plain pages, keys in any case", "http://127.0.0.1:8876/doc/2/info.json?t=1",
       R"({"PAGES":[{"Name":"1.png"},{"NAME":"2.png","index":2}],"extra":[1]})", STATUS_RUNNING,
       {"http://127.0.0.1:8876/doc/2/1.png?t=1", "http://127.0.0.1:8876/doc/2/2.png?t=1"}},
      {"empty pages", "http://127.0.0.1:8876/doc/3/info.json", R"({"pages":[]})", STATUS_RUNNING, {}},
      {"absent pages", "http://127.0.0.1:8876/doc/4/info.json", R"({"title":"x"})", STATUS_RUNNING, {}},
      {"index as text", "http://127.0.0.1:8876/doc/5/info.json", R"({"pages":[{"name":"1.png","index":"1"}]})", STATUS_ERRORED,
       {}},
      {"title as number", "http://127.0.0.1:8876/doc/6/info.json", R"({"title":5,"pages":[{"name":"1.png"}]})", STATUS_ERRORED,
       {}},
      {"not JSON", "http://127.0.0.1:8876/doc/7/info.json", "<html>", STATUS_ERRORED, {}},
      {"JSON array", "http://127.0.0.1:8876/doc/8/info.json", "[]", STATUS_ERRORED, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client->Set(c.jobUrl, Answer{200, c.info});
    const size_t before = client->RequestCount();
    auto job = runningJob(c.jobUrl);
    documentDownload(job);

    auto requested = client->Requested();
    requested.erase(requested.begin(), requested.begin() + std::ptrdiff_t(before) + 1);
    EXPECT_EQ(sorted(requested), sorted(c.parts));
    EXPECT_EQ(job->Status.load(), c.status);
    EXPECT_EQ(job->Progress().chunkNum, int32_t(c.parts.size()));
    ASSERT_TRUE(WaitUntil([&] { return job->Progress().downloadChunk == int32_t(c.parts.size()); }));
  }
  EXPECT_NE(Log().find("文档开始下载: info.json?t=1\n"), std::string::npos);
  // Failures of the description itself write no line of their own.
  EXPECT_EQ(LogCount("[E]"), 0);
}

TEST_F(PreloadTest, FileJob) {
  const platform::Error cut = platform::Error::New("connection reset");
  const struct {
    const char* what;
    Answer answer;
    int32_t status;
    int64_t fileSize;
    const char* line;
  } cases[] = {
      {"with length", Answer{200, "0123456789"}, STATUS_RUNNING, 10, "文件f.bin, 下载完成.\n"},
      {"without length", Answer{200, "0123", false}, STATUS_RUNNING, -1, "文件f.bin, 文件大小: -1\n"},
      {"partial content", Answer{206, "0123"}, STATUS_RUNNING, 4, "文件f.bin, 下载完成.\n"},
      {"not found", Answer{404}, STATUS_ERRORED, 0,
       "文件f.bin, 无法获取文件信息.\nserver status code '404' error\n"},
      {"transport error", Answer::Refused(cut), STATUS_ERRORED, 0,
       "文件f.bin, 无法获取文件信息.\nconnection reset\n"},
      {"body cut short", Answer::CutShort("01", cut), STATUS_ERRORED, 2, "文件f.bin, 读取文件流失败.\nconnection reset\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client->Set("http://127.0.0.1:8876/f.bin", c.answer);
    auto job = runningJob("http://127.0.0.1:8876/f.bin");
    fileDownload(job);
    EXPECT_EQ(job->Status.load(), c.status);
    EXPECT_EQ(job->Progress().fileSize, c.fileSize);
    EXPECT_EQ(job->Progress().downloadSize, 0);
    EXPECT_NE(Log().find(c.line), std::string::npos) << Log();
  }
}

TEST_F(PreloadTest, NamesAreNotFormatDirectives) {
  const std::string url = "http://127.0.0.1:8876/%dd%e0.m3u8";
  client->Set(url, Answer{200, "p%s%n.ts\n"});
  auto job = runningJob(url);
  hlsDownload(job);
  ASSERT_TRUE(WaitUntil([&] { return job->Progress().downloadChunk == 1; }));
  fileDownload(runningJob("http://127.0.0.1:8876/%s%n.bin"));

  EXPECT_NE(Log().find("M3u8文件, 开始下载: %dd%e0.m3u8\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("文件: p%s%n.ts, url: http://127.0.0.1:8876/p%s%n.ts\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("文件%s%n.bin, 开始下载.\n"), std::string::npos) << Log();
}

// Holds all but `free` part slots for the life of the object.
class SlotHolder {
 public:
  explicit SlotHolder(int free) : held_(8 - free) {
    for (int i = 0; i < held_; ++i) downloadCh().acquire();
  }
  ~SlotHolder() { release(); }
  void release() {
    for (; held_ > 0; --held_) downloadCh().release();
  }

 private:
  int held_;
};

TEST_F(PreloadTest, FailedPartStopsJobBeforeNextPart) {
  const std::string jobUrl = "http://127.0.0.1:8876/v/1/index.m3u8";
  client->Set(jobUrl, Answer{200, "a.ts\nb.ts\nc.ts\n"});
  client->Set("http://127.0.0.1:8876/v/1/a.ts", Answer{404});
  client->Hold("http://127.0.0.1:8876/v/1/b.ts");
  auto job = runningJob(jobUrl);
  bool bStarted = false;
  {
    // With one free slot, "b" can only start on the slot "a" gives back
    // after failing, so "c" always sees the failure and never starts.
    SlotHolder slots(1);
    hlsDownload(job);  // returns without waiting for "b"
    EXPECT_EQ(job->Status.load(), STATUS_ERRORED);
    // "a" counts itself finished after giving its slot back.
    ASSERT_TRUE(WaitUntil([&] { return job->Progress().downloadChunk == 1; }));
    // "b" started only if it passed its state test before "a" failed; then it
    // holds the one slot.
    bStarted = !downloadCh().try_acquire();
    if (!bStarted) downloadCh().release();
  }
  client->Open("http://127.0.0.1:8876/v/1/b.ts");
  ASSERT_TRUE(WaitUntil([&] { return job->Progress().downloadChunk == (bStarted ? 2 : 1); }));
  EXPECT_EQ(client->WasRequested("http://127.0.0.1:8876/v/1/b.ts"), bStarted);
  EXPECT_FALSE(client->WasRequested("http://127.0.0.1:8876/v/1/c.ts"));
  EXPECT_EQ(job->Progress().chunkNum, 3);
  EXPECT_NE(Log().find("文件: a.ts, 请求失败\nserver status code '404' error\n"), std::string::npos) << Log();
}

TEST_F(PreloadTest, NinthPartWaitsForSlot) {
  const std::string jobUrl = "http://127.0.0.1:8876/v/2/index.m3u8";
  std::string playlist;
  for (int i = 0; i < 9; ++i) {
    playlist += std::to_string(i) + ".ts\n";
    client->Hold("http://127.0.0.1:8876/v/2/" + std::to_string(i) + ".ts");
  }
  client->Set(jobUrl, Answer{200, playlist});
  auto job = runningJob(jobUrl);
  std::thread worker([&] { hlsDownload(job); });

  ASSERT_TRUE(WaitUntil([&] { return client->RequestCount() == 9; }));  // playlist + 8 parts
  EXPECT_FALSE(client->WasRequested("http://127.0.0.1:8876/v/2/8.ts"));
  client->Open("http://127.0.0.1:8876/v/2/3.ts");
  ASSERT_TRUE(WaitUntil([&] { return client->WasRequested("http://127.0.0.1:8876/v/2/8.ts"); }));

  for (int i = 0; i < 9; ++i) client->Open("http://127.0.0.1:8876/v/2/" + std::to_string(i) + ".ts");
  worker.join();
  ASSERT_TRUE(WaitUntil([&] { return job->Progress().downloadChunk == 9; }));
  EXPECT_EQ(job->Progress().downloadSize, 9 * 4);
  EXPECT_EQ(job->Status.load(), STATUS_RUNNING);
}

TEST_F(PreloadTest, MakeRequestAcceptsOnly200And206) {
  const platform::Error refused = platform::Error::New("connection refused");
  const struct {
    Answer answer;
    std::string err;
  } cases[] = {
      {Answer{200}, ""},
      {Answer{206}, ""},
      {Answer{204}, "server status code '204' error"},
      {Answer{404}, "server status code '404' error"},
      {Answer{503}, "server status code '503' error"},
      {Answer::Refused(refused), "connection refused"},
  };
  const auto job = runningJob("http://127.0.0.1:8876/x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    client->Set("http://127.0.0.1:8876/x", c.answer);
    const int closes = client->Closes();
    auto res = makeRequest("GET", "http://127.0.0.1:8876/x", *job);
    EXPECT_EQ(res.err.Text(), c.err);
    EXPECT_EQ(res.value == nullptr, !c.err.empty());
    if (res.value) res.value->Close();
    // A refused status closes the response; the caller closes an accepted one.
    EXPECT_EQ(client->Closes(), closes + (c.answer.err ? 0 : 1));
  }
}

// A body being read stops at the cancel, whether a file job's own or a part's.
TEST_F(PreloadTest, CancelStopsABodyBeingRead) {
  const struct {
    const char* jobUrl;
    const char* endlessUrl;
    void (*run)(const DownloadRequestPtr&);
  } cases[] = {
      {"http://127.0.0.1:8876/stop/f.bin", "http://127.0.0.1:8876/stop/f.bin", fileDownload},
      {"http://127.0.0.1:8876/stop/index.m3u8", "http://127.0.0.1:8876/stop/a.ts", hlsDownload},
  };
  client->Set("http://127.0.0.1:8876/stop/index.m3u8", Answer{200, "a.ts\n"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jobUrl);
    auto open = std::make_shared<std::atomic<bool>>(true);
    client->Set(c.endlessUrl, Answer::Endless(open));
    auto job = runningJob(c.jobUrl);
    std::atomic<bool> returned{false};
    std::thread worker([&] {
      c.run(job);
      returned = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return client->WasRequested(c.endlessUrl); }));
    job->SetStatus(STATUS_CANCELLED);
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
    *open = false;  // ends the body for a reader that ignores the cancel
    worker.join();
    EXPECT_EQ(job->Status.load(), STATUS_CANCELLED);
    EXPECT_EQ(LogCount("下载完成"), 0) << Log();
  }
}

// Playlists and document descriptions are read into memory only up to 16 MiB.
TEST_F(PreloadTest, JobTextsOver16MiBAreRefused) {
  const struct {
    const char* what;
    std::string head;  // padded with spaces to the size
    int64_t size;
    bool read;
  } cases[] = {
      {"playlist at the limit", "a.ts\n#", kMaxJobTextBytes, true},
      {"playlist over the limit", "a.ts\n#", kMaxJobTextBytes + 1, false},
      {"document at the limit", R"({"pages":[{"name":"a.ts"}]})", kMaxJobTextBytes, true},
      {"document over the limit", R"({"pages":[{"name":"a.ts"}]})", kMaxJobTextBytes + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool playlist = c.head[0] == 'a';
    const std::string dir = std::string("http://127.0.0.1:8876/cap/") + (c.read ? "in" : "out") + (playlist ? "/p" : "/d");
    const std::string jobUrl = dir + (playlist ? "/index.m3u8" : "/info.json");
    std::string text = c.head;
    text.resize(size_t(c.size), ' ');
    client->Set(jobUrl, Answer{200, std::move(text)});
    auto job = runningJob(jobUrl);
    if (playlist) {
      hlsDownload(job);
    } else {
      documentDownload(job);
    }
    EXPECT_EQ(job->Status.load(), c.read ? STATUS_RUNNING : STATUS_ERRORED);
    EXPECT_EQ(client->WasRequested(dir + "/a.ts"), c.read);
  }
}

// Jobs fetch addresses of this service, and none of its control API.
TEST(PreloadUrls, OnlyThisServiceMayBeFetched) {
  const int port = vesk::cacheCofig().GetProxyPort();
  vesk::cacheCofig().SetProxyPort(8876);
  const struct {
    const char* url;
    bool allowed;
    bool controlApi = false;
  } cases[] = {
      {"http://127.0.0.1:8876/v/a.mp4", true},
      {"http://127.0.0.1:8876", true},
      {"http://127.8.9.10:8876/a.ts", true},
      {"http://localhost:8876/a.ts?x=1", true},
      {"http://LocalHost:8876/a.ts", true},
      {"http://[::1]:8876/a.ts", true},
      {"HTTP://127.0.0.1:8876/a.ts", true},
      {"http://127.0.0.1:8877/a.ts", false},  // another service of this machine
      {"http://127.0.0.1/a.ts", false},
      {"https://127.0.0.1:8876/a.ts", false},
      {"ftp://127.0.0.1:8876/a.ts", false},
      {"http://169.254.169.254:8876/latest", false},
      {"http://192.168.1.1:8876/", false},
      {"http://localhost.example.org:8876/", false},
      {"http://user@127.0.0.1:8876/a.ts", false},
      {"http://127.1:8876/a.ts", false},
      {"http://0x7f000001:8876/a.ts", false},
      {"http://127.0.0.1:8876\\@example.org/", false},
      {"/v/a.mp4", false},
      {"", false},
      // The control API, its path decoded once and cleaned as the server routes it.
      {"http://127.0.0.1:8876/veskapi/resetlog", true, true},
      {"http://127.0.0.1:8876/veskapi/", true, true},
      {"http://127.0.0.1:8876/veskapi", true, true},  // redirected to "/veskapi/"
      {"http://127.0.0.1:8876/veskapi?x=1", true, true},
      {"http://127.0.0.1:8876/%76eskapi/hardwareid", true, true},
      {"http://127.0.0.1:8876/%76%65%73%6B%61%70%69%2Fhardwareid", true, true},
      {"http://127.0.0.1:8876/v/7/../../veskapi/resetlog", true, true},
      {"http://127.0.0.1:8876/v/%2e%2e/veskapi/log", true, true},
      {"http://127.0.0.1:8876/v/..%2Fveskapi/log", true, true},
      {"http://127.0.0.1:8876//veskapi/log", true, true},
      {"http://127.0.0.1:8876/./veskapi/log", true, true},
      {"/veskapi/status", false, true},
      {"../../veskapi/resetlog", false, true},
      {"http://127.0.0.1:8876/veskapix/a", true},
      {"http://127.0.0.1:8876/v/veskapi/a.ts", true},
      {"http://127.0.0.1:8876/VESKAPI/status", true},  // routes match case
      {"http://127.0.0.1:8876/%2576eskapi/log", true},  // decoded once: "/%76eskapi/log"
      {"http://127.0.0.1:8876/a.ts?u=/veskapi/log", true},
      {"http://127.0.0.1:8876/a.ts#/veskapi/log", true},
      {"http://127.0.0.1:8876/%zz/veskapi/log", false},  // no URL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsServiceUrl(c.url), c.allowed) << c.url;
    EXPECT_EQ(IsControlApiUrl(c.url), c.controlApi) << c.url;
  }
  vesk::cacheCofig().SetProxyPort(port);
}

// The client follows no redirect itself; one to this service is followed,
// up to 10 in a row, any other fails the request without reaching it.
TEST_F(PreloadTest, RedirectsOnlyToThisService) {
  const std::string self = "http://127.0.0.1:8876";
  const auto job = runningJob(self + "/r/a.bin");
  const struct {
    const char* what;
    std::string location;
    std::string target;  // where the redirect leads
    std::string err;
  } cases[] = {
      {"relative", "/r/b.bin", self + "/r/b.bin", ""},
      {"localhost", "http://localhost:8876/r/c.bin", "http://localhost:8876/r/c.bin", ""},
      {"another host", "http://169.254.169.254/latest", "http://169.254.169.254/latest",
       "redirect to a refused address: http://169.254.169.254/latest"},
      {"another port", "http://127.0.0.1:9/r", "http://127.0.0.1:9/r", "redirect to a refused address: http://127.0.0.1:9/r"},
      {"https", "https://127.0.0.1:8876/r", "https://127.0.0.1:8876/r",
       "redirect to a refused address: https://127.0.0.1:8876/r"},
      {"control API", "/veskapi/resetlog", self + "/veskapi/resetlog",
       "redirect to a refused address: /veskapi/resetlog"},
      {"control API, escaped", "../%76eskapi/log", self + "/%76eskapi/log",
       "redirect to a refused address: ../%76eskapi/log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client->Set(self + "/r/a.bin", Answer::Redirect(302, c.location));
    auto res = makeRequest("GET", self + "/r/a.bin", *job);
    EXPECT_EQ(res.err.Text(), c.err);
    EXPECT_EQ(client->WasRequested(c.target), c.err.empty());
    if (res.value) res.value->Close();
  }

  // A chain of 10 redirects is followed, an 11th is not.
  for (int i = 0; i < 11; ++i) {
    client->Set(self + "/chain/" + std::to_string(i), Answer::Redirect(307, "/chain/" + std::to_string(i + 1)));
  }
  auto ten = makeRequest("GET", self + "/chain/1", *job);
  EXPECT_FALSE(ten.err) << ten.err.Text();
  if (ten.value) ten.value->Close();
  auto eleven = makeRequest("GET", self + "/chain/0", *job);
  EXPECT_EQ(eleven.err.Text(), "stopped after 10 redirects");
}

// Every fetch of a job goes to this service and never to its control API:
// its own URL, and each part, also of a job URL without a path, whose lines
// must not become hosts.
TEST_F(PreloadTest, JobsFetchOnlyThisService) {
  const auto ownUrlAsPart = [](const DownloadRequestPtr& job) { downloadParts(job, {job->url}); };
  const struct {
    const char* what;
    void (*run)(const DownloadRequestPtr&);
    std::string jobUrl;
    Answer answer;
    std::vector<std::string> requested;
    int32_t status;
    std::string log;
  } cases[] = {
      {"playlist without a path", hlsDownload, "http://127.0.0.1:8876?x.m3u8", Answer{200, "169.254.169.254/latest\n"},
       {"http://127.0.0.1:8876?x.m3u8", "http://127.0.0.1:8876/169.254.169.254/latest?x.m3u8"}, STATUS_RUNNING,
       "文件: latest?x.m3u8, 下载完成, 大小:4\n"},
      {"document without a path", documentDownload, "http://localhost:8876?info.json",
       Answer{200, R"({"pages":[{"name":"192.168.1.1/a.png"}]})"},
       {"http://localhost:8876?info.json", "http://localhost:8876/192.168.1.1/a.png?info.json"}, STATUS_RUNNING,
       "文件: a.png?info.json, 下载完成, 大小:4\n"},
      {"file elsewhere", fileDownload, "http://192.168.1.1:8876/a.bin", Answer{}, {}, STATUS_ERRORED,
       "文件a.bin, 无法获取文件信息.\nnot an address of this service: http://192.168.1.1:8876/a.bin\n"},
      {"playlist elsewhere", hlsDownload, "http://192.168.1.1:8876/v/index.m3u8", Answer{200, "a.ts\n"}, {},
       STATUS_ERRORED, "M3u8文件, 开始下载: index.m3u8\n"},
      {"page named beyond ASCII, sent encoded", documentDownload, "http://127.0.0.1:8876/doc/9/info.json",
       Answer{200, R"({"pages":[{"name":"第1页.png"}]})"},
       {"http://127.0.0.1:8876/doc/9/info.json", "http://127.0.0.1:8876/doc/9/%E7%AC%AC1%E9%A1%B5.png"}, STATUS_RUNNING,
       "文件: 第1页.png, 下载完成, 大小:4\n"},
      {"part elsewhere", ownUrlAsPart, "http://10.0.0.1:8876/p.ts", Answer{}, {}, STATUS_ERRORED,
       "文件: p.ts, 请求失败\nnot an address of this service: http://10.0.0.1:8876/p.ts\n"},
      {"playlist line climbing to the control API", hlsDownload, "http://127.0.0.1:8876/v/7/index.m3u8",
       Answer{200, "../../veskapi/resetlog\n"}, {"http://127.0.0.1:8876/v/7/index.m3u8"}, STATUS_ERRORED,
       "文件: resetlog, 请求失败\nan address of the control API: http://127.0.0.1:8876/v/7/../../veskapi/resetlog\n"},
      {"playlist line escaped", hlsDownload, "http://127.0.0.1:8876/v/8/index.m3u8",
       Answer{200, "#EXTM3U\r\n../../%76eskapi/hardwareid\r\n"}, {"http://127.0.0.1:8876/v/8/index.m3u8"},
       STATUS_ERRORED,
       "文件: hardwareid, 请求失败\nan address of the control API: http://127.0.0.1:8876/v/8/../../%76eskapi/hardwareid\n"},
      {"document page in the control API", documentDownload, "http://127.0.0.1:8876/doc/1/info.json",
       Answer{200, R"({"pages":[{"name":"../../veskapi/log"}]})"}, {"http://127.0.0.1:8876/doc/1/info.json"},
       STATUS_ERRORED, "文件: log, 请求失败\nan address of the control API: http://127.0.0.1:8876/doc/1/../../veskapi/log\n"},
      {"file in the control API", fileDownload, "http://127.0.0.1:8876/veskapi/status", Answer{}, {}, STATUS_ERRORED,
       "文件status, 无法获取文件信息.\nan address of the control API: http://127.0.0.1:8876/veskapi/status\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client->Set(c.jobUrl, c.answer);
    const size_t before = client->RequestCount();
    auto job = runningJob(c.jobUrl);
    c.run(job);
    ASSERT_TRUE(WaitUntil([&] { return job->Progress().downloadChunk == job->Progress().chunkNum; }));
    auto requested = client->Requested();
    requested.erase(requested.begin(), requested.begin() + std::ptrdiff_t(before));
    EXPECT_EQ(requested, c.requested);
    EXPECT_EQ(job->Status.load(), c.status);
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
  }
}

// The jobs' own client refuses every scheme but http and https.
TEST(PreloadClient, DefaultClientAllowsOnlyHttpAndHttps) {
  SetDownloadClient(nullptr);
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1:9/x", "gopher://127.0.0.1:9/x"}) {
    platform::ClientRequest request;
    request.url = url;
    auto res = downloadClient()->Do(request);
    EXPECT_TRUE(res.err) << url;
    EXPECT_EQ(res.value, nullptr) << url;
  }
}

}  // namespace
}  // namespace preloadtest
