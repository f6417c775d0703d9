/*
 * Runs checkUpgrade through a table of situations that differ in the archive, the recorded pid and
 * the parent pid. Each case starts from a package that holds just a marker, then compares the
 * return value, the files left behind and the log. An upgrade goes ahead when there is an archive
 * and the recorded process has ended. A failed one uses up the archive as well, so the same bad
 * file isn't tried again at the next start.
 */
#include "orlim/upgrade.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "orlim_testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The number of a process that has ended and been reaped.
int64_t goneProcess() {
  const pid_t pid = ::fork();
  // _exit ends the child at once, without the exit handlers and buffered output it shares with the
  // test program.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// kUnreadable fails on opening, before the package is touched. kCorruptEntry opens well and fails
// at its last entry, when the old package is already gone.
enum class Archive { kNone, kGood, kUnreadable, kCorruptEntry };
// Told apart by one file each: the old package has upgrade.ok, the new one index.html, and a
// removed one has no directory.
enum class Dest { kOld, kNew, kRemoved };

TEST(CheckUpgrade, Decision) {
  const int64_t gone = goneProcess();
  // The test's own pid serves as a process that is certain to be running.
  const int64_t self = ::getpid();
  const struct {
    const char* what;
    Archive archive;
    int64_t pid;
    int64_t parentPid;
    bool upgraded;
    // False also for the case without an archive, where there was none to keep.
    bool archiveKept;
    Dest dest;
    const char* logged;
  } cases[] = {
      {"no archive", Archive::kNone, gone, self, false, false, Dest::kOld, "no upgrade file: "},
      {"app still running", Archive::kGood, self, 1, false, true, Dest::kOld, "checkPidIsRun true\n"},
      {"no run record: process 0 counts as running", Archive::kGood, 0, 1, false, true, Dest::kOld,
       "checkPidIsRun pid=: 0\n"},
      {"app gone", Archive::kGood, gone, 1, true, false, Dest::kNew, "upgrade success "},
      {"app started the launcher and ended", Archive::kGood, gone, gone, true, false, Dest::kNew, "delayTime=20000000\n"},
      {"unreadable archive", Archive::kUnreadable, gone, 1, false, false, Dest::kOld, "upgrade failed: "},
      {"entry with a bad checksum", Archive::kCorruptEntry, gone, 1, false, false, Dest::kRemoved,
       "upgrade failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir root;
    const std::string archive = root / "package.nw.zip";
    const std::string dest = root / "package.nw";
    testsupport::WriteFile(dest + "/upgrade.ok", "");
    switch (c.archive) {
      case Archive::kNone:
        break;
      case Archive::kGood:
        orlimtest::WriteZip(archive, {{"index.html", "v2"}});
        break;
      case Archive::kUnreadable:
        testsupport::WriteFile(archive, "half a download");
        break;
      case Archive::kCorruptEntry:
        orlimtest::WriteCorruptZip(archive, {{"upgrade.ok", ""}, {"index.html", "content that no longer matches"}});
        break;
    }
    orlimtest::LogCapture log;

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(orlim::checkUpgrade(archive, dest, c.pid, c.parentPid, 20ms), c.upgraded);
    // Equal pids mean that the app itself started the launcher and may still be ending, so
    // checkUpgrade first waits the given delay. The log gives it in nanoseconds: 20ms appears as
    // 20000000.
    if (c.pid == c.parentPid) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
    }

    EXPECT_EQ(fs::exists(archive), c.archiveKept);
    EXPECT_EQ(fs::exists(dest), c.dest != Dest::kRemoved);
    // No archive that unpacks fully here contains upgrade.ok, so the marker can only come from the
    // old package.
    EXPECT_EQ(fs::exists(dest + "/upgrade.ok"), c.dest == Dest::kOld);
    EXPECT_EQ(fs::exists(dest + "/index.html"), c.dest == Dest::kNew);
    const std::string text = log.Text();
    EXPECT_NE(text.find("pid=" + std::to_string(c.pid) + ",ppid=" + std::to_string(c.parentPid) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("checkUpgrade: " + archive + " > " + dest + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    // Checks both ways: the delay is logged when the pids are equal, and not otherwise.
    EXPECT_EQ(text.find("delayTime=") != std::string::npos, c.pid == c.parentPid) << text;
    // A deletion is expected in the log only where an archive existed and was used up, whether the
    // upgrade worked or not.
    if (c.archive != Archive::kNone && !c.archiveKept) {
      EXPECT_NE(text.find("deleteFile success: " + archive + "\n"), std::string::npos) << text;
    }
  }
}

}  // namespace
