/*
 * Tests the tee that hands a fetched body to its owner and writes the same bytes to the cache.
 * Each test fetches from the scripted origin through tee(), reads as the owner would, closes the
 * file and then inspects the copy directory, the recorded uses and the reports. A copy is named
 * ".down" while it is being written and gets its final name only if the body reached the
 * resource's end. The disk is therefore checked after Close, and uses() and takeReports() empty
 * what they return.
 */
#include "vesk/store/vcachefilewithwriter.h"

#include <gtest/gtest.h>

#include "upstream_testutil.h"
#include "vesk/verrors/verrors.h"

namespace vesk {
namespace {

using ybase::yutil::ByteRange;

using testsupport::Origin;

class CacheFileWithWriter : public vesktest::UpstreamTest {
 protected:
  // Fetches and wraps the body in one step. A pair of -1 and -1 asks for everything, 2000 and -1
  // for the bytes from 2000 on, -1 and 500 for the last 500. A failed fetch returns a null file
  // with the error, so callers check `err` before they use the value.
  platform::Result<std::unique_ptr<VCacheFileWithWriter>> tee(const std::string& urls, int64_t start, int64_t end) {
    auto fetched = FetchUpstream(env, {urls, "", ByteRange::FromPair(start, end)}, true, reqLog());
    if (fetched.err) return {nullptr, fetched.err};
    return {CreateCacheFileWithWriter(urls, std::move(fetched.value), reqLog()), {}};
  }
};

// What the owner reads and what the cache holds afterwards, for answers that
// honour the range, ignore it, or stop at the asked end.
TEST_F(CacheFileWithWriter, DeliversTheAskedBytesAndCachesOnlyWholeTails) {
  // The last 500 of 5000 bytes start at 4500. An asked end is not enforced on the owner's side:
  // when the target host ignores 2000 to 2999 and sends everything, the owner gets all 3000 bytes
  // from 2000 on.
  const struct {
    std::string urls;
    int64_t start, end;
    int64_t from, len;      // resource bytes the owner receives
    std::string published;  // the copy on disk after Close, "" for none
    // Lies before `from` when the target host ignored the range, because the copy then holds the
    // whole resource.
    int64_t cachedFrom;
  } cases[] = {
      {"/gen/5000/v/a.mp4", 2000, -1, 2000, 3000, "a.mp4###.2000.4999.5000.ok", 2000},
      {"/gen/5000/v/a.mp4", -1, -1, 0, 5000, "a.mp4", 0},
      {"/gen/5000/v/a.mp4", -1, 500, 4500, 500, "a.mp4###.4500.4999.5000.ok", 4500},
      // the target host honoured the end: the body cannot complete a copy
      {"/gen/5000/v/a.mp4", 2000, 2999, 2000, 1000, "", 0},
      // the target host ignored the range: the whole body is cached, the
      // owner gets it from the asked start
      {"/__fault/norange/5000/v/a.mp4", 2000, -1, 2000, 3000, "a.mp4", 0},
      {"/__fault/norange/5000/v/a.mp4", -1, 500, 4500, 500, "a.mp4", 0},
      {"/__fault/norange/5000/v/a.mp4", 2000, 2999, 2000, 3000, "a.mp4", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.urls << " " << c.start << "," << c.end);
    auto created = tee(c.urls, c.start, c.end);
    ASSERT_FALSE(created.err) << created.err.Text();
    VCacheFileWithWriter& file = *created.value;
    // The mode is "caching" even in the row whose body ends too early to be published.
    EXPECT_EQ(VCacheFileIOCtrlString(file, VCF_OP_HIT_MODE).value, "caching");
    EXPECT_EQ(VCacheFileIOCtrlInt64(file, VCF_OP_TOTAL_LENGTH).value, 5000);
    EXPECT_EQ(file.Len().value, c.len);
    std::string body;
    // Chunks of 700 bytes do not divide the lengths here, so the last read is a short one.
    EXPECT_EQ(readAll(file, body, 700), platform::ErrEOF());
    EXPECT_EQ(body, Origin::GenBytes(c.from, c.len));
    EXPECT_EQ(file.Len().value, c.len);  // unchanged by reading
    EXPECT_FALSE(file.Close());

    if (c.published.empty()) {
      EXPECT_TRUE(copies(c.urls).empty());
      // A use is recorded only for a copy that was published.
      EXPECT_TRUE(uses().empty());
    } else {
      const std::string path = copyDirOf(c.urls) + c.published;
      EXPECT_EQ(copies(c.urls), std::vector<std::string>{c.published});
      EXPECT_EQ(testsupport::ReadFile(path), Origin::GenBytes(c.cachedFrom, 5000 - c.cachedFrom));
      EXPECT_EQ(uses(), std::vector<std::string>{path});
      // Several rows share a URL, so a copy left here would appear in the next row's listing.
      ASSERT_FALSE(platform::RemoveFile(path));
    }
  }
  EXPECT_TRUE(logged("CreateCacheFileWithWriter urls:/gen/5000/v/a.mp4\n"));
  EXPECT_TRUE(logged("VCacheFileWithWriter Close:/gen/5000/v/a.mp4\n"));
}

TEST_F(CacheFileWithWriter, FailedStatusCountsAndReports) {
  const struct {
    int code;
    int r404, r5xx;
    std::string reason;
  } cases[] = {{404, 1, 0, "404 Not Found"}, {503, 0, 1, "503 Service Unavailable"}, {403, 0, 0, "403 Forbidden"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The counters keep growing over the rows, so each row compares the difference.
    const int r404 = recordedReports.notFound, r5xx = recordedReports.serverErrors;
    const std::string urls = "/__fault/status/" + std::to_string(c.code) + "/v/a.mp4";
    auto created = tee(urls, -1, -1);
    EXPECT_EQ(created.value, nullptr);
    EXPECT_EQ(created.err, verrors::NOT_SUPPORT);
    EXPECT_EQ(recordedReports.notFound - r404, c.r404);
    EXPECT_EQ(recordedReports.serverErrors - r5xx, c.r5xx);
    // Every failed status is reported once, but only 404 and 503 move a counter here; 403 is
    // reported without being counted.
    const auto reports = takeReports("resdown");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["url"], origin->Url() + urls);
    EXPECT_EQ(reports[0]["statusCode"], c.code);
    EXPECT_EQ(reports[0]["reason"], c.reason);
    EXPECT_TRUE(logged(":" + urls + ", code:" + std::to_string(c.code) + "\n"));
  }
}

// Without an HTTP answer there is no status to report, so the report carries 699 and the error's
// own text as reason. Although 699 is above 500, it must not count as a server error.
TEST_F(CacheFileWithWriter, RefusedConnectionReports699WithoutCounters) {
  env.targetHost = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  const int r404 = recordedReports.notFound, r5xx = recordedReports.serverErrors;
  auto created = tee("/v/a.mp4", -1, -1);
  EXPECT_EQ(created.value, nullptr);
  ASSERT_TRUE(created.err);
  const auto reports = takeReports("resdown");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["statusCode"], 699);
  EXPECT_EQ(reports[0]["reason"], created.err.Text());
  EXPECT_EQ(recordedReports.notFound, r404);
  EXPECT_EQ(recordedReports.serverErrors, r5xx);
}

// A copy is written only when it fits above the cleaner's 100 MiB floor.
TEST_F(CacheFileWithWriter, FreeSpacePrecheck) {
  // The free space must exceed the floor plus the copy's size: with 5000 bytes to write, 104857600
  // + 5000 is refused and one byte more is enough. Only the bytes to be written count, so a copy
  // from 2000 needs room for 3000. A negative `free` makes the disk query fail, which also means
  // no copy.
  const struct {
    int64_t free;
    int64_t start;  // the copy holds the resource's bytes from here
    bool cached;
  } cases[] = {{104857600 + 5000, 0, false}, {104857600 + 5001, 0, true}, {-1, 0, false},
               {104857600 + 3000, 2000, false}, {104857600 + 3001, 2000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.free << " from " << c.start);
    std::vector<std::string> asked;
    // The callback refers to this round's locals, so each round installs its own before it
    // fetches.
    env.diskUsage = [&](const std::string& path) {
      asked.push_back(path);
      const uint64_t free = uint64_t(c.free);
      // The sign is tested on the signed value, since -1 converted to unsigned would pass for an
      // enormous free space.
      return c.free < 0 ? ybase::yutil::DiskUsageResult{{}, platform::Error::New("no disk")}
                        : ybase::yutil::DiskUsageResult{{free, 0, free}, {}};
    };
    const std::string urls = "/gen/5000/space/a.mp4";
    auto created = tee(urls, c.start, -1);
    ASSERT_FALSE(created.err);
    // The disk is asked once per download, about the cache root.
    EXPECT_EQ(asked, std::vector<std::string>{env.cacheRoot});
    std::string body;
    EXPECT_EQ(readAll(*created.value, body), platform::ErrEOF());
    // A missing copy does not show to the owner, who receives the full body in every row.
    EXPECT_EQ(body, Origin::GenBytes(c.start, 5000 - c.start));
    EXPECT_FALSE(created.value->Close());
    EXPECT_EQ(copies(urls).size(), c.cached ? 1u : 0u);
    for (const auto& name : copies(urls)) ASSERT_FALSE(platform::RemoveFile(copyDirOf(urls) + name));
  }
  EXPECT_TRUE(logged("disk not have enough space\n"));
}

TEST_F(CacheFileWithWriter, IncompleteBodiesAreNeverPublished) {
  // announced 5000, sent 3000: the read fails and the file goes
  auto cut = tee("/__fault/short/5000/3000/v/a.mp4", -1, -1);
  ASSERT_FALSE(cut.err);
  // The length is the announced one; that the body falls short only shows while reading.
  EXPECT_EQ(cut.value->Len().value, 5000);
  std::string body;
  const platform::Error err = readAll(*cut.value, body);
  EXPECT_TRUE(err);
  EXPECT_NE(err, platform::ErrEOF());
  // How many bytes arrive before the failure is left open, but those that do must be the
  // resource's first ones.
  EXPECT_EQ(body, Origin::GenBytes(0, body.size()));
  // Close reports no error although the body broke off; the owner learns of that from Read.
  EXPECT_FALSE(cut.value->Close());
  EXPECT_TRUE(copies("/__fault/short/5000/3000/v/a.mp4").empty());

  // an owner that stops early leaves nothing behind either
  auto early = tee("/gen/50000/v/b.mp4", -1, -1);
  ASSERT_FALSE(early.err);
  char buf[1000];
  EXPECT_EQ(early.value->Read(buf, sizeof buf).value, 1000);
  EXPECT_FALSE(early.value->Close());
  EXPECT_TRUE(copies("/gen/50000/v/b.mp4").empty());

  // and so does one that drops the tee without closing it
  auto dropped = tee("/gen/50000/v/c.mp4", -1, -1);
  ASSERT_FALSE(dropped.err);
  EXPECT_EQ(dropped.value->Read(buf, sizeof buf).value, 1000);
  // The unfinished file exists as long as the tee does, so the empty listing after the reset shows
  // that destruction removes it.
  EXPECT_EQ(copies("/gen/50000/v/c.mp4").size(), 1u);
  dropped.value.reset();
  EXPECT_TRUE(copies("/gen/50000/v/c.mp4").empty());
}

// A copy's name states its end and total length, which this answer does not provide, so the body
// is passed on without a copy.
TEST_F(CacheFileWithWriter, BodyWithoutLengthIsServedUncached) {
  const std::string urls = "/__fault/nolength/5000/v/a.mp4";
  auto created = tee(urls, -1, -1);
  ASSERT_FALSE(created.err);
  const auto len = created.value->Len();
  EXPECT_EQ(len.value, -1);
  EXPECT_EQ(len.err, verrors::NOT_SUPPORT);
  std::string body;
  EXPECT_EQ(readAll(*created.value, body), platform::ErrEOF());
  EXPECT_EQ(body, Origin::GenBytes(0, 5000));
  EXPECT_FALSE(created.value->Close());
  EXPECT_TRUE(copies(urls).empty());
  EXPECT_TRUE(logged("CreateVCacheFileWriter, e:V_UNKOWN\n"));
}

TEST_F(CacheFileWithWriter, SecondDownloadOfTheSameRangeIsNotCached) {
  const std::string urls = "/gen/5000/v/twice.mp4";
  auto first = tee(urls, 1000, -1);
  // Created while the first tee is still open and holds the ".down" file of this range. The second
  // one then serves its owner without a copy instead of failing.
  auto second = tee(urls, 1000, -1);
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(second.err);
  std::string a, b;
  EXPECT_EQ(readAll(*second.value, b), platform::ErrEOF());
  EXPECT_FALSE(second.value->Close());
  // Finishing the second download neither publishes nor removes the file the first is still
  // writing.
  EXPECT_EQ(copies(urls), std::vector<std::string>{"twice.mp4###.1000.4999.5000.down"});
  EXPECT_EQ(readAll(*first.value, a), platform::ErrEOF());
  EXPECT_FALSE(first.value->Close());
  EXPECT_EQ(a, b);
  EXPECT_EQ(copies(urls), std::vector<std::string>{"twice.mp4###.1000.4999.5000.ok"});
}

TEST_F(CacheFileWithWriter, OperationsTheTeeDoesNotHave) {
  auto created = tee("/gen/10/v/a.mp4", -1, -1);
  ASSERT_FALSE(created.err);
  VCacheFileWithWriter& file = *created.value;
  EXPECT_EQ(file.IOCtrl(VCF_OP_HTTP_CODE).err, verrors::NOT_SUPPORT);
  EXPECT_EQ(file.Seek(0, 0).err, verrors::NOT_SUPPORT);
  EXPECT_EQ(file.Write("x", 1).err, verrors::NOT_SUPPORT);
  EXPECT_FALSE(file.Close());
  // After Close even the calls an open tee answers fail: Read with UNKOWN, and Len and the total
  // length with NOT_SUPPORT.
  char buf[8];
  EXPECT_EQ(file.Read(buf, sizeof buf).err, verrors::UNKOWN);
  EXPECT_EQ(file.Len().err, verrors::NOT_SUPPORT);
  EXPECT_EQ(file.IOCtrl(VCF_OP_TOTAL_LENGTH).err, verrors::NOT_SUPPORT);
}

}  // namespace
}  // namespace vesk
