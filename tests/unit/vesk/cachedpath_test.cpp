// The cached path against a store that answers what each test prepares.
#include "vesk/front/vcachedpath.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "../../support/testutil.h"
#include "store_testutil.h"
#include "vesk/core/vglobalstat.h"
#include "vesk/store/vrangelocalfile.h"
#include "vesk/verrors/verrors.h"
#include "ybase/yutil/yutil.h"

namespace vesk {
namespace {

using ybase::yutil::ByteRange;
using ybase::yutil::ByteWindow;

std::string resourceBytes(int64_t from, int64_t to) {  // [from, to)
  std::string out;
  for (int64_t i = from; i < to; ++i) out.push_back(char(i % 251));
  return out;
}

// What happened to a body, kept by the test: the body itself goes with the lookup.
struct BodyTally {
  int64_t read = 0;
  int closes = 0;
};

// A body held in memory that tallies its closes and what was read of it.
class MemoryBody : public VCacheFile {
 public:
  MemoryBody(std::string bytes, int64_t total, bool knowsLength, BodyTally& tally)
      : bytes(std::move(bytes)), total(total), knowsLength(knowsLength), tally(tally) {}
  platform::Error Close() override {
    ++tally.closes;
    return {};
  }
  std::string GetFullName() const override { return "memory"; }
  VCacheFileIOCtrlResult IOCtrl(const std::string& op, const VCacheFileValue&) override {
    if (op == VCF_OP_TOTAL_LENGTH) return {total, {}};
    return {std::monostate(), verrors::NOT_SUPPORT};
  }
  platform::Result<int64_t> Len() override {
    if (!knowsLength) return {-1, verrors::NOT_SUPPORT};
    return {int64_t(bytes.size()) - tally.read, {}};
  }
  platform::Result<int64_t> Read(char* buf, int64_t len) override {
    const int64_t n = std::min<int64_t>(len, int64_t(bytes.size()) - tally.read);
    std::copy_n(bytes.data() + tally.read, n, buf);
    tally.read += n;
    return {n, tally.read == int64_t(bytes.size()) ? platform::ErrEOF() : platform::Error()};
  }
  platform::Result<int64_t> Seek(int64_t, int) override { return {-1, verrors::NOT_SUPPORT}; }
  platform::Result<int64_t> Write(const char*, int64_t) override { return {-1, verrors::NOT_SUPPORT}; }

 private:
  std::string bytes;
  int64_t total;
  bool knowsLength;
  BodyTally& tally;
};

// Gives the prepared lookup once and keeps the request it was asked.
class FakeStore : public VStore {
 public:
  VGetCacheFileResult GetCacheFile(const VCacheFileOptions& options, const ybase::ylog::YLogAgent&) override {
    asked.push_back(options);
    return std::move(next);
  }
  VGetCacheFileResult next;
  std::vector<VCacheFileOptions> asked;
};

// Keeps the answer; a client that leaves after `acceptBytes` bytes makes the
// next write fail.
class RecordingWriter : public platform::ResponseWriter {
 public:
  platform::Headers& Header() override { return headers; }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  platform::Result<int64_t> Write(const char* data, int64_t len) override {
    if (int64_t(body.size()) >= acceptBytes) return {0, platform::Error::New("client gone")};
    body.append(data, size_t(len));
    return {len, {}};
  }
  platform::Result<int64_t> SendFile(platform::NativeFile fd, int64_t offset, int64_t len) override {
    // Reads through the borrowed handle and puts its position back, as a
    // positioned send leaves it.
    platform::File f(fd);
    const auto pos = f.Seek(0, 1);
    std::string chunk(size_t(len), '\0');
    auto n = f.Seek(offset, 0);
    if (!n.err) n = f.Read(chunk.data(), len);
    if (!pos.err) (void)f.Seek(pos.value, 0);  // a failed restore shows in the next read
    (void)f.release();  // the handle stays with its owner
    if (n.err) return {0, n.err};
    return Write(chunk.data(), n.value);
  }

  platform::Headers headers;
  int status = 0;
  std::string body;
  int64_t acceptBytes = INT64_MAX;
};

class CachedPath : public ::testing::Test {
 protected:
  // Prepares the store's answer: `body` delivering resource bytes `window` of `total`.
  void prepare(std::unique_ptr<VCacheFile> body, VSource source, int64_t total, std::optional<ByteWindow> window) {
    store.next = VGetCacheFileResult{std::move(body), {}, VNoFileReason::kNone, source, total, window};
  }
  void serve(const std::string& range = "") {
    request.method = "GET";
    request.uri = "/v/a.mp4";
    request.path = "/v/a.mp4";
    if (!range.empty()) request.headers.Set("Range", range);
    ServeCached(w, request, log.Agent(), 0, routes);
  }

