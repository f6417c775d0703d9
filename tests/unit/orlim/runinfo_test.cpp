/*
 * Feeds run records, from well-formed to broken, through GetRunInfoJson and checks the decoded
 * fields together with the log. Each case gets its own directory and log capture, so no line from
 * one case can satisfy another. A record that can't be used gives an empty version and pid 0
 * instead of a failure.
 */
#include "orlim/runinfo.h"

#include <gtest/gtest.h>

#include "orlim_testutil.h"

namespace {

TEST(GetRunInfoJson, Decoding) {
  const struct {
    const char* what;
    const char* content;  // nullptr: no file
    std::string version;
    int64_t pid;
    const char* logged;  // a line the log must hold
  } cases[] = {
      {"no record", nullptr, "", 0, "GetRunInfoJson err "},
      {"plain record", R"({"version":"2.0.1","pid":4321})", "2.0.1", 4321, "GetRunInfoJson data {\"version\""},
      {"keys in any case, others ignored", R"({"VERSION":"v","Pid":7,"extra":[1]})", "v", 7, nullptr},
      {"later key wins", R"({"pid":1,"PID":2})", "", 2, nullptr},
      {"wrong-typed version", R"({"version":5,"pid":9})", "", 9, "GetRunInfoJson Unmarshal err "},
      {"wrong-typed pid", R"({"version":"v","pid":"9"})", "v", 0, "GetRunInfoJson Unmarshal err "},
      {"fractional pid", R"({"version":"v","pid":1.5})", "v", 0, "GetRunInfoJson Unmarshal err "},
      {"pid beyond 64 bits", R"({"pid":18446744073709551615})", "", 0, "GetRunInfoJson Unmarshal err "},
      {"null values", R"({"version":null,"pid":null})", "", 0, nullptr},
      {"syntax error", R"({"version":"v","pid":9)", "", 0, "GetRunInfoJson Unmarshal err "},
      {"empty file", "", "", 0, "GetRunInfoJson Unmarshal err "},
      {"not an object", R"([1,2])", "", 0, "GetRunInfoJson Unmarshal err "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const std::string path = dir / "run.json";
    // A null content leaves the file out, while "" creates an empty one; the first is a read
    // error, the second a decoding error.
    if (c.content) testsupport::WriteFile(path, c.content);
    orlimtest::LogCapture log;
    const orlim::RunJson record = orlim::GetRunInfoJson(path);
    // A field of the wrong type keeps its default without spoiling the other:
    // {"version":5,"pid":9} gives "" and 9, and still logs an error.
    EXPECT_EQ(record.Version, c.version);
    EXPECT_EQ(record.PID, c.pid);
    const std::string text = log.Text();
    EXPECT_NE(text.find("GetRunInfoJson path " + path + "\n"), std::string::npos) << text;
    if (c.logged) {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
    // Cases that expect no decoding error must not log one, which includes the missing file.
    if (!c.logged || std::string(c.logged).find("Unmarshal") == std::string::npos) {
      EXPECT_EQ(text.find("Unmarshal err"), std::string::npos) << text;
    }
  }
}

}  // namespace
