/*
 * Runs VCopyBody from a scripted reader into a sink that collects the bytes, then compares how the
 * copy ended and its counts with a table. The reader plays its steps in order, and the sink can be
 * told to refuse writes once it holds a given number of bytes. A second test counts how often the
 * copy asks whether to go on.
 */
#include "vesk/core/vbodycopy.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace vesk {
namespace {

using End = VBodyCopyResult::End;

// Gives the scripted reads in order: bytes, and the error that comes with them.
class ScriptedReader : public platform::Reader {
 public:
  struct Step {
    std::string bytes;
    platform::Error err;
  };
  explicit ScriptedReader(std::deque<Step> steps) : steps(std::move(steps)) {}
  platform::Result<int64_t> Read(char* buf, int64_t len) override {
    if (steps.empty()) return {0, platform::ErrEOF()};
    Step& step = steps.front();
    const int64_t n = std::min<int64_t>(len, int64_t(step.bytes.size()));
    std::copy_n(step.bytes.data(), n, buf);
    step.bytes.erase(0, size_t(n));
    // A step longer than the buffer is handed out in pieces and its error waits for the last one:
    // with a 4-byte buffer, "abcdef" gives 4 bytes without error, then 2 with it.
    if (!step.bytes.empty()) return {n, {}};
    // Copied before the pop, which destroys the step that `step` refers to.
    const platform::Error err = step.err;
    steps.pop_front();
    return {n, err};
  }
  std::deque<Step> steps;
};

class StringSink : public VBodySink {
 public:
  platform::Result<int64_t> Write(const char* buf, int64_t len) override {
    // Tested before appending, so the write that reaches the bound still succeeds: with 3, "abc"
    // is taken and "def" refused. A negative bound never fails.
    if (failAfter >= 0 && int64_t(got.size()) >= failAfter) return {0, platform::Error::New("gone")};
    got.append(buf, size_t(len));
    return {len, {}};
  }
  std::string got;
  int64_t failAfter = -1;
};

// How a copy ends: the last bytes that come with the end of the stream are
// delivered, a zero read ends it, a failed write counts as read but not sent.
TEST(BodyCopy, EndRules) {
  const platform::Error broken = platform::Error::New("broken");
  const struct {
    const char* what;
    std::deque<ScriptedReader::Step> steps;
    int64_t limit;
    int64_t failAfter;
    End end;
    int64_t read, sent;
    std::string got;
  } cases[] = {
      {"end with bytes", {{"abc", {}}, {"de", platform::ErrEOF()}}, -1, -1, End::kEndOfStream, 5, 5, "abcde"},
      {"end alone", {{"abc", {}}, {"", platform::ErrEOF()}}, -1, -1, End::kEndOfStream, 3, 3, "abc"},
      {"read error with bytes", {{"ab", broken}}, -1, -1, End::kReadError, 2, 2, "ab"},
      {"zero read", {{"ab", {}}, {"", {}}, {"cd", {}}}, -1, -1, End::kZeroRead, 2, 2, "ab"},
      {"limit", {{"abcdef", {}}}, 4, -1, End::kLimit, 4, 4, "abcd"},
      {"client gone", {{"abc", {}}, {"def", {}}}, -1, 3, End::kWriteError, 6, 3, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedReader reader(c.steps);
    StringSink sink;
    sink.failAfter = c.failAfter;
    VBodyCopyOptions options;
    options.limit = c.limit;
    int64_t counted = 0;
    options.onChunk = [&](int64_t n) { counted += n; };
    const VBodyCopyResult copied = VCopyBody(reader, sink, options);
    EXPECT_EQ(copied.end, c.end);
    EXPECT_EQ(copied.read, c.read);
    EXPECT_EQ(copied.sent, c.sent);
    // The chunk callback counts what was read, not what was sent: in "client gone" it adds up to 6
    // although the sink took 3.
    EXPECT_EQ(counted, c.read);
    EXPECT_EQ(sink.got, c.got);
    if (c.end == End::kReadError) {
      EXPECT_EQ(copied.err, broken);
    }
  }
}

TEST(BodyCopy, StopsWhenAskedBeforeEachRead) {
  ScriptedReader reader({{"ab", {}}, {"cd", {}}, {"ef", platform::ErrEOF()}});
  int asked = 0;
  VBodyCopyOptions options;
  // The third question is answered no, after "ab" and "cd" were read, so the copy ends at 4 bytes
  // and "ef" stays unread.
  options.proceed = [&] { return ++asked < 3; };
  const VBodyCopyResult copied = VCopyBody(reader, VDiscardSink(), options);
  EXPECT_EQ(copied.end, End::kStopped);
  EXPECT_EQ(copied.read, 4);
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace vesk
