/*
 * Checks the manager that keeps a disk cache within bounds. A startup scan removes leftover
 * downloads and useless directories and records the other files with size and last use; AccessFile
 * then queues uses and refreshes file times. A pass takes in the queued uses, asks for the disk's
 * free space, deletes the oldest files that may go, and drops emptied directories and kept open
 * files that lost their name. Tests call scan and pass directly, scan first, under a manual clock
 * and a made-up disk usage, so each threshold can be hit to the byte or second.
 */
#include "vesk/store/vdisklrumgr.h"

#include <gtest/gtest.h>

#include <map>

#include "../../support/testutil.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store_testutil.h"
#include "vesk/store/vcachefilewriter.h"
#include "vesk/store/vopencopies.h"

namespace vesk {
namespace {

using ybase::yutil::ByteRange;

using vesktest::kSecond;
using ybase::yutil::DiskUsageResult;

// Sizes in the threshold table are built from this unit; 100 * kMiB is 104857600, the free space
// limit that table probes from both sides.
constexpr int64_t kMiB = 1048576;
// In seconds. Times handed to the clock or to the file system are multiplied by kSecond first,
// while recorded last uses stay in seconds.
constexpr int64_t kNow = 1700000000;

// A successful answer in which the free space is what matters: the percentages in the threshold
// table follow from cached and free bytes, not from the first field, which is simply twice the
// free space.
DiskUsageResult freeBytes(uint64_t free) { return {{free * 2, free, free}, {}}; }

// A file of `size` bytes that takes no disk space, last modified at `mtime`.
void sparseFile(const std::string& path, int64_t size, int64_t mtime) {
  // A failed assertion leaves only this helper; the calling test runs on.
  ASSERT_FALSE(platform::MakeDirAll(platform::SplitPath(path).first));
  auto f = platform::File::Open(path, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate);
  ASSERT_FALSE(f.err);
  ASSERT_FALSE(f.value.Truncate(size));
  ASSERT_FALSE(f.value.Close());
  // Set last, after the file is closed, because changing its size would itself renew the
  // modification time.
  ASSERT_FALSE(platform::SetFileTimes(path, mtime * kSecond));
}

// Holds a manager over a temporary cache with a controllable clock and disk. The manager is
// declared last, so it is destroyed before the clock, usage and recorders its environment refers
// to.
class DiskLRU : public ::testing::Test {
 protected:
  void SetUp() override { mgr.Init(log.base, envFor(cache.path())); }
  // The store's environment over `cacheDir` with the test's clock and usage.
  VStoreEnv envFor(const std::string& cacheDir) {
    VStoreEnv env = vesktest::StoreEnv(cacheDir, "http://127.0.0.1:1", uses, reports);
    env.clock = &clock;
    // Reads the member at each call, so a test can change usage after Init and the next pass sees
    // it.
    env.diskUsage = [this](const std::string&) { return usage; };
    return env;
  }
  std::string path(const std::string& name) const { return cache / name; }

