/*
 * Checks when the watchdog runs its shell script, that runs do not overlap, and what is logged
 * when a run fails. Each test enters a temporary directory in a child process, starts the watchdog
 * with a first wait and an interval, and then reads the service log or the file the script appends
 * to.
 */
#include "vesk/core/vwatchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "../../support/in_child.h"
#include "../../support/testutil.h"
#include "test_log.h"
#include "platform/files.h"
#include "vesk/core/vcacheconfig.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// The watchdog runs the script of the working directory and its task never
// ends, so every case runs in a child process.
std::string enterDir(const TempDir& dir, int watchdog) {
  vesktest::ServiceLogFile();
  vesk::cacheCofig().SetWatchdog(watchdog);
  // The working directory belongs to the whole process, so this must be called in the child and
  // not in the test runner.
  return ::chdir(dir.path().c_str()) == 0 ? "" : "chdir failed";
}

// Being switched off is not a failure: the start still answers true and logs its own line, but
// "watch start" must not follow.
TEST(VWatchDog, OffStartsNothing) {
  testsupport::InChild([]() -> std::string {
    TempDir dir;
    if (auto err = enterDir(dir, 0); !err.empty()) return err;
    testsupport::WriteFile(dir / "watchdog.sh", "echo ran > ran.txt\n");
    if (!vesk::VWatchDogStart({0ms, 0ms})) return "start answered false";
    const std::string log = vesktest::ServiceLogText();
    if (log.find("[N][VCS]VWatchDogStart os:linux, watchdog:0\n") == std::string::npos) return "no start line: " + log;
    if (log.find("watch start") != std::string::npos) return "the watchdog started";
    return "";
  });
}

TEST(VWatchDog, RunsScriptAfterFirstWaitWithoutOverlap) {
  testsupport::InChild([]() -> std::string {
    TempDir dir;
    if (auto err = enterDir(dir, -1); !err.empty()) return err;
    // Each run takes longer than the interval; the second one fails.
    testsupport::WriteFile(dir / "watchdog.sh",
                           "echo start >> runs.txt\nsleep 0.2\necho end >> runs.txt\n"
                           "test \"$(grep -c end runs.txt)\" -ne 2\n");
    const auto started = std::chrono::steady_clock::now();
    if (!vesk::VWatchDogStart({300ms, 10ms})) return "start answered false";
    if (!WaitUntil([&] { return platform::PathExists(dir / "runs.txt"); })) return "never ran";
    if (std::chrono::steady_clock::now() - started < 300ms) return "ran before the first wait was over";
    if (!WaitUntil([&] { return count(ReadFile(dir / "runs.txt"), "end") >= 3; })) return "fewer than three runs";

    const std::string runs = ReadFile(dir / "runs.txt");
    // One complete run writes "start\nend\n", 6 + 4 = 10 bytes, so an overlap would break the
    // pattern at a multiple of 10. A shorter rest is skipped, because another run may be under way
    // while the file is read.
    for (size_t pos = 0; pos + 10 <= runs.size(); pos += 10) {
      if (runs.compare(pos, 10, "start\nend\n") != 0) return "runs overlapped: " + runs;
    }
    const std::string log = vesktest::ServiceLogText();
    // The messages are fixed texts: they speak of 30s and watchdog.bat, although this test waits
    // 300 ms and runs watchdog.sh.
    for (const char* line : {"[N][VCS]VWatchDogStart os:linux, watchdog:-1\n", "[N][VCS]watch start\n",
                             "[N][VCS]watch first wait 30s\n", "[N][VCS]check watch\n"}) {
      if (log.find(line) == std::string::npos) return std::string("missing ") + line + " in " + log;
    }
    if (count(log, "[E][VCS]check watchdog.bat cmd error:exit status 1\n") != 1) return "failed run not logged once: " + log;
    return "";
  });
}

TEST(VWatchDog, MissingScriptLoggedEveryCycle) {
  testsupport::InChild([]() -> std::string {
    TempDir dir;
    if (auto err = enterDir(dir, 1); !err.empty()) return err;
    vesk::VWatchDogStart({0ms, 20ms});
    // The search text stops before the exit code, so the check does not depend on which status a
    // missing script gives.
    if (!WaitUntil([] { return count(vesktest::ServiceLogText(), "[E][VCS]check watchdog.bat cmd error:exit status ") >= 2; })) {
      return "missing script not reported twice: " + vesktest::ServiceLogText();
    }
    return "";
  });
}

}  // namespace