  testsupport::TempDir logDir;
  vesktest::CapturedLog log{logDir};
  FakeStore store;
  RecordingWriter w;
  platform::Request request;
  int passThroughs = 0;
  std::vector<platform::Error> upstreamDowns;
  int afterSends = 0;
  std::string keptBody;
  VCachedPathRoutes routes{store, [this] { ++passThroughs; },
                           [this](const platform::Error& err) { upstreamDowns.push_back(err); },
                           [this](std::string_view body) {
                             ++afterSends;
                             keptBody = body;
                           }};
};

TEST_F(CachedPath, HitSendsTheWholeCopy) {
  BodyTally copy;
  prepare(std::make_unique<MemoryBody>(resourceBytes(0, 5000), 5000, true, copy), VSource::kLocalCopy, 5000,
          ByteWindow{0, 5000});
  const int hits = VGStat().HitCount;
  serve();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Vesk-Proxy"), "hit");
  EXPECT_EQ(w.headers.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(w.headers.Get("Content-Length"), "5000");
  EXPECT_EQ(w.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(w.headers.Has("Content-Range"));
  EXPECT_EQ(w.body, resourceBytes(0, 5000));
  EXPECT_EQ(VGStat().HitCount - hits, 1);
  EXPECT_EQ(copy.closes, 1);
  EXPECT_EQ(afterSends, 1);
  ASSERT_EQ(store.asked.size(), 1u);
  EXPECT_EQ(store.asked[0].urls, "/v/a.mp4?yeid=&yuid=&yut=terminal");
  EXPECT_EQ(store.asked[0].range.HeaderValue(), "");
}

// The store learns whether the request comes from this host.
TEST_F(CachedPath, StoreIsToldWhetherThePeerIsOnThisHost) {
  const struct {
    const char* peer;
    bool loopback;
  } cases[] = {{"127.0.0.1:40000", true}, {"[::1]:40000", true}, {"192.168.1.20:40000", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    store.asked.clear();
    request.remote_addr = c.peer;
    serve();
    ASSERT_EQ(store.asked.size(), 1u);
    EXPECT_EQ(store.asked[0].loopbackPeer, c.loopback);
  }
}

// A window of a range copy goes out from the copy's file at its offsets.
TEST_F(CachedPath, RangeCopySendsTheAskedWindow) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "a.mp4###.1000.4999.5000.ok", resourceBytes(1000, 5000));
  const VCFileInfo info{"a.mp4###.1000.4999.5000.ok", 4000, 5000, 1000, 4999, VCF_STATE_OK, {}};
  auto copy = CreateVRangeLocalFile(dir.path(), info, ByteRange::FromPair(2000, 2999), log.Agent());
  ASSERT_FALSE(copy.err);
  prepare(std::move(copy.value), VSource::kLocalCopy, 5000, ByteWindow{2000, 3000});
  serve("bytes=2000-2999");
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.headers.Get("Content-Range"), "bytes 2000-2999/5000");
  EXPECT_EQ(w.headers.Get("Content-Length"), "1000");
  EXPECT_EQ(w.body, resourceBytes(2000, 3000));
  ASSERT_EQ(store.asked.size(), 1u);
  EXPECT_EQ(store.asked[0].range.HeaderValue(), "bytes=2000-2999");
}

// A client that leaves during a fetch: the cached path reads no further and
// closes the body (a fill decides by itself whether it goes on).
TEST_F(CachedPath, FetchIsClosedWhenTheClientLeaves) {
  BodyTally fetch;
  prepare(std::make_unique<MemoryBody>(resourceBytes(0, 200000), 200000, true, fetch), VSource::kFetching, 200000,
          ByteWindow{0, 200000});
  w.acceptBytes = 1;
  const int caches = VGStat().CacheCount;
  serve();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Vesk-Proxy"), "caching");
  EXPECT_LT(w.body.size(), 200000u);
  EXPECT_LT(fetch.read, 200000);
  EXPECT_EQ(fetch.closes, 1);
  EXPECT_EQ(VGStat().CacheCount - caches, 1);
}

// A body that cannot say its length goes to the target host, with no header
// of the cached path set.
TEST_F(CachedPath, BodyWithoutLengthFallsBackWithCleanHeaders) {
  BodyTally unknownBody;
  prepare(std::make_unique<MemoryBody>("abc", -1, false, unknownBody), VSource::kFetching, -1, std::nullopt);
  serve();
  EXPECT_EQ(passThroughs, 1);
  EXPECT_EQ(unknownBody.closes, 1);
  EXPECT_TRUE(w.headers.Empty());
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(afterSends, 0);
}

// Without a body: a target host that did not answer is not asked again.
TEST_F(CachedPath, NoBody) {
  const struct {
    VNoFileReason reason;
    int passThroughs;
    size_t upstreamDowns;
  } cases[] = {{VNoFileReason::kUpstreamDown, 0, 1}, {VNoFileReason::kNotServable, 1, 0},
               {VNoFileReason::kNoCacheKey, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.reason));
    passThroughs = 0;
    upstreamDowns.clear();
    store.next = VGetCacheFileResult{nullptr, platform::ErrTimedOut(), c.reason, {}, -1, {}};
    serve();
    EXPECT_EQ(passThroughs, c.passThroughs);
    EXPECT_EQ(upstreamDowns.size(), c.upstreamDowns);
    EXPECT_TRUE(w.headers.Empty());
  }
}

// Status, Content-Length and Content-Range say what the body holds: a 200
// only for the whole resource, a 206 for anything less, asked for or not.
TEST(PlanCachedAnswer, FramingAgreesWithTheBody) {
  const struct {
    const char* range;
    int64_t total;
    ByteWindow window;
    int status;
    const char* contentRange;  // "" for none
  } cases[] = {
      {"", 5000, {0, 5000}, 200, ""},
      {"bytes=0-", 5000, {0, 5000}, 200, ""},
      {"bytes=0-4999", 5000, {0, 5000}, 206, "bytes 0-4999/5000"},
      {"bytes=100-", 5000, {100, 5000}, 206, "bytes 100-4999/5000"},
      // A target host that caps open ranges gave only the first part.
      {"", 10000000, {0, 1048576}, 206, "bytes 0-1048575/10000000"},
      {"bytes=0-", 10000000, {0, 1048576}, 206, "bytes 0-1048575/10000000"},
      {"bytes=1000-", 10000000, {1000, 1049576}, 206, "bytes 1000-1049575/10000000"},
      // A total the target host did not tell.
      {"", -1, {0, 100}, 206, "bytes 0-99/*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " of " + std::to_string(c.total));
    BodyTally tally;
    VGetCacheFileResult got{std::make_unique<MemoryBody>(std::string(size_t(c.window.Len()), 'x'), c.total, true,
                                                         tally),
                            {}, VNoFileReason::kNone, VSource::kFetching, c.total, c.window};
    const VCachedPlan plan =
        PlanCachedAnswer(got, ybase::yutil::ParseHttpRange(c.range).Range(), "/v/a.mp4");
    EXPECT_EQ(plan.action, VCachedPlan::Action::kSend);
    EXPECT_EQ(plan.status, c.status);
    EXPECT_EQ(plan.bodyBytes, c.window.Len());
    EXPECT_EQ(plan.headers.Get("Content-Length"), std::to_string(c.window.Len()));
    EXPECT_EQ(plan.headers.Get("Content-Range"), c.contentRange);
  }
}

TEST_F(CachedPath, StartBeyondTheResourceIsRefused) {
  BodyTally copy;
  prepare(std::make_unique<MemoryBody>("", 5000, true, copy), VSource::kLocalCopy, 5000, ByteWindow{6000, 6000});
  serve("bytes=6000-");
  EXPECT_EQ(w.status, 416);
  EXPECT_EQ(w.headers.Get("Content-Range"), "bytes */5000");
  EXPECT_EQ(w.headers.Get("Content-Length"), "0");
  EXPECT_FALSE(w.headers.Has("Vesk-Proxy"));
  EXPECT_FALSE(w.headers.Has("Content-Type"));
  EXPECT_TRUE(w.body.empty());
  EXPECT_EQ(copy.closes, 1);
  EXPECT_EQ(afterSends, 0);
}

// What follows the answer gets the first bytes it asked for, whether they
// were sent from memory or from a copy's file, and only when they are the
// resource's first bytes.
TEST_F(CachedPath, AfterSendGetsTheFirstBytesOfTheBody) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "a.mp4###.0.4999.5000.ok", resourceBytes(0, 5000));
  const VCFileInfo info{"a.mp4###.0.4999.5000.ok", 5000, 5000, 0, 4999, VCF_STATE_OK, {}};
  const struct {
    const char* name;
    bool fromFile;
    int64_t start;
    size_t keep;
    std::string kept;
  } cases[] = {
      {"memory", false, 0, 100, resourceBytes(0, 100)},
      {"file", true, 0, 100, resourceBytes(0, 100)},
      {"more than the body", true, 0, 9000, resourceBytes(0, 5000)},
      {"not asked", true, 0, 0, ""},
      {"window after the start", true, 2000, 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyTally tally;
    std::unique_ptr<VCacheFile> body;
    if (c.fromFile) {
      auto copy = CreateVRangeLocalFile(dir.path(), info, ByteRange::FromPair(c.start, -1), log.Agent());
      ASSERT_FALSE(copy.err);
      body = std::move(copy.value);
    } else {
      body = std::make_unique<MemoryBody>(resourceBytes(c.start, 5000), 5000, true, tally);
    }
    prepare(std::move(body), VSource::kLocalCopy, 5000, ByteWindow{c.start, 5000});
    routes.keepBody = c.keep;
    w = RecordingWriter();
    afterSends = 0;
    serve(c.start == 0 ? "" : "bytes=" + std::to_string(c.start) + "-");
    EXPECT_EQ(w.body, resourceBytes(c.start, 5000));
    EXPECT_EQ(afterSends, 1);
    EXPECT_EQ(keptBody, c.kept);
  }
}

}  // namespace
}  // namespace vesk