  testsupport::TempDir cache;
  testsupport::TempDir logDir;
  vesktest::CapturedLog log{logDir};
  vesktest::ManualClock clock{kNow};
  // 100 GiB free, so by default a pass finds no reason to delete.
  DiskUsageResult usage = freeBytes(uint64_t(100) << 30);
  vesktest::RecordedUses uses;
  vesktest::RecordedReports reports;
  VDiskLRUMgr mgr;
};

// A file's name decides only whether it is a leftover download; a plain notes.txt is tracked like
// a media file. Last use starts out as the modification time, and 3000 + 2000 + 120 = 5120 bytes
// is logged as 5KB.
TEST_F(DiskLRU, StartupScanRemovesDownloadsAndTracksEverythingElse) {
  sparseFile(path("1a2b/v/a.mp4"), 3000, kNow - 9000);
  sparseFile(path("1a2b/v/a.mp4###.1000.2999.3000.ok"), 2000, kNow - 8000);
  sparseFile(path("1a2b/v/b.mp4###.0.9.10.down"), 10, kNow);
  sparseFile(path(".down"), 1, kNow);
  sparseFile(path("notes.txt"), 120, kNow - 7000);

  ASSERT_TRUE(mgr.startScan());
  EXPECT_FALSE(platform::PathExists(path("1a2b/v/b.mp4###.0.9.10.down")));
  EXPECT_FALSE(platform::PathExists(path(".down")));
  const auto& files = mgr.Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at(path("1a2b/v/a.mp4")).size, 3000);
  EXPECT_EQ(files.at(path("1a2b/v/a.mp4")).lruTime, kNow - 9000);
  EXPECT_EQ(files.at(path("1a2b/v/a.mp4###.1000.2999.3000.ok")).lruTime, kNow - 8000);
  EXPECT_EQ(files.at(path("notes.txt")).size, 120);
  EXPECT_EQ(mgr.GetCachedDiskSize(), 5120);
  EXPECT_EQ(mgr.GetCachedDiskCount(), 3);
  const std::string text = log.Text();
  EXPECT_NE(text.find("[DiskMgr]remove down file:" + path("1a2b/v/b.mp4###.0.9.10.down") + "\n"), std::string::npos);
  EXPECT_NE(text.find("[DiskMgr]total Cache Files:3, totalSize:5KB, loadUsedTIme:"), std::string::npos);
}

// Two downloads lie side by side and only the one without a running fill may go. The fill's path
// holds a doubled separator, so it has to be recognised despite the different spelling.
TEST_F(DiskLRU, StartupScanLeavesTheDownloadOfARunningFill) {
  const std::string leftover = path("1a2b/v/old.mp4###.0.9.10.down");
  sparseFile(leftover, 10, kNow);
  // A fill that started before the scan reached its directory.
  auto fill = CreateVCacheFileWriter(envFor(cache.path()), cache.path() + platform::NativePath("/1a2b//v/new.mp4"),
                                     ByteRange::FromPair(-1, -1), 10, log.Agent());
  ASSERT_FALSE(fill.err) << fill.err.Text();

  ASSERT_TRUE(mgr.startScan());
  EXPECT_FALSE(platform::PathExists(leftover));
  EXPECT_TRUE(platform::PathExists(path("1a2b/v/new.mp4###.0.9.10.down")));
  // Ten bytes complete the copy, and Close then puts it under its final name.
  EXPECT_EQ(fill.value->Write("0123456789", 10).value, 10);
  EXPECT_FALSE(fill.value->Close());
  EXPECT_EQ(testsupport::ReadFile(path("1a2b/v/new.mp4")), "0123456789");
  // The scan did not record the download, and finishing it adds nothing to the manager's table by
  // itself.
  EXPECT_TRUE(mgr.Files().empty());
}

// No directory stands in the way of a copy for good: empty ones go, and
// those whose name holds the copy mark (no cache key leads below them) go
// with what they hold.
TEST_F(DiskLRU, StartupScanRemovesEmptyAndMarkedDirectories) {
  ASSERT_FALSE(platform::MakeDirAll(path("1a2b/e1/e2/e3")));
  sparseFile(path("1a2b/v/a.mp4###.0.9.10.down/z.mp4"), 10, kNow - 9000);
  ASSERT_FALSE(platform::MakeDirAll(path("1a2b/v/b.mp4###.4.9.10.ok")));
  sparseFile(path("1a2b/v/b.mp4"), 10, kNow - 9000);
  // This directory holds nothing but a leftover download, so it becomes empty during the scan and
  // must go in the same run.
  sparseFile(path("1a2b/w/c.mp4###.0.9.10.down"), 10, kNow);

  ASSERT_TRUE(mgr.startScan());
  for (const char* gone : {"1a2b/e1", "1a2b/v/a.mp4###.0.9.10.down", "1a2b/v/b.mp4###.4.9.10.ok", "1a2b/w"}) {
    EXPECT_FALSE(platform::EntryExists(path(gone))) << gone;
  }
  EXPECT_TRUE(platform::PathExists(path("1a2b/v/b.mp4")));
  // z.mp4 went with its marked directory, so it must not be counted either.
  ASSERT_EQ(mgr.Files().size(), 1u);
  EXPECT_TRUE(mgr.Files().contains(path("1a2b/v/b.mp4")));
  const std::string text = log.Text();
  EXPECT_NE(text.find("[DiskMgr]remove directory:" + path("1a2b/e1/e2/e3") + "\n"), std::string::npos);
  EXPECT_NE(text.find("[DiskMgr]remove directory:" + path("1a2b/v/a.mp4###.0.9.10.down") + "\n"), std::string::npos);

  // The cache directory itself stays, even empty.
  ASSERT_FALSE(platform::RemoveAll(path("1a2b")));
  ASSERT_TRUE(mgr.startScan());
  EXPECT_TRUE(platform::PathExists(cache.path()));
}

// The failing disk query makes the pass delete old files. Directories then go upwards as far as
// they are empty: v/w and v, but not 1a2b, which still holds b.mp4, while 5c6d goes entirely.
TEST_F(DiskLRU, APassRemovesTheDirectoriesItLeavesEmpty) {
  sparseFile(path("1a2b/v/w/a.mp4"), 10, kNow - 9000);
  sparseFile(path("1a2b/b.mp4"), 10, kNow);  // used lately: stays
  sparseFile(path("5c6d/x/c.mp4"), 10, kNow - 9000);
  usage = {{}, platform::Error::New("no disk")};
  ASSERT_TRUE(mgr.startScan());
  mgr.doPass();
  EXPECT_FALSE(platform::PathExists(path("1a2b/v")));
  EXPECT_TRUE(platform::PathExists(path("1a2b/b.mp4")));
  EXPECT_FALSE(platform::PathExists(path("5c6d")));
  EXPECT_TRUE(platform::PathExists(cache.path()));
}

// A missing directory is logged but does not end the task: the scan still returns true with
// nothing recorded, and the following pass creates the directory.
TEST_F(DiskLRU, MissingCacheDirectoryIsRecreatedByAPass) {
  const std::string gone = cache / "sub";
  mgr.Init(log.base, envFor(gone));
  ASSERT_TRUE(mgr.startScan());
  EXPECT_NE(log.Text().find("cachePath:" + gone + platform::kPathSeparator + ", error:"), std::string::npos);
  EXPECT_EQ(mgr.GetCachedDiskCount(), 0);
  mgr.doPass();
  EXPECT_TRUE(platform::PathExists(gone));
}

// The comparison ignores case and covers the whole path including its final separator. A directory
// below a refused one is therefore accepted, and so is C:\Windows without the separator.
TEST_F(DiskLRU, RefusedCachePaths) {
  const std::string root(1, platform::kPathSeparator);
  for (const std::string& refused : std::vector<std::string>{root, "c:\\", "C:\\", "c:\\WINDOWS\\", "C:\\Program Files\\", "c:\\program files (x86)\\"}) {
    EXPECT_TRUE(isRefusedCachePath(refused)) << refused;
  }
  for (const char* accepted : {"c:\\program files\\cache\\", "C:\\Windows", "d:\\", "/home/u/.vesk/cache/", "//"}) {
    EXPECT_FALSE(isRefusedCachePath(accepted)) << accepted;
  }
}

// The scan returns false for a refused path. Both the use queued beforehand and the one reported
// afterwards must be missing from the queue, since no pass would ever take them out.
TEST_F(DiskLRU, RefusedPathEndsTheTaskAndStopsQueueingUses) {
  sparseFile(path("a.mp4"), 10, kNow);
  mgr.AccessFile(path("a.mp4"), VUseRecorder::kModifiedUnknown);  // reported before the task ends
  mgr.Init(log.base, envFor(std::string(1, platform::kPathSeparator)));
  EXPECT_FALSE(mgr.startScan());
  EXPECT_NE(log.Text().find(std::string("[DiskMgr]doRun cachePath lock :") + platform::kPathSeparator + "\n"), std::string::npos);
  mgr.AccessFile(path("a.mp4"), VUseRecorder::kModifiedUnknown);
  EXPECT_EQ(mgr.getAccessListOne(), "");
  EXPECT_TRUE(mgr.Files().empty());
}

TEST_F(DiskLRU, AccessFileCleansQueuesAndTouches) {
  sparseFile(path("1a2b/v/a.mp4"), 10, kNow - 9000);
  // Repeated separators, "." and "x/.." are resolved before queueing, so the use matches the path
  // the scan records.
  mgr.AccessFile(cache.path() + platform::NativePath("/1a2b//v/./x/../a.mp4"), VUseRecorder::kModifiedUnknown);
  // A file that can't be touched is logged and queued all the same; the pass sorts it out later.
  mgr.AccessFile(path("gone.mp4"), VUseRecorder::kModifiedUnknown);
  EXPECT_EQ(mgr.getAccessListOne(), path("1a2b/v/a.mp4"));
  EXPECT_EQ(mgr.getAccessListOne(), path("gone.mp4"));
  EXPECT_EQ(mgr.getAccessListOne(), "");
  EXPECT_EQ(platform::StatFile(path("1a2b/v/a.mp4")).value.mtime_sec, kNow);
  const std::string text = log.Text();
  EXPECT_NE(text.find("AccessFile:" + path("1a2b/v/a.mp4") + "\n"), std::string::npos);
  EXPECT_NE(text.find("update file modify time error"), std::string::npos);
}

TEST_F(DiskLRU, AccessInTheFilesOwnSecondLeavesItsTime) {
  // Seen with this second's time already: the cleaner could not tell a new
  // time from it, so the file is not touched; it is still queued.
  sparseFile(path("a.mp4"), 10, kNow - 9000);
  // The second argument is the modification second the caller has seen. It equals the clock's here
  // although the disk says otherwise, which shows that the argument decides.
  mgr.AccessFile(path("a.mp4"), kNow);
  EXPECT_EQ(platform::StatFile(path("a.mp4")).value.mtime_sec, kNow - 9000);
  EXPECT_EQ(mgr.getAccessListOne(), path("a.mp4"));
  // One second older than the clock is enough for the file to be touched.
  mgr.AccessFile(path("a.mp4"), kNow - 1);
  EXPECT_EQ(platform::StatFile(path("a.mp4")).value.mtime_sec, kNow);
}

// Repeated paths are kept as separate uses, not merged. Four are added and two taken, so two wait;
// four more make six, and a seventh is refused until some are taken.
TEST(PendingUses, GivesBackEveryUseInOrderUpToTheLimit) {
  VPendingUses uses;
  for (const char* p : {"a", "b", "a", "a"}) EXPECT_TRUE(uses.Add(p, 6));
  // Elements in braces are evaluated left to right, so the two are taken in queue order.
  std::vector<std::string> taken{uses.TakeOne(), uses.TakeOne()};
  for (const char* p : {"c", "b", "a", "a"}) EXPECT_TRUE(uses.Add(p, 6));
  EXPECT_FALSE(uses.Add("d", 6));  // six uses wait
  for (std::string p = uses.TakeOne(); !p.empty(); p = uses.TakeOne()) taken.push_back(p);
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "a", "a", "c", "b", "a", "a"}));
  EXPECT_TRUE(uses.Add("d", 1));  // all taken: room again
  EXPECT_EQ(uses.TakeOne(), "d");
  EXPECT_EQ(uses.TakeOne(), "");
}

