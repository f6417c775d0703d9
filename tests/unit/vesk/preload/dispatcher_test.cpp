#include <set>
#include <thread>

#include "preload_fixture.h"
#include "vesk/preload/request.h"

namespace preloadtest {
namespace {

using namespace vesk::preload;
using testsupport::WaitUntil;

bool hasStatus(const DownloadRequestPtr& job, int32_t status) { return job->Status.load() == status; }

class DispatcherTest : public PreloadTest {
 protected:
  // A file job whose fetch waits until the test opens it.
  DownloadRequestPtr heldJob(const std::string& url, std::optional<std::string> tag = std::nullopt) {
    client->Hold(url);
    auto job = CreateDownloadRequest(url);
    job->Tag = std::move(tag);
    return job;
  }
};

TEST_F(DispatcherTest, RunsTwoJobsAtOnce) {
  auto a = heldJob("http://127.0.0.1:8876/two/a.bin");
  auto b = heldJob("http://127.0.0.1:8876/two/b.bin");
  auto c = heldJob("http://127.0.0.1:8876/two/c.bin");
  for (const auto& job : {a, b, c}) job->Submit();

  ASSERT_TRUE(WaitUntil([&] { return client->WasRequested(a->url) && client->WasRequested(b->url); }));
  // Both slots are taken, so the third job stays pending.
  EXPECT_TRUE(hasStatus(a, STATUS_RUNNING));
  EXPECT_TRUE(hasStatus(b, STATUS_RUNNING));
  EXPECT_TRUE(hasStatus(c, STATUS_PENDING));
  EXPECT_FALSE(client->WasRequested(c->url));

  client->Open(a->url);
  ASSERT_TRUE(WaitUntil([&] { return client->WasRequested(c->url); }));
  EXPECT_TRUE(hasStatus(a, STATUS_FINISHED));

  client->Open(b->url);
  client->Open(c->url);
  ASSERT_TRUE(WaitUntil([&] { return LogCount("Request Finished.\n") == 3; }));
  EXPECT_TRUE(hasStatus(b, STATUS_FINISHED));
  EXPECT_TRUE(hasStatus(c, STATUS_FINISHED));
  EXPECT_EQ(LogCount("Request Start.\n"), 3);
  EXPECT_EQ(LogCount("SubmitRequest Success: " + std::to_string(c->seq) + "\n"), 1);
}

TEST_F(DispatcherTest, RefusesDuplicateTags) {
  auto filler1 = heldJob("http://127.0.0.1:8876/dup/f1.bin");
  auto filler2 = heldJob("http://127.0.0.1:8876/dup/f2.bin");
  filler1->Submit();
  filler2->Submit();
  ASSERT_TRUE(WaitUntil([&] { return client->RequestCount() == 2; }));

  auto first = heldJob("http://127.0.0.1:8876/dup/a.bin", "album-7");
  first->Submit();
  ASSERT_TRUE(hasStatus(first, STATUS_PENDING));

  auto untagged = heldJob("http://127.0.0.1:8876/dup/u.bin");
  auto otherTag = heldJob("http://127.0.0.1:8876/dup/o.bin", "album-8");
  auto pendingDup = CreateDownloadRequest("http://127.0.0.1:8876/dup/b.bin");
  pendingDup->Tag = "album-7";
  untagged->Submit();
  otherTag->Submit();
  pendingDup->Submit();
  EXPECT_TRUE(hasStatus(untagged, STATUS_PENDING));
  EXPECT_TRUE(hasStatus(otherTag, STATUS_PENDING));
  EXPECT_TRUE(hasStatus(pendingDup, STATUS_CREATED));
  EXPECT_EQ(LogCount("[W][PR]Request exists in pending list. {http://127.0.0.1:8876/dup/b.bin "), 1) << Log();

  client->Open(filler1->url);
  ASSERT_TRUE(WaitUntil([&] { return client->WasRequested(first->url); }));
  auto runningDup = CreateDownloadRequest("http://127.0.0.1:8876/dup/c.bin");
  runningDup->Tag = "album-7";
  runningDup->Submit();
  EXPECT_TRUE(hasStatus(runningDup, STATUS_CREATED));
  EXPECT_EQ(LogCount("[W][PR]Request exists in running list. {http://127.0.0.1:8876/dup/c.bin "), 1) << Log();

  for (const auto& job : {filler2, first, untagged, otherTag}) client->Open(job->url);
  ASSERT_TRUE(WaitUntil([&] {
    return hasStatus(filler2, STATUS_FINISHED) && hasStatus(first, STATUS_FINISHED) &&
           hasStatus(untagged, STATUS_FINISHED) && hasStatus(otherTag, STATUS_FINISHED);
  }));

  // Once the first has left the running list, the Tag is free again.
  auto later = CreateDownloadRequest("http://127.0.0.1:8876/dup/d.bin");
  later->Tag = "album-7";
  later->Submit();
  ASSERT_TRUE(WaitUntil([&] { return LogCount("Request Finished.\n") == 6; }));
  EXPECT_TRUE(hasStatus(later, STATUS_FINISHED));
  EXPECT_FALSE(client->WasRequested(pendingDup->url));
  EXPECT_FALSE(client->WasRequested(runningDup->url));
}

TEST_F(DispatcherTest, CancelStopsPendingAndMarksRunning) {
  auto a = heldJob("http://127.0.0.1:8876/cancel/a.bin");
  auto b = heldJob("http://127.0.0.1:8876/cancel/b.bin");
  auto waiting = heldJob("http://127.0.0.1:8876/cancel/w.bin");
  for (const auto& job : {a, b, waiting}) job->Submit();
  ASSERT_TRUE(WaitUntil([&] { return client->WasRequested(a->url) && client->WasRequested(b->url); }));

  CancelAllRequest();
  EXPECT_TRUE(hasStatus(a, STATUS_CANCELLED));
  EXPECT_TRUE(hasStatus(b, STATUS_CANCELLED));
  EXPECT_TRUE(hasStatus(waiting, STATUS_CANCELLED));

  // The cancelled jobs still hold their slots until their fetches end.
  auto next = heldJob("http://127.0.0.1:8876/cancel/n.bin");
  next->Submit();
  EXPECT_TRUE(hasStatus(next, STATUS_PENDING));

  client->Open(a->url);
  ASSERT_TRUE(WaitUntil([&] { return client->WasRequested(next->url); }));
  client->Open(b->url);
  client->Open(next->url);
  ASSERT_TRUE(WaitUntil([&] { return LogCount("Request Finished.\n") == 1 && LogCount("Request Cancelled.\n") == 2; }));
  EXPECT_TRUE(hasStatus(next, STATUS_FINISHED));
  EXPECT_TRUE(hasStatus(a, STATUS_CANCELLED));
  EXPECT_TRUE(hasStatus(b, STATUS_CANCELLED));
  client->Open(waiting->url);
  EXPECT_FALSE(client->WasRequested(waiting->url));
  EXPECT_EQ(LogCount("Request Start.\n"), 3);
}

TEST_F(DispatcherTest, CancelledPlaylistStartsNoFurtherPart) {
  const std::string url = "http://127.0.0.1:8876/cancel/v/index.m3u8";
  client->Set(url, Answer{200, "a.ts\nb.ts\nc.ts\n"});
  client->Hold("http://127.0.0.1:8876/cancel/v/a.ts");
  // All part slots but one are taken and "a" holds that one, so the job
  // cannot get past "b" before the cancel: it either stops at the state test
  // before "b" or, waiting for a slot for "b", at the one before "c".
  for (int i = 0; i < 7; ++i) downloadCh().acquire();
  auto job = CreateDownloadRequest(url);
  job->Submit();
  ASSERT_TRUE(WaitUntil([&] { return client->WasRequested("http://127.0.0.1:8876/cancel/v/a.ts"); }));
  CancelAllRequest();
  client->Open("http://127.0.0.1:8876/cancel/v/a.ts");
  ASSERT_TRUE(WaitUntil([&] { return LogCount("Request Cancelled.\n") == 1; }));
  // Taking the last slot too means no part of the job is in flight any more.
  ASSERT_TRUE(WaitUntil([] { return downloadCh().try_acquire(); }));
  for (int i = 0; i < 8; ++i) downloadCh().release();

  const int32_t started = client->WasRequested("http://127.0.0.1:8876/cancel/v/b.ts") ? 2 : 1;
  ASSERT_TRUE(WaitUntil([&] { return job->Progress().downloadChunk == started; }));
  EXPECT_FALSE(client->WasRequested("http://127.0.0.1:8876/cancel/v/c.ts"));
  EXPECT_TRUE(hasStatus(job, STATUS_CANCELLED));
  EXPECT_EQ(job->Progress().chunkNum, 3);
}

TEST_F(DispatcherTest, KindFollowsUrl) {
  const struct {
    const char* url;
    const char* line;
  } cases[] = {
      {"http://127.0.0.1:8876/kind/index.m3u8", "M3u8文件, 开始下载: index.m3u8\n"},
      {"http://127.0.0.1:8876/kind/info.json", "文档开始下载: info.json\n"},
      {"http://127.0.0.1:8876/kind/file.mp4?x=.m3u8", "M3u8文件, 开始下载: file.mp4?x=.m3u8\n"},
      {".m3u8", "文件.m3u8, 开始下载.\n"},  // only a later position counts
      {"http://127.0.0.1:8876/kind/a.ts", "文件a.ts, 开始下载.\n"},
  };
  int ended = 0;
  for (const auto& c : cases) {
    client->Set(c.url, Answer{200, ""});
    CreateDownloadRequest(c.url)->Submit();
    ++ended;
    ASSERT_TRUE(WaitUntil([&] { return LogCount("Request Finished.\n") + LogCount("Request Errored.\n") == ended; }));
    EXPECT_NE(Log().find(c.line), std::string::npos) << c.url;
  }
}

TEST_F(DispatcherTest, FailedJobEndsErrored) {
  client->Set("http://127.0.0.1:8876/err/missing.bin", Answer{404});
  auto job = CreateDownloadRequest("http://127.0.0.1:8876/err/missing.bin");
  job->Submit();
  ASSERT_TRUE(WaitUntil([&] { return LogCount("Request Errored.\n") == 1; }));
  EXPECT_TRUE(hasStatus(job, STATUS_ERRORED));
}

TEST(DownloadRequest, ConcurrentCreationsGetDistinctNumbers) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::vector<int32_t>> seqs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) seqs[t].push_back(CreateDownloadRequest("http://127.0.0.1:8876/x")->seq);
    });
  }
  for (auto& th : threads) th.join();
  std::set<int32_t> all;
  for (const auto& s : seqs) all.insert(s.begin(), s.end());
  ASSERT_EQ(all.size(), size_t(kThreads * kEach));
  EXPECT_EQ(*all.rbegin() - *all.begin() + 1, kThreads * kEach);
  EXPECT_GE(*all.begin(), 1);
}

TEST(DownloadRequest, Defaults) {
  auto job = CreateDownloadRequest("http://127.0.0.1:8876/a b.bin");
  EXPECT_EQ(job->Status.load(), STATUS_CREATED);
  EXPECT_FALSE(job->Tag.has_value());
  EXPECT_EQ(job->String(),
            "{http://127.0.0.1:8876/a b.bin " + std::to_string(job->seq) + " {0 0 0 0} 0 <nil> 20s 180s 0 }");
}

}  // namespace
}  // namespace preloadtest
