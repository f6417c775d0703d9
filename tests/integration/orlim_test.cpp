#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "../support/process.h"
#include "../support/testutil.h"
#include "platform/instance_lock.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::ReadFile;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// The launcher copied into root/bin (it finds its runtime beside its own
// file) with a stand-in runtime there, for a user whose home is root/home.
class IntegrationOrlim : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    fs::copy_file(testsupport::BinDir() + "/orlim", exe_);
    // Records its arguments, then stays as long as the test wants an app.
    WriteFile(runtime_,
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
              "echo $$ > \"$0.pid.tmp\"\n"
              "mv \"$0.args.tmp\" \"$0.args\"; mv \"$0.pid.tmp\" \"$0.pid\"\n"
              "[ -e \"$0.linger\" ] && exec sleep 30\n"
              "exit 0\n");
    ::chmod(runtime_.c_str(), 0755);
    // The same lock directory for the launchers and this test.
    ::setenv("XDG_RUNTIME_DIR", root_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    if (fs::exists(runtime_ + ".pid")) ::kill(std::atoi(ReadFile(runtime_ + ".pid").c_str()), SIGKILL);
  }

  ChildProcess launch(const std::vector<std::string>& options) {
    std::vector<std::string> argv{exe_};
    argv.insert(argv.end(), options.begin(), options.end());
    return ChildProcess(argv, {{"HOME", home_}, {"XDG_RUNTIME_DIR", root_.path()}});
  }
  bool runtimeStarted() {
    return WaitUntil([&] { return fs::exists(runtime_ + ".pid"); });
  }
  std::string log() const { return ReadFile(home_ + "/.vesk/logs/orlim.txt"); }

  testsupport::TempDir root_;
  const std::string home_ = root_ / "home";
  const std::string exe_ = root_ / "bin/orlim";
  const std::string runtime_ = root_ / "bin/nw";
  const std::string appDir_ = home_ + "/.vesk/package.nw";
};

TEST_F(IntegrationOrlim, StartsRuntimeWithItsCommandLine) {
  WriteFile(appDir_ + "/upgrade.ok", "");
  auto launcher = launch({});
  EXPECT_EQ(launcher.Wait(), 0);
  ASSERT_TRUE(runtimeStarted());
  EXPECT_EQ(ReadFile(runtime_ + ".args"),
            "--nwapp=" + appDir_ + "\n--bootpath=" + exe_ + "\n--bootver=1.1.5\n--bootargs=[]\n");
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
    EXPECT_NE(launcher.Output().find(c.output), std::string::npos) << launcher.Output();
    EXPECT_NE(log().find("checkUpgrade: "), std::string::npos) << log();
    EXPECT_EQ(log().find("startApp"), std::string::npos) << log();
  }
  EXPECT_FALSE(fs::exists(runtime_ + ".args"));
}

TEST_F(IntegrationOrlim, SecondInstanceEndsAtOnce) {
  WriteFile(root_ / "bin/package.nw.zip", "would be installed");
  auto held = platform::InstanceLock::Acquire("bootapp");
  ASSERT_EQ(held.state(), platform::InstanceLock::State::kHeld);

  auto launcher = launch({});
  EXPECT_EQ(launcher.Wait(), 0);
  EXPECT_NE(launcher.Output().find("Another instance is already running, exiting...\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_)) << "neither log nor app directory is touched";
}

TEST_F(IntegrationOrlim, RunningAppDoesNotHoldTheLock) {
  WriteFile(appDir_ + "/upgrade.ok", "");
  WriteFile(runtime_ + ".linger", "");
  auto first = launch({});
  EXPECT_EQ(first.Wait(), 0);
  ASSERT_TRUE(runtimeStarted());
  const int app = std::atoi(ReadFile(runtime_ + ".pid").c_str());
  ASSERT_EQ(::kill(app, 0), 0) << "the app still runs";

  auto second = launch({"again"});
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(second.Output().find("Another instance"), std::string::npos) << second.Output();
  EXPECT_NE(log().find("orlim start....Args[" + exe_ + " again]\n"), std::string::npos) << log();
}

}  // namespace
