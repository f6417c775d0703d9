#include "vesk/store/vcachemgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "upstream_testutil.h"
#include "vesk/verrors/verrors.h"
#include "vesk/store/vfill.h"
#include "vesk/store/vrangelocalfile.h"
#include "vesk/store/vrealreadcachefile.h"
#include "ybase/yerror/yerror.h"

namespace vesk {
namespace {

using ybase::yutil::ByteRange;

using testsupport::Origin;

const std::string kUrl = "/gen/5000/v/a.mp4";

class CacheMgr : public vesktest::UpstreamTest {
 protected:
  void SetUp() override {
    UpstreamTest::SetUp();
    mgr.Init(LB(), env);
    ASSERT_FALSE(platform::MakeDirAll(copyDirOf(kUrl)));
  }

  // Puts a copy of resource bytes [from, from + len) into the copy directory.
  std::string putCopy(const std::string& name, int64_t from, int64_t len) {
    const std::string path = copyDirOf(kUrl) + name;
    testsupport::WriteFile(path, Origin::GenBytes(from, len));
    return path;
  }

  // A request of the local app, unless `loopbackPeer` says otherwise.
  VGetCacheFileResult get(int64_t start, int64_t end, const std::string& urls = kUrl, bool loopbackPeer = true) {
    VCacheFileOptions options{urls, "agent", ByteRange::FromPair(start, end)};
    options.loopbackPeer = loopbackPeer;
    return mgr.GetCacheFile(options, reqLog());
  }

  // The lookup names its source, the resource's 5000 bytes and the window
  // [from, from + len).
  static void expectLookup(const VGetCacheFileResult& got, VSource source, int64_t from, int64_t len) {
    EXPECT_EQ(got.source, source);
    EXPECT_EQ(got.total, 5000);
    ASSERT_TRUE(got.window);
    EXPECT_EQ(got.window->start, from);
    EXPECT_EQ(got.window->end, from + len);
  }

  // Reads the object, checks that it delivers `len` resource bytes from
  // `from`, and closes it.
  static void expectBody(VCacheFile& file, int64_t from, int64_t len) {
    EXPECT_EQ(file.Len().value, len);
    std::string body;
    EXPECT_EQ(readAll(file, body), platform::ErrEOF());
    EXPECT_EQ(body, Origin::GenBytes(from, len));
    EXPECT_FALSE(file.Close());
  }

