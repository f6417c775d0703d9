// What the cache store of the real veskProxy does when things go wrong on the
// way from the target host to the disk: origins that stall or never answer,
// slow but steady origins, a service killed in the middle of a fill, a cache
// volume that fills up during a write, and a stop while an upstream exchange
// hangs. Time limits are scaled down through VESK_TIME_LIMIT_SCALE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "../support/cache_files.h"
#include "../support/http_fetch.h"
#include "../support/origin.h"
#include "../support/process.h"
#include "../support/proxy.h"
#include "../support/raw_client.h"
#include "../support/testutil.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"

namespace {

using testsupport::FetchResponse;
using testsupport::FilesBelow;
using testsupport::Origin;
using testsupport::ProxyUnderTest;
using testsupport::SizeOf;
using testsupport::WaitUntil;

constexpr int64_t kMiB = 1048576;

class UpstreamFaults : public ::testing::Test {
 protected:
  // Starts the service (again) on the test's cache directory with its time
  // limits scaled by `scale`.
  void StartProxy(const std::string& scale = "1") {
    proxy_.reset();
    proxy_ = std::make_unique<ProxyUnderTest>(origin_.Url(), std::vector<std::string>{"-d", cacheDir_ + "/"},
                                              std::map<std::string, std::string>{{"VESK_TIME_LIMIT_SCALE", scale}});
  }

  // Every answer here ends long before the unscaled time limits would end it.
  FetchResponse Get(const std::string& target, const std::string& range = "") {
    testsupport::FetchRequest request{.url = proxy_->Url() + target, .timeout = std::chrono::seconds(20)};
    if (!range.empty()) request.headers.emplace_back("Range", range);
    return testsupport::HttpFetch(request);
  }

  // The cache path of the complete copy of `target` and the directory of its copies.
  std::string CopyPath(const std::string& target) const {
    return cacheDir_ + "/" + platform::Md5Hex(origin_.Url()).substr(0, 4) + target;
  }
  std::string CopyDir(const std::string& target) const { return platform::SplitPath(CopyPath(target)).first; }

  // Requests the origin received for `target`, whatever their query.
  size_t Hits(const std::string& target) const {
    size_t n = 0;
    for (const auto& r : origin_.Requests()) n += r.target.rfind(target, 0) == 0 ? 1 : 0;
    return n;
  }

  bool WaitForNoDownloads() {
    return WaitUntil([&] { return !testsupport::HasDownloads(cacheDir_); });
  }

  testsupport::TempDir cache_;
  std::string cacheDir_ = cache_.path();
  testsupport::TempDir files_;
  Origin origin_{files_.path()};
  std::unique_ptr<ProxyUnderTest> proxy_;
};

TEST_F(UpstreamFaults, StalledOriginIsWaitedOutOnceAndNothingIsCachedFromIt) {
  StartProxy("0.01");  // connect 300 ms, head 1.8 s, then 600 ms without a byte
  const int64_t size = 300000;
  // Without an answer nothing is fetched again; a fill that stalls is
  // continued with one Range fetch of the rest, so its reader gets every byte.
  const struct {
    const char* name;
    std::string target;
    int status;
    bool whole;
    size_t hits;
  } cases[] = {
      {"never answers", "/__fault/silent/300000/n.mp4", 598, false, 1},
      {"head, then nothing", "/__fault/stall/300000/0/h.mp4", 200, true, 2},
      {"stalls mid-body", "/__fault/stall/300000/100000/m.mp4", 200, true, 2},
  };
  const std::string expected = Origin::GenBytes(0, size);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FetchResponse cut = Get(c.target);
    EXPECT_EQ(cut.status, c.status) << cut.error;
    EXPECT_EQ(cut.body == expected, c.whole);
    EXPECT_TRUE(expected.starts_with(cut.body));
    EXPECT_EQ(Hits(c.target), c.hits);
    EXPECT_TRUE(WaitForNoDownloads());
    EXPECT_EQ(SizeOf(CopyPath(c.target)), -1);

    const FetchResponse next = Get(c.target);
    ASSERT_EQ(next.status, 200) << next.error;
    EXPECT_TRUE(next.body == expected);
    EXPECT_TRUE(WaitUntil([&] { return SizeOf(CopyPath(c.target)) == size; }));
  }
  // The unanswered request is reported as the pass-through reports an
  // unreachable target host.
  const std::string reportsBody = Get("/veskapi/reports").body;
  ASSERT_FALSE(reportsBody.empty());
  const auto reports = nlohmann::json::parse(reportsBody)["reports"];
  const auto passThroughReport = std::find_if(reports.begin(), reports.end(), [&](const nlohmann::json& r) {
    return r["eventId"] == "resdown" && r["statusCode"] == 699 && r["url"] == origin_.Url() + cases[0].target;
  });
  EXPECT_NE(passThroughReport, reports.end()) << reports.dump();
}

