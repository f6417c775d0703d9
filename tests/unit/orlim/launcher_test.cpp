/*
 * Runs the whole launcher in a temporary directory and judges it by what it leaves behind: the
 * arguments its runtime received, the package directory and the log. The fixture puts a shell
 * script where the runtime belongs, and run() builds the environment that a real start would
 * supply. Each test first lays out the package, upgrade archive and run record it needs, then
 * calls run(). RecordedArgs comes before the other checks where a runtime is expected, because it
 * waits for the started process.
 */
#include "orlim/launcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "orlim_testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Yields a pid that belongs to no running process. The waitpid matters: until it is reaped, an
// ended child still occupies its number and would look alive to a pid check. The child uses _exit
// so that it doesn't run the exit handlers it inherited from the test program.
int64_t goneProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A launcher installed in root/bin beside a stand-in runtime, for a user
// whose home is root/home.
class LauncherRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", root_.path().c_str(), 1);
    orlimtest::WriteRuntimeStandIn(runtime_);
  }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  // Passes `options` after the program name, as a command line would. The 1 ms delay keeps the
  // wait for an ending parent from slowing the tests.
  void run(std::vector<std::string> options) {
    orlim::LaunchEnv env;
    env.args = {exe_};
    env.args.insert(env.args.end(), options.begin(), options.end());
    env.home = {home_, {}};
    env.executablePath = exe_;
    env.parentPid = ::getppid();
    env.parentExitDelay = 1ms;
    orlim::Launcher(std::move(env)).Run();
  }

  std::string log() const { return ReadFile(home_ + "/.vesk/logs/orlim.txt"); }
  // The added line end makes `line` match up to the end of a log line, while the time stamp before
  // it needn't be known.
  bool logged(const std::string& line) const { return log().find(line + "\n") != std::string::npos; }

  std::vector<std::string> expectedRuntimeArgs(const std::string& bootargs) const {
    // Compared as a whole vector, so the order and the absence of further arguments are checked
    // too. `bootargs` is the JSON list of the launcher's own options, "[]" without any.
    return {"--nwapp=" + appDir_, "--bootpath=" + exe_, "--bootver=1.1.5", "--bootargs=" + bootargs};
  }

  // Declared first because the paths below are built from it, and members are initialised in the
  // order of their declaration.
  testsupport::TempDir root_;
  const std::string home_ = root_ / "home";
  const std::string exe_ = root_ / "bin/orlim";
  const std::string runtime_ = root_ / "bin/nw";
  const std::string appDir_ = home_ + "/.vesk/package.nw";
  const std::string upgradeArchive_ = home_ + "/.vesk/package.nw.zip";
  const std::string shipped_ = root_ / "bin/package.nw.zip";
};

// There is no package directory yet, so the marker check fails and the launcher unpacks the
// archive that lies beside it.
TEST_F(LauncherRun, FirstStartInstallsShippedPackage) {
  orlimtest::WriteZip(shipped_, {{"index.html", "shipped"}, {"upgrade.ok", ""}});
  run({});
  EXPECT_EQ(orlimtest::RecordedArgs(runtime_), expectedRuntimeArgs("[]"));
  EXPECT_EQ(ReadFile(appDir_ + "/index.html"), "shipped");
  EXPECT_TRUE(logged("appUpgradeOkFile check failed " + appDir_ + "/upgrade.ok"));
  EXPECT_TRUE(logged("orlim start....Args[" + exe_ + "]"));
}

// With the marker in place and no archive anywhere, the package is started without being replaced.
// The options come back in bootargs as JSON strings.
TEST_F(LauncherRun, CompletePackageStartsAsItIs) {
  WriteFile(appDir_ + "/upgrade.ok", "");
  WriteFile(home_ + "/.vesk/logs/orlim.txt", "line of an earlier run\n");
  run({"plain", "args"});
  EXPECT_EQ(orlimtest::RecordedArgs(runtime_), expectedRuntimeArgs(R"(["plain","args"])"));
  EXPECT_TRUE(logged("appUpgradeOkFile check success " + appDir_ + "/upgrade.ok"));

  // The log holds this run only, every line in the standard format.
  const std::string text = log();
  EXPECT_EQ(text.find("earlier run"), std::string::npos);
  // regex_match must cover the whole text, so one line without a time stamp, or a last line
  // without its end, fails the test.
  const std::regex lines(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)+)");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

