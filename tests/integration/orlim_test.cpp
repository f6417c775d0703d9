#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "../support/process.h"
#include "../support/testutil.h"
#include "../unit/orlim/orlim_testutil.h"
#include "platform/instance_lock.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::ReadFile;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// The launcher copied into root/bin (it finds its runtime and its shipped
// package beside its own file) with a stand-in runtime there, for a user
// whose home directory has a name outside ASCII. The stand-in writes its
// arguments to its path + ".args", stays while its path + ".linger" exists
// and writes its path + ".ended" as it ends. When VESK_WINE names wine, the
// Windows build's orlim.exe and its stand-in nw.exe run under it, with the
// home passed as WINEHOME (wine's name for a Windows HOME).
class IntegrationOrlim : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    if (wine_) {
      fs::copy_file(testsupport::BinDir() + "/orlim.exe", exe_);
      fs::copy_file(testsupport::BinDir() + "/nw.exe", runtime_);
    } else {
      fs::copy_file(testsupport::BinDir() + "/orlim", exe_);
      WriteFile(runtime_,
                "#!/bin/sh\n"
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                "mv \"$0.args.tmp\" \"$0.args\"\n"
                "while [ -e \"$0.linger\" ]; do sleep 0.02; done\n"
                ": > \"$0.ended\"\n");
      ::chmod(runtime_.c_str(), 0755);
    }
    // The same lock directory for the launchers and this test.
    ::setenv("XDG_RUNTIME_DIR", root_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove(runtime_ + ".linger");
    // A runtime that started ends by itself now.
    if (fs::exists(runtime_ + ".args")) {
      EXPECT_TRUE(WaitUntil([&] { return fs::exists(runtime_ + ".ended"); }));
    }
  }

  ChildProcess launch(const std::vector<std::string>& options) {
    std::vector<std::string> argv{exe_};
    if (wine_) argv.insert(argv.begin(), wine_);
    argv.insert(argv.end(), options.begin(), options.end());
    // Wine reads the environment in the locale's character set: UTF-8, like the home's name.
    if (wine_) return ChildProcess(argv, {{"WINEHOME", native(home_)}, {"LC_ALL", "C.UTF-8"}});
    return ChildProcess(argv, {{"HOME", home_}, {"XDG_RUNTIME_DIR", root_.path()}});
  }
  // A path of the test as the launcher names it.
  std::string native(std::string path) const {
    if (!wine_) return path;
    std::replace(path.begin(), path.end(), '/', '\\');
    return "Z:" + path;
  }
  bool runtimeStarted() {
    return WaitUntil([&] { return fs::exists(runtime_ + ".args"); });
  }
  std::string commandLine(const std::string& bootargs) const {
    return "--nwapp=" + native(appDir_) + "\n--bootpath=" + native(exe_) + "\n--bootver=1.1.5\n--bootargs=" +
           bootargs + "\n";
  }
  // What a launcher wrote to its standard streams, with LF line ends (the
  // Windows C runtime ends text lines with CRLF).
  static std::string output(const ChildProcess& launcher) {
    std::string text = launcher.Output();
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
    return text;
  }
  std::string log() const { return ReadFile(home_ + "/.vesk/logs/orlim.txt"); }

  const char* const wine_ = std::getenv("VESK_WINE");
  testsupport::TempDir root_;
  const std::string home_ = root_ / "Zoë 张伟";
  const std::string exe_ = root_ / (wine_ ? "bin/orlim.exe" : "bin/orlim");
  const std::string runtime_ = root_ / (wine_ ? "bin/nw.exe" : "bin/nw");
  const std::string appDir_ = home_ + "/.vesk/package.nw";
};

TEST_F(IntegrationOrlim, StartsRuntimeWithItsCommandLine) {
  WriteFile(appDir_ + "/upgrade.ok", "");
  auto launcher = launch({});
  EXPECT_EQ(launcher.Wait(), 0);
  ASSERT_TRUE(runtimeStarted());
  EXPECT_EQ(ReadFile(runtime_ + ".args"), commandLine("[]"));
  EXPECT_NE(log().find("startApp bootargs=--bootargs=[]\n"), std::string::npos) << log();
}

