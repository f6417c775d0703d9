// Fills of the real veskProxy in front of the scripted origin: one fetch per
// resource however many clients read it, each at its own pace, and exact
// bytes when the origin cuts the fill.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <memory>

#include "../support/cache_files.h"
#include "../support/http_fetch.h"
#include "../support/origin.h"
#include "../support/process.h"
#include "../support/proxy.h"
#include "../support/raw_client.h"
#include "../support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FetchResponse;
using testsupport::FilesBelow;
using testsupport::Origin;
using testsupport::ProxyUnderTest;
using testsupport::RawClient;
using testsupport::SizeOf;
using testsupport::WaitUntil;

constexpr int64_t kMiB = 1048576;
constexpr const char* kHeadEnd = "\r\n\r\n";

class IntegrationFills : public ::testing::Test {
 protected:
  IntegrationFills() : origin_(files_.path()), proxy_(origin_.Url(), {"-u", "U7", "-e", "E9"}) {}

  FetchResponse Get(const std::string& target, const std::string& range = "") {
    testsupport::FetchRequest request{.url = proxy_.Url() + target, .timeout = std::chrono::seconds(120)};
    if (!range.empty()) request.headers.emplace_back("Range", range);
    return testsupport::HttpFetch(request);
  }

  // Fetches the origin received for `path`, whatever their query.
  std::vector<testsupport::OriginRequest> Fetches(const std::string& path) const {
    std::vector<testsupport::OriginRequest> out;
    for (const auto& r : origin_.Requests()) {
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    }
    return out;
  }

  std::string CacheRoot() const {
    for (const auto& entry : fs::directory_iterator(proxy_.CacheDir())) {
      if (entry.is_directory()) return entry.path().string();
    }
    return "";
  }

  bool WaitForCopy(const std::string& relative, int64_t size) {
    return WaitUntil([&] { return !CacheRoot().empty() && SizeOf(CacheRoot() + "/" + relative) == size; },
                     std::chrono::seconds(60));
  }

  bool WaitForNoDownloads() { return WaitUntil([&] { return !testsupport::HasDownloads(proxy_.CacheDir()); }); }

  // Asks for `target` from each start (0: the whole resource): the first
  // request starts the fill, the others come together once it is writing.
  std::vector<FetchResponse> GetFromStarts(const std::string& target, const std::vector<int64_t>& starts) {
    std::vector<FetchResponse> answers(starts.size());
    testsupport::RunTogether(int(starts.size()), [&](int i) {
      if (i > 0 && !WaitUntil([&] { return testsupport::HasDownloads(proxy_.CacheDir()); })) return;
      answers[i] = Get(target, starts[i] == 0 ? "" : "bytes=" + std::to_string(starts[i]) + "-");
    });
    return answers;
  }

  testsupport::TempDir files_;
  Origin origin_;
  ProxyUnderTest proxy_;
};

