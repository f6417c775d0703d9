/*
 * Runs real `sh` processes through RunAndWait and RunScript and compares the text of the error
 * that comes back. An empty text stands for exit status 0. The test that changes PATH and the
 * working directory does so inside InChild, whose lambda returns "" when all went well and
 * otherwise a description of what did not.
 */
#include "platform/command.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "../../support/in_child.h"
#include "../../support/testutil.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(RunAndWait, ExitStatuses) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-c", "exit 0"}, ""},
      {{"-c", "exit 7"}, "exit status 7"},
      {{"-c", "kill -9 $$"}, "signal: Killed"},
      {{"-c", "read line; echo \"$line\" >&2; test -z \"$line\""}, ""},  // input is empty, output goes nowhere
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::RunAndWait("sh", c.args).Text(), c.err) << c.args[1];
  }
}

TEST(RunAndWait, MissingProgram) {
  EXPECT_EQ(platform::RunAndWait("no-such-program-here", {}).Text(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
}

TEST(RunAndWait, NoOtherDescriptorsInherited) {
  TempDir dir;
  const int fd = ::open((dir / "open.txt").c_str(), O_CREAT | O_WRONLY, 0644);  // not close-on-exec
  // Descriptors 0 to 2 exist in the child in any case, so a number below 3 would prove nothing.
  ASSERT_GE(fd, 3);
  const std::string script = "test ! -e /proc/self/fd/" + std::to_string(fd);
  EXPECT_FALSE(platform::RunAndWait("sh", {"-c", script}));
  ::close(fd);
}

// PATH and the working directory belong to the process: changed in a child.
TEST(RunScript, RunsShellScriptOfWorkingDirectoryNotAProgramThere) {
  testsupport::InChild([]() -> std::string {
    TempDir dir;
    if (::chdir(dir.path().c_str()) != 0) return "chdir failed";
    WriteFile(dir / "watchdog.sh", "echo ran >> out.txt\nexit 3\n");
    // A program named "sh" in the working directory is never taken.
    WriteFile(dir / "sh", "#!/bin/true\n");
    ::chmod((dir / "sh").c_str(), 0755);
    // "." comes first, so a plain PATH search would meet the local sh, which runs /bin/true and
    // ends with 0 instead of 3.
    const std::string path = std::string(".:") + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);

    const auto err = platform::RunScript("watchdog");
    if (err.Text() != "exit status 3") return "unexpected result: " + err.Text();
    if (ReadFile(dir / "out.txt") != "ran\n") return "script did not run";
    ::setenv("PATH", ".", 1);
    // With "." as the whole PATH the local sh is the one candidate left, so an error is the
    // expected result.
    if (!platform::RunScript("watchdog")) return "sh found in the working directory";
    return "";
  });
}

}  // namespace
