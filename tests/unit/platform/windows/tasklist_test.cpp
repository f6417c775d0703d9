// The process test reads what `tasklist /fi "PID eq N"` prints. wine's
// tasklist prints nothing, so the answers are checked against outputs in
// the form Windows prints them: an empty line, the header, a line of "="
// under each column, one row per process, all with CRLF line ends.
#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

namespace platform {
namespace {

const std::string kHeader =
    "\r\n"
    "Image Name                     PID Session Name        Session#    Mem Usage\r\n"
    "========================= ======== ================ =========== ============\r\n";
const std::string kRuntime = kHeader + "nw.exe                        1234 Console                    1     45,678 K\r\n";
const std::string kIdle = kHeader + "System Idle Process              0 Services                   0          8 K\r\n";
const std::string kService = kHeader + "svchost.exe                    812 Services                   0     12,345 K\r\n";
const std::string kDigitsInName = kHeader + "x264.exe                      5120 Console                    1      9,876 K\r\n";
const std::string kNoMatch = "INFO: No tasks are running which match the specified criteria.\r\n";

std::string withoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

TEST(TasklistOutput, NamesOnlyTheProcessInThePidColumn) {
  const struct {
    const char* what;
    std::string output;
    int64_t pid;
    bool named;
  } cases[] = {
      {"the process found", kRuntime, 1234, true},
      {"the idle process, its name holding blanks", kIdle, 0, true},
      {"a row ending in LF only", withoutCarriageReturns(kService), 812, true},
      {"no process matched", kNoMatch, 1234, false},
      {"nothing printed (wine)", "", 0, false},
      {"a prefix of the listed number", kRuntime, 123, false},
      {"a suffix of the listed number", kRuntime, 234, false},
      {"the session number", kRuntime, 1, false},
      {"part of the memory figure", kService, 345, false},
      {"the memory figure's leading group", kService, 12, false},
      {"digits in the image name", kDigitsInName, 264, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutputNamesPid(c.output, c.pid), c.named) << c.what;
  }
}

}  // namespace
}  // namespace platform