// A known file gets only a new last use, an unknown one is looked up on disk and added, and one
// that can't be found is logged and skipped. The total is thus 100 + 7 = 107, although a.mp4 now
// has 500 bytes.
TEST_F(DiskLRU, PassTakesInReportedUses) {
  sparseFile(path("a.mp4"), 100, kNow - 9000);
  ASSERT_TRUE(mgr.startScan());
  sparseFile(path("a.mp4"), 500, kNow - 9000);  // grown: the recorded size stays
  sparseFile(path("b.mp4"), 7, kNow - 9000);    // written after the scan
  // Moves the clock so that the time set by AccessFile differs from the one the scan saw.
  clock.wall = (kNow + 60) * kSecond;
  mgr.AccessFile(path("a.mp4"), VUseRecorder::kModifiedUnknown);
  mgr.AccessFile(path("b.mp4"), VUseRecorder::kModifiedUnknown);
  mgr.AccessFile(path("missing.mp4"), VUseRecorder::kModifiedUnknown);
  mgr.doPass();
  EXPECT_EQ(mgr.Files().at(path("a.mp4")).lruTime, kNow + 60);
  EXPECT_EQ(mgr.Files().at(path("a.mp4")).size, 100);
  EXPECT_EQ(mgr.Files().at(path("b.mp4")).lruTime, kNow + 60);
  EXPECT_EQ(mgr.Files().at(path("b.mp4")).size, 7);
  EXPECT_EQ(mgr.Files().count(path("missing.mp4")), 0u);
  EXPECT_EQ(mgr.GetCachedDiskSize(), 107);
  EXPECT_EQ(mgr.GetCachedDiskCount(), 2);
  const std::string text = log.Text();
  EXPECT_NE(text.find("update time file:" + path("a.mp4") + "\n"), std::string::npos);
  EXPECT_NE(text.find("firstadd time, size:7, file:" + path("b.mp4") + "\n"), std::string::npos);
  EXPECT_NE(text.find("file:" + path("missing.mp4") + ", stat error："), std::string::npos);
}

