/*
 * Checks what one status cycle writes to the log and to the report queue, and how the repeating
 * timer spaces its cycles. The cycle tests hand printStatus fixed disk, cache and memory values
 * through StatusSources, then read the log file or drain the process-wide queue. The timer tests
 * start TimerPrint in a child process with sources that note the time of each memory query, and
 * judge the spacing from those times.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "../../support/testutil.h"
#include "../../support/in_child.h"
#include "test_log.h"
#include "vesk/vglobalstat.h"
#include "vesk/vreportmgr.h"
#include "ybase/ylog/ylogbase.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;
using vesk::CachedDiskTotals;
using vesk::StatusSources;

// The used figure is all - free in unsigned arithmetic, so free must not exceed all or it wraps.
// The empty second member is the error, so the query counts as successful.
ybase::yutil::DiskUsageResult volume(uint64_t all, uint64_t free) { return {{all, all - free, free}, {}}; }

// Each lambda holds its own copy of its value, so the sources stay usable after the arguments are
// gone. The path passed to diskUsage is ignored.
StatusSources fixedSources(ybase::yutil::DiskUsageResult disk, CachedDiskTotals cached, platform::MemStats mem) {
  StatusSources s;
  s.diskUsage = [disk](const std::string&) { return disk; };
  s.cachedDisk = [cached] { return cached; };
  s.memStats = [mem] { return mem; };
  return s;
}

platform::MemStats withObjects(uint64_t n) {
  platform::MemStats m;
  m.HeapObjects = n;
  return m;
}

class StatusCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base->SetStdOutput(false);
    base->SetFileOutput(true);
    base->SetFileOutputInfo(dir / "log.txt", 1 << 20);
    base->Start();
    agent.SetPrefix("VCS");
    // The queue is shared by the whole process, so reports left by an earlier test would otherwise
    // turn up in this one's drain.
    vesk::reportMgr().GetAllReport();  // starts from an empty queue
  }
  // Flushes first, so that lines the logger still holds are in the file when it is read.
  std::string Log() const {
    base->Flush();
    return testsupport::ReadFile(dir / "log.txt");
  }

  testsupport::TempDir dir;
  std::shared_ptr<ybase::ylog::YLogBase> base = ybase::ylog::YLogBase::New();
  // Must stay declared after base: members are initialised in declaration order, and this one is
  // made from it.
  ybase::ylog::YLogAgent agent = base->NewLogAgent();
};

TEST_F(StatusCycleTest, DiskLine) {
  const ybase::yutil::DiskUsageResult failed{{}, platform::Error::New("no such directory")};
  // 1073741823 is one byte short of 1024 MB and must print as 1023. -1572863 / 1048576 is about
  // -1.5 and must print as -1, where rounding down would give -2.
  const struct {
    const char* what;
    ybase::yutil::DiskUsageResult disk;
    CachedDiskTotals cached;
    const char* line;  // "" when no disk line is written
  } cases[] = {
      {"MB truncated", volume(1073741823, 1572863), {1572863, 3},
       "disk, total:1023MB, free:1MB, cachedDiskSize:1MB, cachedDiskCount:3\n"},
      {"negative total truncates toward zero", volume(1 << 30, 0), {-1572863, 0},
       "disk, total:1024MB, free:0MB, cachedDiskSize:-1MB, cachedDiskCount:0\n"},
      {"query failed", failed, {1, 1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log file keeps growing over the cases, so only the text behind this offset belongs to
    // the current one.
    const size_t before = Log().size();
    vesk::VGStat().printStatus(agent, fixedSources(c.disk, c.cached, {}));
    const std::string log = Log().substr(before);
    EXPECT_NE(log.find("[N][VCS]status:{\"version\":"), std::string::npos) << log;
    EXPECT_NE(log.find("[N][VCS]memstats Alloc:"), std::string::npos) << log;
    // A failed disk query costs the disk line alone; the status and memory lines checked above are
    // expected in that case too.
    if (*c.line) {
      EXPECT_NE(log.find(std::string("[N][VCS]") + c.line), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("disk,"), std::string::npos) << log;
    }
  }
}

TEST_F(StatusCycleTest, MemoryLine) {
  platform::MemStats m;
  m.Alloc = 2048;
  // One byte short of 11 KB, so the expected 10KB shows that the remainder is cut off. HeapObjects
  // is a count and is printed undivided.
  m.Sys = 10 * 1024 + 1023;
  m.StackInuse = 1024;
  m.StackSys = 4096;
  m.HeapInuse = 3072;
  m.HeapObjects = 1234;
  m.MCacheInuse = 5 * 1024;
  m.MSpanInuse = 6 * 1024;
  vesk::VGStat().printStatus(agent, fixedSources(volume(1, 1), {}, m));
  EXPECT_NE(Log().find("memstats Alloc:2KB, Sys:10KB, StackInuse:1KB, StackSys:4KB, HeapInuse:3KB, heapObjects:1234, "
                       "mcache:5KB, mspan:6KB\n"),
            std::string::npos)
      << Log();
}

// The limit itself is still allowed: 50000 objects give no report, 50001 give one. GetAllReport
// empties the queue, so each case sees its own report alone.
TEST_F(StatusCycleTest, ReportAboveObjectLimit) {
  const struct {
    uint64_t objects;
    bool report;
  } cases[] = {{50000, false}, {50001, true}, {900000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.objects);
    vesk::VGStat().printStatus(agent, fixedSources(volume(1, 1), {}, withObjects(c.objects)));
    const std::string reports = vesk::reportMgr().GetAllReport();
    if (c.report) {
      EXPECT_NE(reports.find("\"eventId\":\"memoryobjtoomuch\",\"url\":\"\",\"statusCode\":0,\"reason\":\"size:" +
                             std::to_string(c.objects) + "\""),
                std::string::npos)
          << reports;
    } else {
      EXPECT_EQ(reports, "");
    }
  }
}

// The report must be queued even with a default-constructed agent, so it cannot depend on a
// working log.
TEST_F(StatusCycleTest, ReportWithoutLogAgent) {
  vesk::VGStat().printStatus(ybase::ylog::YLogAgent(), fixedSources(volume(1, 1), {}, withObjects(50001)));
  EXPECT_NE(vesk::reportMgr().GetAllReport().find("size:50001"), std::string::npos);
}

// The timer's task never ends, so these run in a child process.
class CycleRecorder {
 public:
  explicit CycleRecorder(std::chrono::milliseconds firstCycleTakes = 0ms) : slow_(firstCycleTakes) {}
  // Replaces just the memory source, and the tests count cycles by it, which relies on one memory
  // query per cycle. The lambda captures this, so the recorder has to outlive the endless task;
  // the tests keep it in a static for that reason.
  StatusSources sources() {
    auto s = fixedSources(volume(1 << 30, 1 << 29), {1 << 20, 2}, withObjects(10));
    s.memStats = [this] {
      std::unique_lock lock(mu_);
      times_.push_back(std::chrono::steady_clock::now());
      const bool first = times_.size() == 1;
      // Unlocks before the sleep; otherwise times() would block the waiting test for as long as
      // the slow cycle lasts.
      lock.unlock();
      if (first) std::this_thread::sleep_for(slow_);  // a slow cycle
      return withObjects(10);
    };
    return s;
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  std::chrono::milliseconds slow_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

TEST(StatusTimer, FirstCycleOnePeriodAfterStart) {
  testsupport::InChild([]() -> std::string {
    vesktest::ServiceLogFile();
    static CycleRecorder recorder;
    // Taken before TimerPrint, so the first tick is due no earlier than start plus one period.
    // Only lower bounds are checked, since a busy machine may run a cycle late but not early.
    const auto start = std::chrono::steady_clock::now();
    vesk::VGStat().TimerPrint(200ms, recorder.sources());
    if (!WaitUntil([] { return recorder.times().size() >= 3; })) return "fewer than three cycles";
    const auto t = recorder.times();
    if (t[0] - start < 200ms) return "first cycle came early";
    if (t[1] - start < 400ms || t[2] - start < 600ms) return "cycles came early";
    const std::string log = vesktest::ServiceLogText();
    for (const char* line : {"[N][VCS]status:{", "[N][VCS]disk, total:1024MB, free:512MB, cachedDiskSize:1MB, cachedDiskCount:2\n",
                             "[N][VCS]memstats Alloc:0KB"}) {
      if (log.find(line) == std::string::npos) return std::string("missing ") + line + " in " + log;
    }
    return "";
  });
}

TEST(StatusTimer, SlowCycleDropsTicks) {
  testsupport::InChild([]() -> std::string {
    // Ticks at 100 ms steps; the first cycle runs until about 450 ms, while the
    // ticks of 200, 300 and 400 ms fall due. One of them runs at once, the
    // others are dropped, so the third cycle waits for the tick of 500 ms.
    static CycleRecorder recorder(350ms);
    const auto start = std::chrono::steady_clock::now();
    vesk::VGStat().TimerPrint(100ms, recorder.sources());
    if (!WaitUntil([] { return recorder.times().size() >= 3; })) return "fewer than three cycles";
    const auto t = recorder.times();
    // The first tick comes at 100 ms and its cycle sleeps 350 ms, which makes 450 ms the earliest
    // end.
    if (t[1] - start < 450ms) return "second cycle before the slow one ended";
    // If the late ticks had queued up, the third cycle would follow right after the second, at
    // about 450 ms.
    if (t[2] - start < 500ms) return "ticks that fell due during the slow cycle piled up";
    return "";
  });
}

}  // namespace