  VCacheMgr mgr;
};

TEST_F(CacheMgr, CompleteCopyServesExactlyTheAskedRange) {
  const std::string path = putCopy("a.mp4", 0, 5000);
  const struct {
    int64_t start, end;
    int64_t from, len;
  } cases[] = {
      {2000, -1, 2000, 3000}, {-1, 500, 4500, 500},    {0, 99, 0, 100},
      {-1, -1, 0, 5000},      {2000, 2999, 2000, 1000}, {0, -1, 0, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "," << c.end);
    auto got = get(c.start, c.end);
    ASSERT_FALSE(got.err) << got.err.Text();
    ASSERT_NE(dynamic_cast<VRealReadCacheFile*>(got.value.get()), nullptr);
    EXPECT_EQ(VCacheFileIOCtrlString(*got.value, VCF_OP_HIT_MODE).value, "hit");
    EXPECT_EQ(VCacheFileIOCtrlInt64(*got.value, VCF_OP_TOTAL_LENGTH).value, 5000);
    expectLookup(got, VSource::kLocalCopy, c.from, c.len);
    expectBody(*got.value, c.from, c.len);
    EXPECT_EQ(uses(), std::vector<std::string>{path});
  }
  // a suffix longer than the file: the whole file, and the failed seek beside it
  auto longer = get(-1, 6000);
  ASSERT_NE(longer.value, nullptr);
  EXPECT_TRUE(longer.err);
  expectBody(*longer.value, 0, 5000);
  EXPECT_TRUE(origin->Requests().empty());
}

TEST_F(CacheMgr, RangeCopyCoversOrFetches) {
  const std::string copy = putCopy("a.mp4###.1000.4999.5000.ok", 1000, 4000);
  const struct {
    int64_t start, end;
    bool hit;
    int64_t from, len;
  } cases[] = {
      {2000, -1, true, 2000, 3000}, {-1, 500, true, 4500, 500}, {2000, 2999, true, 2000, 1000},
      {500, -1, false, 500, 4500},  {-1, -1, false, 0, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "," << c.end);
    auto got = get(c.start, c.end);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(VCacheFileIOCtrlString(*got.value, VCF_OP_HIT_MODE).value, c.hit ? "hit" : "caching");
    EXPECT_EQ(c.hit, dynamic_cast<VRangeLocalFile*>(got.value.get()) != nullptr);
    EXPECT_EQ(VCacheFileIOCtrlInt64(*got.value, VCF_OP_TOTAL_LENGTH).value, 5000);
    expectLookup(got, c.hit ? VSource::kLocalCopy : VSource::kFetching, c.from, c.len);
    expectBody(*got.value, c.from, c.len);
    std::vector<std::string> used = uses();
    if (c.hit) {
      EXPECT_EQ(used, std::vector<std::string>{copy});
    } else {
      // the fetched body was cached (by its fill, which publishes by itself);
      // the copy it made is removed for the next case
      ASSERT_TRUE(used.size() == 1u || testsupport::WaitUntil([&] { return !(used = uses()).empty(); }));
      ASSERT_EQ(used.size(), 1u);
      EXPECT_NE(used[0], copy);
      ASSERT_FALSE(platform::RemoveFile(used[0]));
    }
  }
}

TEST_F(CacheMgr, FirstCoveringCopyByNameWins) {
  putCopy("a.mp4###.1000.4999.5000.ok", 1000, 4000);
  putCopy("a.mp4###.500.4999.5000.ok", 500, 4500);
  auto got = get(2000, -1);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value->GetFullName(), copyDirOf(kUrl) + "a.mp4###.1000.4999.5000.ok");
  expectBody(*got.value, 2000, 3000);
}

TEST_F(CacheMgr, BadCopiesAreDeletedAndDownloadsLeftAlone) {
  putCopy("a.mp4###.1000.4999.5000.ok", 1000, 3999);  // one byte short
  putCopy("a.mp4###.1000.4999.5000.down", 1000, 4000);
  putCopy("a.mp4###.junk", 0, 10);
  putCopy("a.mp45###.0.9.10.ok", 0, 1);  // another resource's, wrong size for a.mp4
  auto got = get(2000, -1);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(VCacheFileIOCtrlString(*got.value, VCF_OP_HIT_MODE).value, "caching");
  EXPECT_EQ(copies(kUrl), (std::vector<std::string>{"a.mp4###.1000.4999.5000.down", "a.mp4###.2000.4999.5000.down",
                                                    "a.mp45###.0.9.10.ok"}));
  // Unread, with little outstanding: its fill completes the copy by itself.
  EXPECT_FALSE(got.value->Close());
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return copies(kUrl) == std::vector<std::string>{"a.mp4###.1000.4999.5000.down", "a.mp4###.2000.4999.5000.ok",
                                                    "a.mp45###.0.9.10.ok"};
  }));
  EXPECT_TRUE(logged("[cacheMgr]filename:a.mp4###.1000.4999.5000.ok, error size\n"));
  EXPECT_TRUE(logged("[cacheMgr]filename:a.mp4###.junk, error:VCFILE_INFO\n"));
}

// Fills of one resource: a request inside a running fill reads it, one that
// starts before it starts the complete copy; each fill is one fetch.
TEST_F(CacheMgr, RequestBeforeARunningFillStartsItsOwnCopy) {
  const std::string url = "/gen/50000/f/t.mp4?rate=25000";
  auto tail = get(30000, -1, url);
  auto whole = get(-1, -1, url);
  auto inTail = get(40000, -1, url);
  for (const auto* got : {&tail, &whole, &inTail}) {
    ASSERT_FALSE(got->err) << got->err.Text();
    EXPECT_NE(dynamic_cast<VFillReader*>(got->value.get()), nullptr);
  }
  expectBody(*inTail.value, 40000, 10000);
  expectBody(*tail.value, 30000, 20000);
  expectBody(*whole.value, 0, 50000);
  // The complete copy replaces the range copy of the tail.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return copies(url) == std::vector<std::string>{"t.mp4"}; }));
  EXPECT_EQ(origin->Requests().size(), 2u);
  EXPECT_TRUE(logged("follow fill:"));
}