// The preload and the player's own request of the first segment, in either
// order, share one fetch; the player's bytes flow while the fill runs.
TEST_F(IntegrationFills, PreloadAndPlayerShareOneFetchOfTheFirstSegment) {
  const int64_t size = 2 * kMiB;
  const std::string segment = "/p/8/seg-0.ts?rate=" + std::to_string(kMiB);  // two seconds of body
  testsupport::WriteFile(files_ / "p/8/index.m3u8", "#EXTM3U\n#EXTINF:10.0,\n" + segment.substr(5) + "\n");
  testsupport::WriteFile(files_ / "p/8/seg-0.ts", Origin::GenBytes(0, size));
  ASSERT_EQ(Get("/p/8/index.m3u8").status, 200);
  ASSERT_TRUE(WaitForCopy("p/8/index.m3u8", SizeOf(files_ / "p/8/index.m3u8")));

  ASSERT_EQ(Get("/p/8/index.m3u8?preloadMode=auto").status, 200);
  RawClient player(proxy_.port());
  player.Send("GET " + segment + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string head = player.ReadUntil(kHeadEnd);
  const size_t bodyAt = head.find(kHeadEnd) + 4;
  ASSERT_NE(head.find(kHeadEnd), std::string::npos);
  EXPECT_NE(head.find("Vesk-Proxy: caching\r\n"), std::string::npos) << head;
  ASSERT_TRUE(WaitUntil([&] { return player.ReadUntil(kHeadEnd).size() > bodyAt || player.ReadSome() > 0; }));
  EXPECT_EQ(SizeOf(CacheRoot() + "/p/8/seg-0.ts"), -1) << "the first bytes came only after the fill ended";

  ASSERT_TRUE(player.ReadToEnd());
  EXPECT_TRUE(player.ReadUntil(kHeadEnd).substr(bodyAt) == Origin::GenBytes(0, size));
  ASSERT_TRUE(WaitForCopy("p/8/seg-0.ts", size));
  ASSERT_TRUE(proxy_.WaitForLog("follow fill:"));
  EXPECT_EQ(Fetches("/p/8/seg-0.ts").size(), 1u);
}

// A cold playlist asked with preloadMode=auto lands its first segment in the
// cache however its own copy's publishing is timed: by a client that closes
// its connection with the answer, and with every flush of the service held
// up for 200 ms. The player's request is then a hit.
TEST_F(IntegrationFills, ColdPlaylistPreloadLandsItsFirstSegment) {
  const std::string segment = Origin::GenBytes(0, 70000);
  const struct {
    const char* dir;
    bool slowFlush;
  } cases[] = {{"p/close", false}, {"p/slowflush", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    std::unique_ptr<testsupport::ChildProcess> tracer;
    if (c.slowFlush) {
      std::string notTraced;
      tracer = testsupport::TraceProcess(
          proxy_.process().pid(), {"-f", "-e", "trace=fsync", "-e", "inject=fsync:delay_enter=200000", "-o", "/dev/null"},
          notTraced);
      if (!tracer) {
        std::cerr << "slow flush case skipped: " << notTraced << "\n";
        continue;
      }
    }
    const std::string dir = c.dir;
    testsupport::WriteFile(files_ / (dir + "/index.m3u8"), "#EXTM3U\n#EXTINF:10.0,\nseg-0.ts\n#EXTINF:10.0,\nseg-1.ts\n");
    testsupport::WriteFile(files_ / (dir + "/seg-0.ts"), segment);
    RawClient client(proxy_.port());
    client.Send("GET /" + dir + "/index.m3u8?preloadMode=auto HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(client.ReadToEnd());
    EXPECT_EQ(client.ReadUntil(kHeadEnd).rfind("HTTP/1.1 200 ", 0), 0u);

    ASSERT_TRUE(WaitForCopy(dir + "/seg-0.ts", int64_t(segment.size())));
    const FetchResponse player = Get("/" + dir + "/seg-0.ts");
    EXPECT_EQ(player.headers.Get("Vesk-Proxy"), "hit");
    EXPECT_TRUE(player.body == segment);
    EXPECT_EQ(Fetches("/" + dir + "/seg-0.ts").size(), 1u);
    EXPECT_EQ(Fetches("/" + dir + "/seg-1.ts").size(), 0u);
  }
}

// The player's request for the first segment before the preload asks for
// it, while the preload's fill runs, and after it has landed: one fetch
// each time, and the player gets every byte.
TEST_F(IntegrationFills, PlayerAndPreloadShareOneFetchWhateverComesFirst) {
  const int64_t size = kMiB;
  enum class When { kBefore, kDuring, kAfter };
  const struct {
    const char* dir;
    When when;
  } cases[] = {{"p/before", When::kBefore}, {"p/during", When::kDuring}, {"p/after", When::kAfter}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = c.dir;
    // One second of body.
    const std::string segment = "/" + dir + "/seg-0.ts?rate=" + std::to_string(size);
    testsupport::WriteFile(files_ / (dir + "/index.m3u8"), "#EXTM3U\n#EXTINF:10.0,\n" + segment.substr(dir.size() + 2) + "\n");
    testsupport::WriteFile(files_ / (dir + "/seg-0.ts"), Origin::GenBytes(0, size));
    ASSERT_EQ(Get("/" + dir + "/index.m3u8").status, 200);
    ASSERT_TRUE(WaitForCopy(dir + "/index.m3u8", SizeOf(files_ / (dir + "/index.m3u8"))));
    ASSERT_TRUE(WaitForNoDownloads());
    const auto preload = [&] { ASSERT_EQ(Get("/" + dir + "/index.m3u8?preloadMode=auto").status, 200); };

    RawClient player(proxy_.port());
    const auto playerAsks = [&] {
      player.Send("GET " + segment + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    };
    switch (c.when) {
      case When::kBefore:
        playerAsks();
        ASSERT_TRUE(WaitUntil([&] { return testsupport::HasDownloads(proxy_.CacheDir()); }));
        preload();
        break;
      case When::kDuring:
        preload();
        ASSERT_TRUE(WaitUntil([&] { return testsupport::HasDownloads(proxy_.CacheDir()); }));
        playerAsks();
        break;
      case When::kAfter:
        preload();
        ASSERT_TRUE(WaitForCopy(dir + "/seg-0.ts", size));
        playerAsks();
        break;
    }
    ASSERT_TRUE(player.ReadToEnd());
    const std::string answer = player.ReadUntil(kHeadEnd);
    const size_t bodyAt = answer.find(kHeadEnd);
    ASSERT_NE(bodyAt, std::string::npos);
    EXPECT_NE(answer.find(c.when == When::kAfter ? "Vesk-Proxy: hit\r\n" : "Vesk-Proxy: caching\r\n"),
              std::string::npos)
        << answer.substr(0, bodyAt);
    EXPECT_TRUE(answer.substr(bodyAt + 4) == Origin::GenBytes(0, size));
    ASSERT_TRUE(WaitForCopy(dir + "/seg-0.ts", size));
    EXPECT_EQ(Fetches("/" + dir + "/seg-0.ts").size(), 1u);
  }
}

// Whole and "bytes=N-" requests for one cold resource, at once behind the
// first: one fetch, exact answers, one complete copy. The starts lie within
// the first MiB, so none is far ahead of the fill (which would fetch its own
// range) even on a machine that starves the fill of CPU.
TEST_F(IntegrationFills, ConcurrentWholeAndRangeRequestsShareOneFetch) {
  constexpr int kClients = 20;
  const int64_t size = 64 * kMiB;
  const std::string target = "/gen/" + std::to_string(size) + "/m/a.mp4";
  const auto startOf = [&](int i) -> int64_t { return i % 2 == 0 ? 0 : i * 50000 + 7; };
  std::vector<int64_t> starts;
  for (int i = 0; i < kClients; ++i) starts.push_back(startOf(i));
  const std::vector<FetchResponse> answers = GetFromStarts(target + "?rate=" + std::to_string(32 * kMiB), starts);
  const std::string whole = Origin::GenBytes(0, size);
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const int64_t start = startOf(i);
    ASSERT_EQ(answers[i].status, start == 0 ? 200 : 206) << answers[i].error;
    EXPECT_EQ(answers[i].headers.Get("Vesk-Proxy"), "caching");
    EXPECT_EQ(answers[i].headers.Get("Content-Length"), std::to_string(size - start));
    if (start > 0) {
      EXPECT_EQ(answers[i].headers.Get("Content-Range"),
                "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    }
    EXPECT_TRUE(answers[i].body.size() == size_t(size - start) &&
                std::equal(answers[i].body.begin(), answers[i].body.end(), whole.begin() + start));
  }
  EXPECT_EQ(Fetches(target).size(), 1u);
  ASSERT_TRUE(WaitForCopy(target.substr(1), size));
  ASSERT_TRUE(WaitForNoDownloads());
  const std::string dir = CacheRoot() + "/gen/" + std::to_string(size) + "/m";
  EXPECT_EQ(FilesBelow(dir), std::vector<std::string>{"a.mp4"});
  testsupport::ExpectPublishedCopiesIntact(dir, size);
}

// A client that stops reading holds neither the fill nor another client.
TEST_F(IntegrationFills, StoppedReaderHoldsNeitherTheFillNorOthers) {
  const int64_t size = 16 * kMiB;
  const std::string path = "/gen/" + std::to_string(size) + "/s/a.mp4";
  const std::string target = path + "?rate=" + std::to_string(8 * kMiB);
  RawClient stopped(proxy_.port(), 4096);
  stopped.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_NE(stopped.ReadUntil(kHeadEnd).find(kHeadEnd), std::string::npos);

  auto other = Get(target);
  ASSERT_EQ(other.status, 200) << other.error;
  EXPECT_TRUE(other.body == Origin::GenBytes(0, size));
  // Published while the stopped client is still connected.
  ASSERT_TRUE(WaitForCopy(path.substr(1), size));
  EXPECT_EQ(Fetches(path).size(), 1u);
  stopped.Close();
  testsupport::ExpectPublishedCopiesIntact(CacheRoot() + "/gen/" + std::to_string(size) + "/s", size);
}

// The origin cuts the fill: every reader, one beyond the cut included,
// continues with a Range fetch of its rest, and nothing is published. The
// starts lie within the first MiB, so each reader follows the fill.
TEST_F(IntegrationFills, CutFillIsResumedByEachReaderAndNotPublished) {
  const int64_t size = 4 * kMiB;
  const int64_t cut = 800000;
  const std::string path = "/gen/" + std::to_string(size) + "/x/a.mp4";
  const std::string target = path + "?cutat=" + std::to_string(cut) + "&rate=" + std::to_string(cut);
  const std::vector<int64_t> starts = {0, 500000, 1000000};
  const std::vector<FetchResponse> answers = GetFromStarts(target, starts);
  for (size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(starts[i]);
    ASSERT_EQ(answers[i].status, starts[i] == 0 ? 200 : 206) << answers[i].error;
    EXPECT_TRUE(answers[i].body == Origin::GenBytes(starts[i], size - starts[i]));
  }
  const auto fetches = Fetches(path);
  ASSERT_GE(fetches.size(), 2u);
  EXPECT_LE(fetches.size(), 1 + starts.size());
  for (size_t i = 1; i < fetches.size(); ++i) {
    EXPECT_TRUE(fetches[i].Header("Range").ends_with("-" + std::to_string(size - 1))) << fetches[i].Header("Range");
  }
  ASSERT_TRUE(WaitForNoDownloads());
  EXPECT_TRUE(FilesBelow(CacheRoot() + "/gen/" + std::to_string(size) + "/x").empty());
}

// The origin cuts the fill, then changes the resource: the rest is asked
// with If-Range, and only the asked part of the same version continues an
// answer; otherwise the answer ends short, never spliced. Nothing is
// published.
TEST_F(IntegrationFills, CutFillResumesOnlyTheSameVersion) {
  const int64_t size = 2 * kMiB;
  const int64_t cut = 300000;
  const struct {
    const char* how;
    const char* ifRange;  // "" when the rest is not asked for
    bool whole;
  } cases[] = {
      {"etag", "\"v1\"", false},
      {"lastmod", "Tue, 14 Nov 2023 22:30:00 GMT", false},
      {"weak", "Tue, 14 Nov 2023 22:30:00 GMT", false},
      {"weakonly", "", false},
      {"none", "", false},
      {"resized", "\"same\"", false},
      {"unchanged", "\"same\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string dir = "/__fault/changed/" + std::to_string(size) + "/" + std::to_string(cut) + "/" + c.how;
    const std::string path = dir + "/a.mp4";
    const FetchResponse answer = Get(path);
    ASSERT_EQ(answer.status, 200) << answer.error;
    EXPECT_EQ(answer.headers.Get("Content-Length"), std::to_string(size));
    EXPECT_TRUE(answer.body == Origin::GenBytes(0, c.whole ? size : cut)) << answer.body.size();
    const auto fetches = Fetches(path);
    ASSERT_EQ(fetches.size(), std::string(c.ifRange).empty() ? 1u : 2u);
    if (fetches.size() == 2) {
      EXPECT_EQ(fetches[1].Header("Range"), "bytes=" + std::to_string(cut) + "-" + std::to_string(size - 1));
      EXPECT_EQ(fetches[1].Header("If-Range"), c.ifRange);
    }
    ASSERT_TRUE(WaitForNoDownloads());
    EXPECT_TRUE(FilesBelow(CacheRoot() + dir).empty());
  }
}

// Another process cuts a fill's download file while the origin pauses: a
// reader that joins then still gets the exact bytes (it reads through the
// fill's own descriptor, and fetches what the file no longer holds), the
// short file is never published, and the next request gets exact bytes too.
TEST_F(IntegrationFills, DownloadCutByAnotherProcessIsNeitherServedNorPublished) {
  const int64_t size = 4 * kMiB;
  const int64_t pauseAt = kMiB;
  const std::string dir = "/__fault/pause/" + std::to_string(size) + "/" + std::to_string(pauseAt) + "/3000";
  const std::string path = dir + "/t.mp4";
  auto first = std::async(std::launch::async, [&] { return Get(path); });
  const auto down = [&] {
    return CacheRoot() + path + "###.0." + std::to_string(size - 1) + "." + std::to_string(size) + ".down";
  };
  const bool paused = WaitUntil([&] { return SizeOf(down()) == pauseAt; });
  const bool cut = paused && ::truncate(down().c_str(), 0) == 0;
  const FetchResponse joined = Get(path);
  const FetchResponse firstAnswer = first.get();
  ASSERT_TRUE(cut);
  for (const FetchResponse* answer : {&firstAnswer, &joined}) {
    ASSERT_EQ(answer->status, 200) << answer->error;
    EXPECT_TRUE(answer->body == Origin::GenBytes(0, size)) << answer->body.size();
  }
  ASSERT_TRUE(WaitForNoDownloads());
  EXPECT_EQ(SizeOf(CacheRoot() + path), -1);
  const FetchResponse later = Get(path);
  ASSERT_EQ(later.status, 200) << later.error;
  EXPECT_TRUE(later.body == Origin::GenBytes(0, size));
  ASSERT_TRUE(WaitForCopy(path.substr(1), size));
  testsupport::ExpectPublishedCopiesIntact(CacheRoot() + dir, size);
}

// A seek far into a resource whose fill has just started (an index at the end
// of an MP4) does not wait for the fill: it fetches its own range.
TEST_F(IntegrationFills, SeekFarAheadOfAStartingFillFetchesItsOwnRange) {
  const int64_t size = 8 * kMiB;
  const int64_t seek = 7000000;
  // One byte, then nothing for 5 s: the fill has no pace yet.
  const std::string path = "/__fault/pause/" + std::to_string(size) + "/1/5000/seek.mp4";
  auto whole = std::async(std::launch::async, [&] { return Get(path); });
  ASSERT_TRUE(WaitUntil([&] { return testsupport::HasDownloads(proxy_.CacheDir()); }));
  const FetchResponse tail = Get(path, "bytes=" + std::to_string(seek) + "-");
  ASSERT_EQ(tail.status, 206) << tail.error;
  EXPECT_TRUE(tail.body == Origin::GenBytes(seek, size - seek));
  const auto fetches = Fetches(path);
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[1].Header("Range"), "bytes=" + std::to_string(seek) + "-");
  EXPECT_TRUE(whole.get().body == Origin::GenBytes(0, size));
}

}  // namespace
