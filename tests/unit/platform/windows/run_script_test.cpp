// The watchdog's call: cmd /C watchdog.bat, with the batch file in the
// working directory and cmd taken from the search path only.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../../../support/testutil.h"
#include "platform/command.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

void setPath(const std::string& value) { ::SetEnvironmentVariableW(L"PATH", win::Widen(value).c_str()); }

// Runs in a fresh working directory; PATH and the directory are restored after.
class RunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::current_path(dir_.path()); }
  void TearDown() override {
    setPath(path_);
    std::filesystem::current_path(cwd_);
  }

  testsupport::TempDir dir_;
  const std::filesystem::path cwd_ = std::filesystem::current_path();
  const std::string path_ = GetEnv("PATH");
};

TEST_F(RunScriptTest, RunsTheBatchFileAndReportsItsExitStatus) {
  const struct {
    const char* what;
    const char* script;  // nullptr: no batch file
    std::string err;
  } cases[] = {
      {"success", "@echo ran>>out.txt\r\n@exit /b 0\r\n", ""},
      {"failure", "@echo ran>>out.txt\r\n@exit /b 3\r\n", "exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir_ / "watchdog.bat", c.script);
    std::filesystem::remove(dir_ / "out.txt");
    EXPECT_EQ(RunScript("watchdog").Text(), c.err);
    EXPECT_EQ(ReadFile(dir_ / "out.txt"), "ran\r\n");
  }
}

TEST_F(RunScriptTest, AMissingBatchFileIsAnError) {
  const Error err = RunScript("watchdog");
  EXPECT_NE(err.Text().find("exit status "), std::string::npos) << err.Text();
}

// A cmd of the working directory is never run, even when PATH names the
// directory by a relative entry.
TEST_F(RunScriptTest, CmdOfTheWorkingDirectoryIsNeverTaken) {
  WriteFile(dir_ / "watchdog.bat", "@echo ran>>out.txt\r\n@exit /b 3\r\n");
  WriteFile(dir_ / "cmd.exe", "not a program\r\n");
  WriteFile(dir_ / "cmd.bat", "@echo impostor>>out.txt\r\n");

  for (const std::string& relative : {std::string("."), std::string(), "..\\" + BaseName(dir_.path())}) {
    SCOPED_TRACE("PATH entry '" + relative + "'");
    std::filesystem::remove(dir_ / "out.txt");
    setPath(relative + ";" + path_);
    EXPECT_EQ(RunScript("watchdog").Text(), "exit status 3");
    EXPECT_EQ(ReadFile(dir_ / "out.txt"), "ran\r\n");
  }
  setPath(".");
  EXPECT_EQ(RunScript("watchdog").Text(), "exec: \"cmd\": executable file not found in %PATH%");
}

}  // namespace
}  // namespace platform