// A request far beyond what the fill will soon reach (a seek ahead in a
// video) fetches its own range instead of waiting; one near it follows.
TEST_F(CacheMgr, RequestFarAheadOfTheFillFetchesItsOwnRange) {
  const std::string url = "/gen/1000000/f/far.mp4?rate=100000";
  auto whole = get(-1, -1, url);
  ASSERT_FALSE(whole.err);
  // A second and more of the fill, so that its pace is known.
  std::string head;
  std::string buf(10000, '\0');
  while (head.size() < 120000) {
    auto r = whole.value->Read(buf.data(), int64_t(buf.size()));
    ASSERT_GT(r.value, 0) << r.err.Text();
    head.append(buf.data(), size_t(r.value));
  }
  auto far = get(900000, -1, url);
  auto near = get(300000, -1, url);
  ASSERT_FALSE(far.err);
  ASSERT_FALSE(near.err);
  EXPECT_EQ(dynamic_cast<VFillReader*>(far.value.get()), nullptr);
  EXPECT_NE(dynamic_cast<VFillReader*>(near.value.get()), nullptr);
  expectBody(*far.value, 900000, 100000);
  EXPECT_EQ(origin->Requests().size(), 2u);
  EXPECT_EQ(origin->Requests().back().Header("Range"), "bytes=900000-");
  near.value.reset();
  whole.value.reset();
  // Little is outstanding: the fill completes the copy without readers.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return copies(url) == std::vector<std::string>{"far.mp4"}; },
                                     std::chrono::seconds(30)));
}

// In a fill's first second its pace is unknown: a request more than a MiB
// beyond what it wrote (an index at the end of a video) fetches its own
// range instead of waiting for the whole download.
TEST_F(CacheMgr, SeekFarAheadOfAStartingFillFetchesItsOwnRange) {
  // One byte, then nothing for 2 s.
  const std::string url = "/__fault/pause/3000000/1/2000/u.mp4";
  auto whole = get(-1, -1, url);
  ASSERT_FALSE(whole.err) << whole.err.Text();
  auto far = get(2500000, -1, url);
  ASSERT_FALSE(far.err) << far.err.Text();
  EXPECT_EQ(dynamic_cast<VFillReader*>(far.value.get()), nullptr);
  EXPECT_EQ(origin->Requests().size(), 2u);
  EXPECT_EQ(origin->Requests().back().Header("Range"), "bytes=2500000-");
  expectBody(*far.value, 2500000, 500000);
  std::string body;
  EXPECT_EQ(readAll(*whole.value, body, 100000), platform::ErrEOF());
  EXPECT_TRUE(body == Origin::GenBytes(0, 3000000));
}

// Peers outside the host may start only half of the fills: the local app's
// misses find room however many a LAN peer holds.
TEST_F(CacheMgr, PeersOutsideTheHostStartHalfOfTheFills) {
  env.fills = std::make_shared<VFillRegistry>(4);
  mgr.Init(LB(), env);
  const struct {
    bool loopbackPeer;
    bool fills;
  } cases[] = {{false, true}, {false, true}, {false, false}, {true, true}, {true, true}, {true, false}};
  std::vector<VGetCacheFileResult> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(held.size());
    const std::string url = "/gen/5000/q/" + std::to_string(held.size()) + ".mp4?rate=2500";
    held.push_back(get(-1, -1, url, c.loopbackPeer));
    ASSERT_FALSE(held.back().err) << held.back().err.Text();
    EXPECT_EQ(dynamic_cast<VFillReader*>(held.back().value.get()) != nullptr, c.fills);
  }
  for (auto& got : held) expectBody(*got.value, 0, 5000);
}

// A fill's reader hands out the written bytes as a file window for
// sendfile(2), and reads on exactly behind what a sender took from it.
TEST_F(CacheMgr, FillReaderWindowsAndReadsContinueEachOther) {
  const std::string url = "/gen/50000/f/w.mp4?rate=100000";
  auto got = get(-1, -1, url);
  ASSERT_FALSE(got.err);
  ASSERT_NE(dynamic_cast<VFillReader*>(got.value.get()), nullptr);
  const auto window = got.value->LocalWindow();
  ASSERT_TRUE(window && window->remaining > 0);
  EXPECT_EQ(window->offset, 0);
  std::string head(size_t(std::min<int64_t>(window->remaining, 700)), '\0');
  ASSERT_EQ(::pread(window->fd, head.data(), head.size(), off_t(window->offset)), ssize_t(head.size()));
  EXPECT_FALSE(got.value->Advance(int64_t(head.size())));
  EXPECT_EQ(got.value->Advance(50001), ybase::yerror::INVALID_ARGS);
  EXPECT_EQ(got.value->Len().value, 50000 - int64_t(head.size()));
  std::string rest;
  EXPECT_EQ(readAll(*got.value, rest), platform::ErrEOF());
  EXPECT_EQ(head + rest, Origin::GenBytes(0, 50000));
  EXPECT_FALSE(got.value->Close());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return copies(url) == std::vector<std::string>{"w.mp4"}; }));
}