TEST_F(IntegrationOrlim, OptionErrorsEndAfterTheUpgradeStep) {
  WriteFile(appDir_ + "/upgrade.ok", "");
  const struct {
    const char* option;
    int status;
    const char* output;
  } cases[] = {
      {"-x", 2, "flag provided but not defined: -x\nUsage of "},
      {"-m", 2, "flag needs an argument: -m"},
      {"-h", 0, "Usage of "},
      {"--help", 0, "  -app string\n    \tappPath\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    auto launcher = launch({c.option});
    EXPECT_EQ(launcher.Wait(), c.status);
    EXPECT_NE(output(launcher).find(c.output), std::string::npos) << output(launcher);
    EXPECT_NE(log().find("checkUpgrade: "), std::string::npos) << log();
    EXPECT_EQ(log().find("startApp"), std::string::npos) << log();
  }
  EXPECT_FALSE(fs::exists(runtime_ + ".args"));
}

TEST_F(IntegrationOrlim, SecondInstanceEndsAtOnce) {
  WriteFile(root_ / "bin/package.nw.zip", "would be installed");
  // Another instance holds the lock: this process here, a Windows process
  // (the stand-in runtime, told to) under wine.
  std::optional<platform::InstanceLock> held;
  std::optional<ChildProcess> holder;
  if (wine_) {
    WriteFile(runtime_ + ".linger", "");
    holder.emplace(std::vector<std::string>{wine_, runtime_, "--hold-lock=bootapp"});
    ASSERT_TRUE(runtimeStarted()) << holder->Output();
  } else {
    held.emplace(platform::InstanceLock::Acquire("bootapp"));
    ASSERT_EQ(held->state(), platform::InstanceLock::State::kHeld);
  }

  auto launcher = launch({});
  EXPECT_EQ(launcher.Wait(), 0);
  EXPECT_NE(output(launcher).find("Another instance is already running, exiting...\n"), std::string::npos)
      << output(launcher);
  EXPECT_FALSE(fs::exists(home_)) << "neither log nor app directory is touched";
  if (holder) {
    fs::remove(runtime_ + ".linger");
    EXPECT_EQ(holder->Wait(), 0);
  }
}

TEST_F(IntegrationOrlim, RunningAppDoesNotHoldTheLock) {
  WriteFile(appDir_ + "/upgrade.ok", "");
  WriteFile(runtime_ + ".linger", "");
  auto first = launch({});
  EXPECT_EQ(first.Wait(), 0);
  ASSERT_TRUE(runtimeStarted());
  ASSERT_FALSE(fs::exists(runtime_ + ".ended")) << "the app still runs";

  auto second = launch({"again"});
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(output(second).find("Another instance"), std::string::npos) << output(second);
  EXPECT_NE(log().find("orlim start....Args[" + native(exe_) + " again]\n"), std::string::npos) << log();
}

// A first start: no app directory yet, so the shipped package is installed
// and the runtime started, names outside ASCII kept on the way.
TEST_F(IntegrationOrlim, FirstStartInstallsTheShippedPackage) {
  orlimtest::WriteZip(root_ / "bin/package.nw.zip", {{"upgrade.ok", ""}, {"页面/index.html", "<p>你好</p>"}});
  auto launcher = launch({"打开 文件.txt"});
  EXPECT_EQ(launcher.Wait(), 0);
  ASSERT_TRUE(runtimeStarted()) << log();
  EXPECT_EQ(ReadFile(runtime_ + ".args"), commandLine("[\"打开 文件.txt\"]"));
  EXPECT_EQ(ReadFile(appDir_ + "/页面/index.html"), "<p>你好</p>");
  EXPECT_NE(log().find("appUpgradeOkFile check failed " + native(appDir_ + "/upgrade.ok") + "\n"), std::string::npos)
      << log();
}

}  // namespace