// The percentage is cached / (cached + free): 7 of 107 MiB is 6, 750 of 1000 is 75, 760 of 1000 is
// 76. Deletion goes file by file until the wanted amount is reached or a count limit stops it. For
// 20 MiB that takes three 8 MiB files, as two give only 16; half-MiB files would need 40 and stop
// at 20. For 38 MiB, four 10 MiB files go, or a single one of 95, while 2 MiB files would need 19
// and stop at 10.
TEST_F(DiskLRU, CleaningThresholds) {
  const struct {
    const char* what;
    int files;
    int64_t size;
    DiskUsageResult usage;
    int deleted;
    const char* logLine;
  } cases[] = {
      {"disk query fails: 5 oldest", 7, kMiB, {{}, platform::Error::New("no disk")}, 5,
       "doClean GetDiskUsage e:no disk\n"},
      {"free below 100 MiB: until 20 MiB", 7, 8 * kMiB, freeBytes(104857599), 3, "doClean, disk free space too small\n"},
      {"free below 100 MiB: at most 20 files", 25, kMiB / 2, freeBytes(104857599), 20, ""},
      {"free exactly 100 MiB, 6 percent", 7, kMiB, freeBytes(104857600), 0, ""},
      {"75 percent", 75, 10 * kMiB, freeBytes(250 * kMiB), 0, ""},
      {"76 percent: 38 MiB", 76, 10 * kMiB, freeBytes(240 * kMiB), 4, "doClean, used space percent reach clean\n"},
      {"76 percent: one file larger than wanted", 8, 95 * kMiB, freeBytes(240 * kMiB), 1, ""},
      {"76 percent: at most 10 files", 380, 2 * kMiB, freeBytes(240 * kMiB), 10, ""},
      {"78 percent: capped at 50 MiB", 150, 10 * kMiB, freeBytes(400 * kMiB), 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    testsupport::TempDir caseLogDir;
    vesktest::CapturedLog caseLog(caseLogDir);
    VDiskLRUMgr lru;
    VStoreEnv env = envFor(dir.path());
    env.diskUsage = [&](const std::string&) { return c.usage; };
    lru.Init(caseLog.base, env);
    // File i was last used i seconds before the oldest allowed moment.
    for (int i = 0; i < c.files; ++i) sparseFile(dir / ("f" + std::to_string(i)), c.size, kNow - 7200 - i);
    ASSERT_TRUE(lru.startScan());
    // The recorder is shared by all cases, so each one looks at the difference.
    const int32_t deletesBefore = reports.deleted.load();
    lru.doPass();
    EXPECT_EQ(lru.GetCachedDiskCount(), c.files - c.deleted);
    EXPECT_EQ(lru.GetCachedDiskSize(), (c.files - c.deleted) * c.size);
    EXPECT_EQ(reports.deleted.load() - deletesBefore, c.deleted);
    for (int i = 0; i < c.files; ++i) {
      const bool oldest = i >= c.files - c.deleted;
      EXPECT_EQ(platform::PathExists(dir / ("f" + std::to_string(i))), !oldest) << i;
    }
    EXPECT_NE(caseLog.Text().find(c.logLine), std::string::npos);
    if (c.deleted) {
      EXPECT_NE(caseLog.Text().find("doDeleteFiles file:" + (dir / ("f" + std::to_string(c.files - 1))) + ", size:" +
                                    std::to_string(c.size) + ", time:"),
                std::string::npos);
    }
  }
}

// The limit is exact: at 7199 seconds a file is protected, at 7200 it may go. Protection also
// holds when the disk query fails, so the second pass deletes nothing.
TEST_F(DiskLRU, FilesUsedWithinTwoHoursAreKept) {
  sparseFile(path("recent"), 10, kNow - 7199);
  sparseFile(path("old"), 10, kNow - 7200);
  usage = {{}, platform::Error::New("no disk")};
  ASSERT_TRUE(mgr.startScan());
  mgr.doPass();
  EXPECT_TRUE(platform::PathExists(path("recent")));
  EXPECT_FALSE(platform::PathExists(path("old")));
  mgr.doPass();  // nothing left that may go
  EXPECT_TRUE(platform::PathExists(path("recent")));
  EXPECT_EQ(mgr.GetCachedDiskCount(), 1);
}

// When the file has vanished before the pass picks it, its entry and size must still be taken off;
// otherwise the total would count bytes that are no longer there.
TEST_F(DiskLRU, AFileAlreadyGoneStillLeavesTheBooks) {
  sparseFile(path("a"), 10, kNow - 9000);
  usage = {{}, platform::Error::New("no disk")};
  ASSERT_TRUE(mgr.startScan());
  ASSERT_FALSE(platform::RemoveFile(path("a")));
  mgr.doPass();
  EXPECT_TRUE(mgr.Files().empty());
  EXPECT_EQ(mgr.GetCachedDiskSize(), 0);
}

TEST_F(DiskLRU, APassLetsGoOfKeptCopiesWhoseFilesAreGone) {
  if (platform::kOpenFileKeepsItsName) GTEST_SKIP() << "no copies are kept where open files cannot be replaced";
  sparseFile(path("old"), 10, kNow - 9000);  // the cleaner removes it
  sparseFile(path("gone"), 10, kNow);        // removed by someone else
  sparseFile(path("stays"), 10, kNow);
  // Kept in a variable because the test opens files through the same openCopies that the manager
  // was given.
  VStoreEnv env = envFor(cache.path());
  VDiskLRUMgr lru;
  lru.Init(log.base, env);
  ASSERT_TRUE(lru.startScan());
  std::map<std::string, std::shared_ptr<const platform::File>> held;
  // Each file now has two owners, this map and the store of kept copies. A count of 1 after the
  // pass means the store has let go.
  for (const char* name : {"old", "gone", "stays"}) held[name] = env.openCopies->Open(path(name)).value.file;
  ASSERT_FALSE(platform::RemoveFile(path("gone")));
  usage = {{}, platform::Error::New("no disk")};
  // One pass must cover both the file it deletes itself and the one removed before it, whose
  // recent use protects it from the cleaner.
  lru.doPass();
  EXPECT_FALSE(platform::PathExists(path("old")));
  EXPECT_EQ(held["old"].use_count(), 1);
  EXPECT_EQ(held["gone"].use_count(), 1);
  EXPECT_EQ(held["stays"].use_count(), 2);  // still kept
}

// Candidates stay sorted by last use and limited to three. After e, a, d come a, d, e; "new" is
// protected and ignored; c pushes out e, b pushes out d, and b2 pushes out c.
TEST(DiskFileChecker, KeepsTheOldestUnprotectedFiles) {
  VDiskFileChecker checker;
  checker.Init(3, kNow);
  const std::pair<const char*, int64_t> offered[] = {{"e", 50}, {"a", 10}, {"d", 40}, {"new", kNow - 10},
                                                     {"c", 30}, {"b", 20}, {"b2", 20}};
  for (const auto& [file, lruTime] : offered) checker.Check(file, VDiskFile{1, lruTime});
  std::vector<std::string> kept;
  for (const auto& candidate : checker.Candidates()) kept.push_back(candidate.file);
  // Equal times: the file offered later stands in front.
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "b2", "b"}));
  EXPECT_TRUE(forceAlive(kNow - 7199, kNow));
  EXPECT_FALSE(forceAlive(kNow - 7200, kNow));
}

// One byte below 100 MiB gives a single report naming the free bytes, exactly 100 MiB gives none,
// and a failed query is only logged. No scan is needed beforehand.
TEST_F(DiskLRU, FirstReportWarnsOfASmallVolume) {
  const struct {
    DiskUsageResult usage;
    int reports;
  } cases[] = {{freeBytes(104857599), 1}, {freeBytes(104857600), 0}, {{{}, platform::Error::New("no disk")}, 0}};
  for (const auto& c : cases) {
    reports.Take("");
    usage = c.usage;
    mgr.firstReport();
    int found = 0;
    for (const auto& r : reports.Take("diskfull")) {
      ++found;
      EXPECT_EQ(r["reason"], "size:104857599");
    }
    EXPECT_EQ(found, c.reports);
  }
  EXPECT_NE(log.Text().find("firstReport GetDiskUsage e:no disk\n"), std::string::npos);
}

}  // namespace
}  // namespace vesk