// The new archive carries no upgrade.ok and the old directory is replaced as a whole, so the
// marker is gone afterwards. The runtime must start all the same, and the log shows that the
// marker wasn't looked at.
TEST_F(LauncherRun, UpgradeStartsEvenWithoutMarker) {
  WriteFile(appDir_ + "/upgrade.ok", "");
  // The recorded process has ended; a running one would hold the upgrade back.
  WriteFile(appDir_ + "/run.json", R"({"version":"1.0","pid":)" + std::to_string(goneProcess()) + "}");
  orlimtest::WriteZip(upgradeArchive_, {{"index.html", "v2"}});
  run({});
  EXPECT_EQ(orlimtest::RecordedArgs(runtime_), expectedRuntimeArgs("[]"));
  EXPECT_EQ(ReadFile(appDir_ + "/index.html"), "v2");
  EXPECT_FALSE(fs::exists(appDir_ + "/upgrade.ok"));
  EXPECT_FALSE(fs::exists(upgradeArchive_));
  EXPECT_EQ(log().find("appUpgradeOkFile check"), std::string::npos);
}

TEST_F(LauncherRun, FailedUpgradeFallsBackToShippedPackage) {
  WriteFile(appDir_ + "/upgrade.ok", "");
  WriteFile(appDir_ + "/run.json", R"({"pid":)" + std::to_string(goneProcess()) + "}");
  // The damage is in the last entry, so the marker before it unpacks well. A half-unpacked package
  // must still not pass for a complete one.
  orlimtest::WriteCorruptZip(upgradeArchive_, {{"upgrade.ok", ""}, {"index.html", "damaged in download"}});
  orlimtest::WriteZip(shipped_, {{"index.html", "shipped"}, {"upgrade.ok", ""}});
  run({});
  EXPECT_EQ(orlimtest::RecordedArgs(runtime_), expectedRuntimeArgs("[]"));
  EXPECT_EQ(ReadFile(appDir_ + "/index.html"), "shipped");
  EXPECT_FALSE(fs::exists(upgradeArchive_));
  const std::string text = log();
  EXPECT_LT(text.find("upgrade failed: "), text.find("appUpgradeOkFile check failed "));
}

// The upgrade goes to the usual package directory, while the runtime and the app to start come
// from -nw and -app.
TEST_F(LauncherRun, TestModeStartsTheGivenRuntimeAfterTheUpgradeStep) {
  WriteFile(appDir_ + "/run.json", R"({"pid":)" + std::to_string(goneProcess()) + "}");
  orlimtest::WriteZip(upgradeArchive_, {{"index.html", "v2"}});
  const std::string otherRuntime = root_ / "other/nw";
  orlimtest::WriteRuntimeStandIn(otherRuntime);
  const std::vector<std::string> options{"-m", "test", "-nw", otherRuntime, "-app", "/x/a"};
  run(options);

  const std::string bootargs = R"(["-m","test","-nw",")" + otherRuntime + R"(","-app","/x/a"])";
  EXPECT_EQ(orlimtest::RecordedArgs(otherRuntime),
            (std::vector<std::string>{"--nwapp=/x/a", "--bootpath=" + exe_, "--bootver=1.1.5", "--bootargs=" + bootargs}));
  EXPECT_EQ(ReadFile(appDir_ + "/index.html"), "v2") << "the upgrade step runs in test mode too";
  EXPECT_TRUE(logged("orlim run in test *************"));
  EXPECT_EQ(log().find("getInstallPath"), std::string::npos);
}

TEST_F(LauncherRun, MissingRuntimeIsLogged) {
  WriteFile(appDir_ + "/upgrade.ok", "");
  // Undoes what SetUp installed, so that starting the runtime fails and the reason reaches the
  // log.
  fs::remove(runtime_);
  run({});
  EXPECT_NE(log().find("startApp failed: fork/exec " + runtime_), std::string::npos) << log();
}

TEST_F(LauncherRun, UnknownHomeWritesNothingElsewhere) {
  orlimtest::WriteZip(shipped_, {{"index.html", "shipped"}, {"upgrade.ok", ""}});
  const std::string work = root_ / "work";
  fs::create_directories(work);
  const auto before = fs::current_path();
  // With an empty home, a path such as "/.vesk" or ".vesk" could be formed by mistake. Working in
  // an empty directory makes any relative one visible. The working directory belongs to the whole
  // process, so it is put back before the checks.
  fs::current_path(work);
  orlim::LaunchEnv env;
  env.args = {exe_};
  env.home = {{}, platform::Error::New("$HOME is not defined")};
  env.executablePath = exe_;
  env.parentExitDelay = 1ms;
  orlim::Launcher(std::move(env)).Run();
  fs::current_path(before);

  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_FALSE(fs::exists(home_));
}

}  // namespace