TEST_F(UpstreamFaults, SlowButSteadyOriginRunsToItsEnd) {
  StartProxy("0.005");  // head 900 ms, then 300 ms without a byte
  // 1.5 s of body in pieces every 50 ms: longer than the head limit, never a stall.
  const int64_t size = 300000;
  const struct {
    std::string target;
    bool cached;
  } cases[] = {{"/__fault/slow/300000/200000/s.mp4", true}, {"/__fault/slow/300000/200000/passed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const FetchResponse res = Get(c.target);
    ASSERT_EQ(res.status, 200) << res.error;
    EXPECT_EQ(res.headers.Get("Vesk-Proxy"), c.cached ? "caching" : "proxy");
    EXPECT_TRUE(res.body == Origin::GenBytes(0, size));
    if (c.cached) {
      EXPECT_TRUE(WaitUntil([&] { return SizeOf(CopyPath(c.target)) == size; }));
    }
  }
}

TEST_F(UpstreamFaults, RequestsWaitingForAnUnansweredFetchAnswerAtItsEnd) {
  StartProxy("0.03");  // head 5.4 s
  // The first request fetches; the others come while it waits for the head
  // and wait for it. When the origin has not answered in time, all of them
  // answer 598: asking the origin again would cost another head limit each.
  const std::string target = "/__fault/silent/300000/w.mp4";
  std::vector<std::future<FetchResponse>> answers;
  answers.push_back(std::async(std::launch::async, [&] { return Get(target); }));
  const bool asked = WaitUntil([&] { return Hits(target) == 1; });
  for (int i = 0; asked && i < 2; ++i) answers.push_back(std::async(std::launch::async, [&] { return Get(target); }));
  for (auto& answer : answers) {
    const FetchResponse res = answer.get();
    EXPECT_EQ(res.status, 598) << res.error;
  }
  ASSERT_TRUE(asked);
  EXPECT_EQ(Hits(target), 1u);
  EXPECT_FALSE(testsupport::HasDownloads(cacheDir_));
  EXPECT_EQ(SizeOf(CopyPath(target)), -1);
}

TEST_F(UpstreamFaults, ContinuedDownloadStopsAtItsLimits) {
  // The client leaves after 256 KiB; the rest (under 20 MiB) is fetched for
  // the cache within the continued download's limits. They bound the read
  // from the origin that is waiting when the client leaves, too: the fill
  // gives up on an origin that pauses for 2 s, shorter than the upstream
  // stall limit (a fill that waited it out would finish the copy).
  const int64_t pauseAt = 12582912;
  const struct {
    const char* name;
    std::string target;
    bool leaveInPause;  // the client leaves once the fill waits in the pause
    const char* stop;   // the log line of the limit
  } cases[] = {
      {"pause after the client left", "/__fault/pause/16777216/12582912/2000/a.mp4", false,
       "recv too slow, stop down\n"},
      {"client leaves during a pause", "/__fault/pause/16777216/12582912/2000/b.mp4", true,
       "recv too slow, stop down\n"},
      {"steady past the total limit", "/__fault/slow/4194304/1048576/t.mp4", false, "recv timeout,continueDownBytes:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartProxy("0.05");  // continued download: 250 ms without progress, 2.25 s in all; upstream stall 3 s
    const auto inPause = [&] {
      if (!c.leaveInPause) return;
      const std::string download = CopyPath(c.target) + "###.0.16777215.16777216.down";
      EXPECT_TRUE(WaitUntil([&] { return SizeOf(download) == pauseAt; }));
    };
    EXPECT_GE(testsupport::ReadPartlyAndLeave(proxy_->port(), c.target, 256 * 1024, inPause), 256 * 1024);
    ASSERT_TRUE(proxy_->WaitForLog("start continue download"));
    EXPECT_TRUE(proxy_->WaitForLog(c.stop)) << proxy_->LogText();
    EXPECT_TRUE(WaitForNoDownloads());
    EXPECT_EQ(SizeOf(CopyPath(c.target)), -1);
  }
}

TEST_F(UpstreamFaults, StalledFirstSegmentPreloadEndsAtItsLimit) {
  // A playlist at the root with a rooted segment line.
  testsupport::WriteFile(files_ / "s.m3u8", "#EXTM3U\n#EXTINF:10.0,\n/__fault/stall/300000/1000/s.ts\n");
  StartProxy("0.05");  // preload pull 750 ms; upstream stall 3 s
  ASSERT_EQ(Get("/s.m3u8").status, 200);
  ASSERT_TRUE(WaitForNoDownloads());
  ASSERT_EQ(Get("/s.m3u8?preloadMode=auto").status, 200);
  ASSERT_TRUE(proxy_->WaitForLog("preload recv timeout\n")) << proxy_->LogText();
  EXPECT_EQ(Hits("/__fault/stall/300000/1000/s.ts"), 1u);
  EXPECT_TRUE(WaitForNoDownloads());
  EXPECT_EQ(SizeOf(CopyPath("/__fault/stall/300000/1000/s.ts")), -1);
}

TEST_F(UpstreamFaults, ExitEndsAHangingUpstreamExchange) {
  StartProxy();  // unscaled: the upstream exchange would hang for minutes
  const std::string target = "/__fault/silent/1000/e.mp4";
  std::thread client([&] { Get(target); });
  const bool asked = WaitUntil([&] { return Hits(target) == 1; });
  const std::optional<int> status = asked ? proxy_->Exit() : std::nullopt;
  client.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(status, 0) << "still running after exit";
}

TEST_F(UpstreamFaults, KilledFillsLeaveNothingPartial) {
  const int64_t size = 2000000;
  const std::string downName = "k.mp4###.0.1999999.2000000.down";
  const std::string range = "bytes=123457-";
  const std::string rangeName = "k.mp4###.123457.1999999.2000000.ok";
  // Killed just after the first byte, half way, and one byte before the copy
  // would be complete.
  for (const int64_t killAt : {int64_t(1), size / 2, size - 1}) {
    SCOPED_TRACE(killAt);
    StartProxy();
    const std::string target = "/__fault/stall/2000000/" + std::to_string(killAt) + "/k.mp4";
    std::thread client([&] { Get(target); });
    const bool reached = WaitUntil([&] { return SizeOf(CopyDir(target) + "/" + downName) == killAt; });
    proxy_->process().Kill();
    client.join();
    ASSERT_TRUE(reached);
    EXPECT_EQ(FilesBelow(CopyDir(target)), std::vector<std::string>{downName});

    StartProxy();
    for (int round = 0; round < 2; ++round) {
      const FetchResponse part = Get(target, range);
      ASSERT_EQ(part.status, 206) << part.error;
      EXPECT_TRUE(part.body == Origin::GenBytes(123457, size - 123457));
      ASSERT_TRUE(WaitUntil([&] { return SizeOf(CopyDir(target) + "/" + rangeName) == size - 123457; }));
    }
    for (int round = 0; round < 2; ++round) {
      const FetchResponse whole = Get(target);
      ASSERT_EQ(whole.status, 200) << whole.error;
      EXPECT_TRUE(whole.body == Origin::GenBytes(0, size));
      ASSERT_TRUE(WaitUntil([&] { return SizeOf(CopyPath(target)) == size; }));
    }
    EXPECT_TRUE(WaitForNoDownloads());
    // The complete copy makes the range copy redundant.
    EXPECT_TRUE(WaitUntil([&] { return FilesBelow(CopyDir(target)) == std::vector<std::string>{"k.mp4"}; }));
    testsupport::ExpectPublishedCopiesIntact(CopyDir(target), size);
  }
}

// A cache volume that fills up while a copy is written: the copy is dropped
// at once, the client's answer goes on from the target host.
TEST_F(UpstreamFaults, FullVolumeDuringAFillDropsTheCopyAndServesOn) {
  testsupport::TempDir volume;
  // Room for the copy plus the cleaner's 100 MiB floor, so the fill starts.
  if (::mount("tmpfs", volume.path().c_str(), "tmpfs", 0, "size=108m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{volume.path()};
  cacheDir_ = volume / "cache";
  StartProxy();

  const int64_t size = 2 * kMiB;
  const std::string target = "/__fault/slow/2097152/1048576/f.mp4";  // two seconds of body
  const std::string down = CopyPath(target) + "###.0.2097151.2097152.down";
  std::atomic<bool> answered{false};
  FetchResponse res;
  std::thread client([&] {
    res = Get(target);
    answered = true;
  });
  const bool writing = WaitUntil([&] { return SizeOf(down) > 0; });
  // Fill the volume.
  const int fd = ::open((volume / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(kMiB, 'x');
  while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
  }
  if (fd >= 0) ::close(fd);
  const bool dropped = WaitUntil([&] { return SizeOf(down) == -1; });
  const bool droppedWhileServing = !answered;
  client.join();
  ASSERT_TRUE(writing);
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(droppedWhileServing) << "the copy was only dropped when the answer ended";
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_TRUE(res.body == Origin::GenBytes(0, size));
  EXPECT_TRUE(proxy_->WaitForLog("write cache file error:"));
  EXPECT_TRUE(FilesBelow(CopyDir(target)).empty());

  // The full volume takes no new copy, and requests are still served.
  const FetchResponse other = Get("/gen/5000/f/other.mp4");
  ASSERT_EQ(other.status, 200) << other.error;
  EXPECT_TRUE(other.body == Origin::GenBytes(0, 5000));
  EXPECT_TRUE(proxy_->WaitForLog("disk not have enough space"));
  proxy_.reset();
}

// System calls as strace wrote them.
using Trace = std::vector<std::string>;

// Whether the service renamed `down` to `published` with the file's data
// flushed before the rename and the directory flushed after it.
bool FlushedAroundRename(const Trace& trace, const std::string& down, const std::string& published) {
  static const std::regex openatCall(R"re(^openat\(AT_FDCWD, "([^"]*)", ([A-Z_|]*).*\)\s*= (\d+)$)re");
  static const std::regex flushCall(R"re(^f(?:data)?sync\((\d+)\)\s*= 0$)re");
  static const std::regex renameCall(
      R"re(^rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]*)", (?:AT_FDCWD, )?"([^"]*)"(?:, \w+)?\)\s*= 0$)re");
  const auto clean = [](const std::string& path) { return platform::CleanPath(path); };
  const auto flushes = [](const std::string& line, const std::string& fd) {
    std::smatch m;
    return std::regex_match(line, m, flushCall) && m[1] == fd;
  };
  std::string downFd;
  bool dataFlushed = false;
  size_t at = 0;
  for (; at < trace.size(); ++at) {
    std::smatch m;
    if (std::regex_match(trace[at], m, openatCall) && clean(m[1]) == clean(down) &&
        std::string(m[2]).find("O_RDONLY") == std::string::npos) {
      downFd = m[3];
      dataFlushed = false;
    } else if (!downFd.empty() && flushes(trace[at], downFd)) {
      dataFlushed = true;
    } else if (std::regex_match(trace[at], m, renameCall) && clean(m[1]) == clean(down) &&
               clean(m[2]) == clean(published)) {
      break;
    }
  }
  if (at == trace.size() || !dataFlushed) return false;
  const std::string dir = platform::SplitPath(clean(published)).first;
  std::string dirFd;
  for (++at; at < trace.size(); ++at) {
    std::smatch m;
    if (std::regex_match(trace[at], m, openatCall) && clean(m[1]) == clean(dir) &&
        std::string(m[2]).find("O_DIRECTORY") != std::string::npos) {
      dirFd = m[3];
    } else if (!dirFd.empty() && flushes(trace[at], dirFd)) {
      return true;
    }
  }
  return false;
}

TEST_F(UpstreamFaults, PublishedCopiesAreFlushedAroundTheirRename) {
  StartProxy();
  testsupport::TempDir traces;
  std::string notTraced;
  const auto tracer = testsupport::TraceProcess(
      proxy_->process().pid(),
      {"-f", "-ff", "-s", "4096", "-e", "trace=openat,fsync,fdatasync,rename,renameat,renameat2", "-o", traces / "t"},
      notTraced);
  if (!tracer) GTEST_SKIP() << notTraced;

  const std::string whole = "/gen/100000/sync/a.mp4";
  const std::string part = "/gen/100000/sync/b.mp4";
  ASSERT_EQ(Get(whole).status, 200);
  ASSERT_EQ(Get(part, "bytes=1000-").status, 206);
  const std::string rangeCopy = CopyPath(part) + "###.1000.99999.100000.ok";
  // Logged once the rename and the flush of the directory are done.
  ASSERT_TRUE(proxy_->WaitForLog("a.mp4, cache total file ok"));
  ASSERT_TRUE(proxy_->WaitForLog("b.mp4###.1000.99999.100000.ok, cache range ok"));
  ::kill(tracer->pid(), SIGINT);
  ASSERT_TRUE(tracer->Wait().has_value());

  // A fill's own thread publishes the file that the request's thread
  // opened: every thread's opens go before each thread's trace.
  std::vector<Trace> threads;
  Trace opens;
  for (const auto& name : FilesBelow(traces.path())) {
    std::ifstream in(traces / name);
    Trace& trace = threads.emplace_back();
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("openat(")) opens.push_back(line);
      trace.push_back(line);
    }
  }
  const auto flushedAround = [&](const std::string& down, const std::string& published) {
    return std::any_of(threads.begin(), threads.end(), [&](const Trace& t) {
      Trace ordered = opens;
      ordered.insert(ordered.end(), t.begin(), t.end());
      return FlushedAroundRename(ordered, down, published);
    });
  };
  EXPECT_TRUE(flushedAround(CopyPath(whole) + "###.0.99999.100000.down", CopyPath(whole)));
  EXPECT_TRUE(flushedAround(CopyPath(part) + "###.1000.99999.100000.down", rangeCopy));
}

// Flushing a finished copy to the disk can take long: the answer's last
// bytes never wait for it. Every flush of the service is held up for 3 s;
// a client that paused until the whole body was on the disk then reads the
// rest before the copy is published.
TEST_F(UpstreamFaults, LastBytesDoNotWaitForTheCopysFlush) {
  StartProxy();
  std::string notTraced;
  const auto tracer = testsupport::TraceProcess(
      proxy_->process().pid(), {"-f", "-e", "trace=fsync", "-e", "inject=fsync:delay_enter=3000000", "-o", "/dev/null"},
      notTraced);
  if (!tracer) GTEST_SKIP() << notTraced;

  // Larger than what the sockets between the service and the client hold.
  const int64_t size = 32 * kMiB;
  const std::string path = "/gen/" + std::to_string(size) + "/flush/a.mp4";
  testsupport::RawClient client(proxy_->port());
  client.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_NE(client.ReadUntil("\r\n\r\n").find("\r\n\r\n"), std::string::npos);
  const std::string down = CopyPath(path) + "###.0." + std::to_string(size - 1) + "." + std::to_string(size) + ".down";
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(down) == size; }));

  ASSERT_TRUE(client.ReadToEnd());
  const std::string answer = client.ReadUntil("");
  EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, static_cast<size_t>(size));
  EXPECT_EQ(SizeOf(CopyPath(path)), -1) << "the answer waited for the flush";
  // Three flushes (the early one, the file's and the directory's) of 3 s each.
  EXPECT_TRUE(proxy_->WaitForLog("a.mp4, cache total file ok", std::chrono::seconds(20)));
  ::kill(tracer->pid(), SIGINT);
  (void)tracer->Wait();
}

