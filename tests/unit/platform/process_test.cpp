/*
 * Checks the process lookup and the detached start of a program. The lookup is tried on live,
 * ended and impossible process numbers. The start is checked from the inside: a shell script
 * writes what it was given and where it runs into a report file, which the test awaits and
 * compares line by line.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "../../support/testutil.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// The number of a process that has ended and been reaped.
int64_t goneProcess() {
  // The wait matters: a child that has ended but is not reaped still holds its number and would
  // count as existing.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(ProcessExists, Cases) {
  // The last two numbers would mislead a plain kill(): -1 addresses every process the caller may
  // signal, and 1 << 40 cut to a 32-bit pid_t becomes 0, which exists.
  const struct {
    const char* what;
    int64_t pid;
    bool exists;
  } cases[] = {
      {"own process", ::getpid(), true},
      {"process 0 of the system", 0, true},
      {"init, which we may not signal unless root", 1, true},
      {"ended process", goneProcess(), false},
      {"negative number", -1, false},
      {"beyond the pid range", int64_t(1) << 40, false},
  };
  for (const auto& c : cases) {
    auto r = platform::ProcessExists(c.pid);
    EXPECT_FALSE(r.err) << c.what << ": " << r.err.Text();
    EXPECT_EQ(r.value, c.exists) << c.what;
  }
}

// Empty lines are kept, which the empty argument in the report relies on.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(StartDetached, RunsOnItsOwnWithArgumentsEnvironmentAndDirectory) {
  TempDir dir;
  const std::string script = dir / "probe.sh";
  // The streams are read first, because inside the braces output goes to the report. Field 6 of
  // the stat file is the session id. The final mv makes the report appear complete under its name,
  // so the waiting test cannot read half of it.
  WriteFile(script,
            "#!/bin/sh\n"
            "out=\"$(dirname \"$0\")/report\"\n"
            "streams=\"$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\"\n"
            "{ printf '%s\\n' \"$#\" \"$@\" \"$DETACHED_PROBE\" \"$(pwd)\" \"$PPID\"\n"
            "  cut -d' ' -f6 /proc/$$/stat\n"
            "  printf '%s\\n' \"$streams\"; } > \"$out.tmp\"\n"
            "mv \"$out.tmp\" \"$out\"\n");
  ::chmod(script.c_str(), 0755);
  ::setenv("DETACHED_PROBE", "inherited", 1);

  ASSERT_FALSE(platform::StartDetached(script, {script, "a b", "", "--x=[\"y\"]"}));
  ::unsetenv("DETACHED_PROBE");
  ASSERT_TRUE(WaitUntil([&] { return ::access((dir / "report").c_str(), F_OK) == 0; }));

  auto got = lines(ReadFile(dir / "report"));
  // One count, three arguments, the variable, the directory, the parent, the session and three
  // streams make 11 lines.
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0], "3");
  EXPECT_EQ(got[1], "a b");
  EXPECT_EQ(got[2], "");
  EXPECT_EQ(got[3], "--x=[\"y\"]");
  EXPECT_EQ(got[4], "inherited");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(got[5], cwd);
  EXPECT_NE(got[6], std::to_string(::getpid())) << "the program must not be our child";
  EXPECT_NE(got[7], std::to_string(::getsid(0))) << "the program must have a session of its own";
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(got[8 + fd], "/dev/null") << "fd " << fd;
}

TEST(StartDetached, ReportsAProgramThatCannotStart) {
  TempDir dir;
  const std::string not_executable = dir / "plain.txt";
  WriteFile(not_executable, "text");
  // A missing file, one without execute permission and an empty path must each come back as an
  // error to the caller.
  for (const std::string& path : {dir / "missing", not_executable, std::string()}) {
    auto err = platform::StartDetached(path, {path});
    EXPECT_TRUE(err) << "'" << path << "'";
    EXPECT_NE(err.Text().find("fork/exec"), std::string::npos) << err.Text();
  }
}

}  // namespace