// Beyond the limit of running fills a request is fetched without a copy.
TEST_F(CacheMgr, FillsBeyondTheLimitFetchWithoutACopy) {
  env.fills = std::make_shared<VFillRegistry>(1);
  mgr.Init(LB(), env);
  const std::string filled = "/gen/5000/f/a.mp4?rate=5000";
  const std::string beyond = "/gen/5000/f/b.mp4";
  auto first = get(-1, -1, filled);
  auto second = get(-1, -1, beyond);
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(second.err);
  EXPECT_NE(dynamic_cast<VFillReader*>(first.value.get()), nullptr);
  EXPECT_EQ(dynamic_cast<VFillReader*>(second.value.get()), nullptr);
  EXPECT_TRUE(logged("fills at limit, fetch without copy\n"));
  expectBody(*second.value, 0, 5000);
  expectBody(*first.value, 0, 5000);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return copies(filled) == std::vector<std::string>{"a.mp4"}; }));
}

TEST_F(CacheMgr, RequestsWithoutAnObject) {
  auto unparsable = get(-1, -1, "/v/a%00.mp4");
  EXPECT_EQ(unparsable.value, nullptr);
  EXPECT_EQ(unparsable.err, verrors::UNKOWN);
  EXPECT_EQ(unparsable.reason, VNoFileReason::kNoCacheKey);
  EXPECT_TRUE(logged("VUrl2Pathfile error \n"));

  auto missing = get(-1, -1, "/__fault/status/404/v/a.mp4");
  EXPECT_EQ(missing.value, nullptr);
  EXPECT_EQ(missing.err, verrors::NOT_SUPPORT);
  EXPECT_EQ(missing.reason, VNoFileReason::kNotServable);
  EXPECT_TRUE(logged("CreateCacheFileWithWriter e:V_NOT_SUPPORT, url:/__fault/status/404/v/a.mp4\n"));
  EXPECT_TRUE(uses().empty());

  // Nothing listens there: asking again would fail the same way.
  env.targetHost = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  mgr.Init(LB(), env);
  auto down = get(-1, -1);
  EXPECT_EQ(down.value, nullptr);
  EXPECT_TRUE(down.err.Is(platform::ErrCannotConnect())) << down.err.Text();
  EXPECT_EQ(down.reason, VNoFileReason::kUpstreamDown);
}

// Links planted in the cache directory lead nowhere: neither read, listed,
// removed nor touched; the resource comes from the target host instead.
TEST_F(CacheMgr, PlantedLinksAreNotFollowed) {
  testsupport::TempDir outside;
  const std::string secret = outside / "secret";
  testsupport::WriteFile(secret, std::string(5000, 's'));
  const int64_t secretTime = int64_t(1000000000) * 1000000000;
  ASSERT_FALSE(platform::SetFileTimes(secret, secretTime));
  const struct {
    const char* link;
    int64_t start;
  } cases[] = {{"a.mp4###.1000.4999.5000.ok", 2000}, {"a.mp4", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string link = copyDirOf(kUrl) + c.link;
    ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
    auto got = get(c.start, -1);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(VCacheFileIOCtrlString(*got.value, VCF_OP_HIT_MODE).value, "caching");
    const int64_t from = c.start < 0 ? 0 : c.start;
    expectBody(*got.value, from, 5000 - from);
    EXPECT_EQ(testsupport::ReadFile(secret), std::string(5000, 's'));
    EXPECT_EQ(platform::StatFile(secret).value.mtime_sec, secretTime / 1000000000);
    // The fill publishes its copy by itself; the next case starts after it.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !uses().empty(); }));
  }
  // The range copy's link stays where it was; the complete copy replaced its link.
  struct stat st {};
  ASSERT_EQ(::lstat((copyDirOf(kUrl) + "a.mp4###.1000.4999.5000.ok").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ::lstat(cachePathOf(kUrl).c_str(), &st) == 0 && S_ISREG(st.st_mode); }));
}