// A client that stops reading is closed once its send stalls. Its fill then
// goes on only as for a client that left: with more than 20 MiB outstanding
// it stops at once, and nothing is published.
TEST_F(UpstreamFaults, FillOfAClientClosedForNotReadingStopsAsForOneThatLeft) {
  StartProxy("0.05");  // send stall limit 3 s
  const int64_t size = 48 * kMiB;
  const std::string target = "/__fault/slow/" + std::to_string(size) + "/" + std::to_string(6 * kMiB) + "/p.mp4";
  testsupport::RawClient client(proxy_->port(), 4096);
  client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_NE(client.ReadUntil("\r\n\r\n").find("\r\n\r\n"), std::string::npos);
  ASSERT_TRUE(proxy_->WaitForLog("res.write error:i/o timeout"));
  // More was left than a fill goes on with for a client that just left.
  const std::string download =
      CopyPath(target) + "###.0." + std::to_string(size - 1) + "." + std::to_string(size) + ".down";
  EXPECT_LT(SizeOf(download), size - 20 * kMiB);
  EXPECT_TRUE(proxy_->WaitForLog("remove, cache not complete"));
  EXPECT_TRUE(WaitForNoDownloads());
  EXPECT_EQ(SizeOf(CopyPath(target)), -1);
  EXPECT_EQ(Hits(target), 1u);
}

}  // namespace