// A link planted over a running fill's download file is not read by a
// request that would follow the fill: it fetches for itself.
TEST_F(CacheMgr, LinkOverARunningFillIsNotFollowed) {
  testsupport::TempDir outside;
  const std::string secret = outside / "secret";
  testsupport::WriteFile(secret, std::string(50000, 's'));
  const std::string url = "/gen/50000/f/l.mp4?rate=25000";
  auto first = get(-1, -1, url);
  ASSERT_FALSE(first.err) << first.err.Text();
  const auto names = copies(url);
  ASSERT_EQ(names.size(), 1u);
  const std::string down = copyDirOf(url) + names[0];
  ASSERT_TRUE(down.ends_with(".down")) << down;
  ASSERT_EQ(::symlink(secret.c_str(), (down + ".link").c_str()), 0);
  ASSERT_EQ(::rename((down + ".link").c_str(), down.c_str()), 0);

  auto second = get(-1, -1, url);
  ASSERT_FALSE(second.err) << second.err.Text();
  expectBody(*second.value, 0, 50000);
  expectBody(*first.value, 0, 50000);
  EXPECT_EQ(testsupport::ReadFile(secret), std::string(50000, 's'));
  // The fill ends and leaves the name alone: it no longer holds its file.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return logged("/" + names[0] + ", taken over by another download\n"); }));
}

// A directory under the complete copy's name: the resource is served from
// the target host and no download file stays behind.
TEST_F(CacheMgr, DirectoryUnderTheCopyNameLeavesNoDownload) {
  ASSERT_FALSE(platform::MakeDirAll(cachePathOf(kUrl) + "/inner"));
  auto got = get(-1, -1);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(VCacheFileIOCtrlString(*got.value, VCF_OP_HIT_MODE).value, "caching");
  expectBody(*got.value, 0, 5000);
  EXPECT_EQ(copies(kUrl), std::vector<std::string>{"a.mp4"});
  EXPECT_TRUE(logged("/gen/5000/v/a.mp4 is a directory\n"));
}

TEST(CacheMgrCover, FindBestHitFileOK) {
  // a range copy of bytes 1000-4999 of 5000, and the complete copy's record
  const VCFileInfo tail{"a.mp4###.1000.4999.5000.ok", 4000, 5000, 1000, 4999, VCF_STATE_OK, {}};
  const VCFileInfo whole{"a.mp4###.0.4999.5000.ok", 5000, 5000, 0, 4999, VCF_STATE_OK, {}};
  VCFileInfo down = whole;
  down.state = VCF_STATE_DOWNLOADING;
  const struct {
    std::vector<VCFileInfo> list;
    int64_t start, end;
    std::string chosen;  // "" for none
  } cases[] = {
      {{tail}, -1, -1, ""},
      {{whole}, -1, -1, whole.name},
      {{down}, -1, -1, ""},
      {{tail}, -1, 4000, tail.name},
      {{tail}, -1, 4001, ""},
      {{tail}, 1000, -1, tail.name},
      {{tail}, 999, -1, ""},
      {{tail}, 1000, 4999, tail.name},
      {{down, tail}, 2000, -1, tail.name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "," << c.end);
    const auto chosen = VCacheMgr::findBestHitFileOK(c.list, ByteRange::FromPair(c.start, c.end));
    EXPECT_EQ(chosen ? chosen->name : "", c.chosen);
  }
}

TEST_F(CacheMgr, CheckCacheFileCountsOnlyTheCompleteCopy) {
  putCopy("a.mp4###.1000.4999.5000.ok", 1000, 4000);
  EXPECT_EQ(mgr.CheckCacheFile("gen/5000/v/a.mp4"), "nohit");
  putCopy("a.mp4", 0, 5000);
  EXPECT_EQ(mgr.CheckCacheFile("gen/5000/v/a.mp4"), "hit");
  EXPECT_EQ(mgr.CheckCacheFile("/gen/5000/v/a.mp4"), "hit");
  EXPECT_EQ(mgr.CheckCacheFile("gen/5000/v"), "nohit");  // a directory is no copy
  EXPECT_EQ(mgr.CheckCacheFile("v/a%00.mp4"), "unkown");
  EXPECT_TRUE(logged("[cacheMgr]path not find realpath\n"));
}

}  // namespace
}  // namespace vesk
