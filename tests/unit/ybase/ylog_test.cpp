/*
 * Tests a logger that queues whole lines and has a writer put them in a file, which the tests read
 * back. Most build a started base with fileBase, log through it or through an agent made from it,
 * and then call logText, which flushes first because a line may still be queued when Output
 * returns. The agent adds a level filter, a prefix and printf-style formatting before the same
 * queue; prefix and formatting are also tested alone on a LineBuffer. Tests that write a file make
 * their own temporary directory, so no log is shared.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

#include "../../support/testutil.h"
#include "platform/files.h"
#include "ybase/ylog/ylogagent.h"
#include "ybase/ylog/ylogbase.h"

namespace ybase::ylog {
namespace {

// Configures the base before starting it. The limit is a byte position: once writing has passed
// it, the next line goes to the start of the file.
std::shared_ptr<YLogBase> fileBase(const std::string& file, int64_t limit) {
  auto base = YLogBase::New();
  base->SetStdOutput(false);
  base->SetFileOutput(true);
  base->SetFileOutputInfo(file, limit);
  base->Start();
  return base;
}

// 39 characters and a line feed make 40 bytes, so n lines end at position 40 * n.
std::string line40(char c) { return std::string(39, c) + "\n"; }

// What the file holds once every queued line is written.
std::string logText(YLogBase& base, const std::string& file) {
  base.Flush();
  return testsupport::ReadFile(file);
}

TEST(YLogBase, WrapsAfterPassingTheLimit) {
  testsupport::TempDir dir;
  const std::string file = dir / "log.txt";
  // The limit does not cut a line: "c" crosses 100 and is still written whole, so the file grows
  // to 120 bytes.
  auto base = fileBase(file, 100);
  for (char c : {'a', 'b', 'c', 'd'}) base->Output(LNormal, line40(c));
  // Lines at 0, 40, 80; the position 120 passed 100, so "d" overwrote "a".
  EXPECT_EQ(logText(*base, file), line40('d') + line40('b') + line40('c'));
}

TEST(YLogBase, ReachingTheLimitExactlyDoesNotWrap) {
  testsupport::TempDir dir;
  const std::string file = dir / "log.txt";
  // After "b" the position is 80, equal to the limit but not past it, so "c" is still appended.
  auto base = fileBase(file, 80);
  for (char c : {'a', 'b', 'c'}) base->Output(LNormal, line40(c));
  EXPECT_EQ(logText(*base, file), line40('a') + line40('b') + line40('c'));
}

TEST(YLogBase, StartWritesFromTheBeginningWithoutTruncating) {
  testsupport::TempDir dir;
  const std::string file = dir / "log.txt";
  // These 16 bytes stay in place on Start; "new\n" then replaces only the first four, "old ".
  testsupport::WriteFile(file, "old old old old\n");
  auto base = fileBase(file, 1000);
  base->Output(LNormal, "new\n");
  EXPECT_EQ(logText(*base, file), "new\nold old old\n");
  // The reset must empty the file: "fresh\n" has 6 bytes and would otherwise leave the tail of the
  // 16 bytes before it.
  base->ResetLogFile();
  base->Output(LNormal, "fresh\n");
  EXPECT_EQ(logText(*base, file), "fresh\n");
  base->Stop();
  base->Output(LNormal, "dropped\n");
  EXPECT_EQ(testsupport::ReadFile(file), "fresh\n");
}

TEST(YLogBase, LinesOver64KiBAreCut) {
  // A closing line feed counts neither towards the 65536 bytes nor in the reported cut, so
  // "tail\n" after a full line gives 4 bytes, not 5.
  const std::string k64(64 * 1024, 'x');
  const struct {
    const char* what;
    std::string line;
    std::string written;
  } cases[] = {
      {"exactly the limit", k64, k64 + "\n"},
      {"the limit and a line feed", k64 + "\n", k64 + "\n"},
      {"longer, with a line feed", k64 + "tail\n", k64 + "...[cut 4 bytes]\n"},
      {"longer, without a line feed", k64 + std::string(1000000, 'y'), k64 + "...[cut 1000000 bytes]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const std::string file = dir / "log.txt";
    // 10 MiB is far above what a case writes, so wrapping cannot disturb the result.
    auto base = fileBase(file, 10 << 20);
    base->Output(LNormal, c.line);
    // A second entry shows that the cut one ended with its own line feed.
    base->Output(LNormal, "next\n");
    // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 64 KiB.
    EXPECT_TRUE(logText(*base, file) == c.written + "next\n");
  }
}

TEST(YLogAgent, LevelFiltering) {
  testsupport::TempDir dir;
  const std::string file = dir / "log.txt";
  auto base = fileBase(file, 1 << 20);
  auto agent = base->NewLogAgent();
  // Print logs at normal level and WarnPrint at warning level; both rank below LError and are
  // dropped.
  agent.SetLevel(LError);
  agent.Print("normal\n");
  agent.WarnPrint("warn\n");
  agent.ErrorPrint("error %d\n", 7);
  std::string text = logText(*base, file);
  EXPECT_EQ(text.find("normal"), std::string::npos);
  EXPECT_EQ(text.find("warn"), std::string::npos);
  EXPECT_NE(text.find("[E][]error 7\n"), std::string::npos);

  // The base filters as well: the agent still lets errors through, but the base now refuses them.
  base->SetLevel(LNotOutPut);
  agent.ErrorPrint("silenced\n");
  EXPECT_EQ(logText(*base, file).find("silenced"), std::string::npos);
}

TEST(YLogAgent, MissingAgentAndBaseDoNothing) {
  // A default-made agent has no base behind it, so each call on it must simply return.
  YLogAgent missing;
  missing.SetPrefix("x");
  missing.Print("nothing %s\n", "here");
  EXPECT_FALSE(NewLogAgent(nullptr));
}

TEST(LinePrefix, LocalTimeLevelAndPrefix) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  // -1 lets mktime work out daylight saving. The 0 left by tm{} would claim standard time and
  // could shift the hour in some zones.
  tm.tm_isdst = -1;
  const auto second = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // Milliseconds are cut, not rounded: 12999 microseconds print as .012.
  const auto linePrefix = [](std::chrono::system_clock::time_point when, int level, const std::string& prefix) {
    LineBuffer line;
    AppendLinePrefix(line, when, level, prefix);
    return fmt::to_string(line);
  };
  // Lines of one second share its text; the next second has its own.
  EXPECT_EQ(linePrefix(second + std::chrono::microseconds(12999), LError, "cacheMgr"),
            "2024/03/05T07:08:09.012[E][cacheMgr]");
  EXPECT_EQ(linePrefix(second + std::chrono::milliseconds(987), LNormal, "CS:1,a.ts"),
            "2024/03/05T07:08:09.987[N][CS:1,a.ts]");
  // 1000 ms carry into the seconds, 09 to 10, and an empty prefix still leaves its brackets.
  EXPECT_EQ(linePrefix(second + std::chrono::milliseconds(1000), LWarning, ""), "2024/03/05T07:08:10.000[W][]");
}

TEST(YLogAgent, FormatsValuesNotFormatsInArguments) {
  testsupport::TempDir dir;
  const std::string file = dir / "log.txt";
  auto base = fileBase(file, 1 << 20);
  auto agent = base->NewLogAgent();
  agent.SetPrefix("CS:1,a.ts");
  // Only the format is scanned for directives; "%s" and "%d" inside an argument come out
  // unchanged.
  agent.Print("url:%s\n", std::string("/a%s%d.ts"));
  // An Error prints its message, and an empty Error prints nothing, hence "e:boom,".
  agent.Print("e:%s,%s\n", platform::Error::New("boom"), platform::Error());
  const std::string text = logText(*base, file);
  EXPECT_NE(text.find("[N][CS:1,a.ts]url:/a%s%d.ts\n"), std::string::npos);
  EXPECT_NE(text.find("]e:boom,\n"), std::string::npos);
}

// The quick path for "%s" and "%d" must give exactly what fmt's printf gives,
// and hand everything else to it.
TEST(YLogAgent, FormatsAsPrintfDoes) {
  // The buffer starts with text because a real line already holds its prefix; a formatting fault
  // must undo only what was added after it.
  const auto formatted = [](const char* format, const auto&... args) {
    LineBuffer line;
    line.append(std::string_view("prefix]"));
    AppendFormatted(line, format, args...);
    return std::string(line.data(), line.size());
  };
  // fmt's printf, or the format as written where it finds a fault.
  const auto printf = [](const char* format, const auto&... args) {
    // fmt::sprintf throws on a bad format or argument; the fallback mirrors what AppendFormatted
    // has to leave in the buffer.
    try {
      return "prefix]" + fmt::sprintf(format, logArg(args)...);
    } catch (const std::exception&) {
      return "prefix]" + std::string(format);
    }
  };
  const char* none = nullptr;
  const char chars[] = "arr";
  // Holds a directive itself, to show that a copied value is not scanned again.
  const std::string text = "t%d";
  // Both columns get the same arguments. Values such as 1 << 40 and 4000000000 do not fit in an
  // int, so "%d" has to print each argument at its own width and sign.
  const struct {
    std::string got, want;
  } rows[] = {
      {formatted("plain"), printf("plain")},
      {formatted(""), printf("")},
      {formatted("a%sb%dc\n", text, 42), printf("a%sb%dc\n", text, 42)},
      {formatted("%s%s%s", std::string_view("v"), "lit", chars), printf("%s%s%s", std::string_view("v"), "lit", chars)},
      {formatted("%d %d %d", -7, size_t(1) << 40, uint32_t(4000000000u)),
       printf("%d %d %d", -7, size_t(1) << 40, uint32_t(4000000000u))},
      {formatted("%d %d", int64_t(-1), uint64_t(~0ull)), printf("%d %d", int64_t(-1), uint64_t(~0ull))},
      {formatted("100%% of %d%%", 3), printf("100%% of %d%%", 3)},
      {formatted("extra %s", "a", "b"), printf("extra %s", "a", "b")},
      {formatted("e:%s", platform::Error::New("boom")), printf("e:%s", platform::Error::New("boom"))},
      // Handed to fmt: other directives and argument kinds.
      {formatted("%5d|%-4s|%x", 42, "ab", 255), printf("%5d|%-4s|%x", 42, "ab", 255)},
      {formatted("%s %s", 7, true), printf("%s %s", 7, true)},
      {formatted("%d %d %c", true, 'c', 'z'), printf("%d %d %c", true, 'c', 'z')},
      {formatted("%s", none), printf("%s", none)},
      {formatted("%.2f", 1.5), printf("%.2f", 1.5)},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want);
  // Faults: the format as written, and nothing formatted before them.
  EXPECT_EQ(formatted("a %s %d", "x"), "prefix]a %s %d");
  // Here the argument is present but of the wrong kind for "%d".
  EXPECT_EQ(formatted("b %d", std::string("x")), "prefix]b %d");
  EXPECT_EQ(formatted("c %"), "prefix]c %");
}

TEST(YLogAgent, MalformedFormatIsLoggedAsWritten) {
  testsupport::TempDir dir;
  const std::string file = dir / "log.txt";
  auto base = fileBase(file, 1 << 20);
  auto agent = base->NewLogAgent();
  // The fault comes after text and a value were formatted; neither may stay.
  agent.Print("a %d, b %d\n", 1);
  // The first call lacks an argument, this one has the wrong kind; both entries keep their prefix
  // and the raw format.
  agent.Print("c %d\n", std::string("x"));
  const std::string text = logText(*base, file);
  EXPECT_NE(text.find("[N][]a %d, b %d\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[N][]c %d\n"), std::string::npos) << text;
}

TEST(YLogBase, EndsAnEntryThatLacksItsLineFeed) {
  testsupport::TempDir dir;
  const std::string file = dir / "log.txt";
  auto base = fileBase(file, 1 << 20);
  base->Output(LNormal, "Init");
  base->Output(LNormal, "");  // nothing to log
  base->Output(LNormal, "next\n");
  EXPECT_EQ(logText(*base, file), "Init\nnext\n");
}

TEST(YLogBase, LinesFromManyThreadsStayWholeAndInOrderPerThread) {
  testsupport::TempDir dir;
  const std::string file = dir / "log.txt";
  // 8000 lines of a few hundred bytes at most stay far below 1 GiB, so nothing wraps over earlier
  // lines.
  auto base = fileBase(file, 1 << 30);
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      // Lines of many lengths, more than the queue holds at once.
      for (int i = 0; i < kLines; ++i) base->Output(LNormal, fmt::format("t{} {} {}\n", t, i, std::string(i % 300, 'x')));
    });
  }
  for (auto& th : threads) th.join();
  base->Stop();  // writes what is still queued
  // The number each thread's next line must carry. Threads may interleave freely, but within one
  // thread i has to run 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  std::istringstream in(testsupport::ReadFile(file));
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
    ASSERT_EQ(i, next[t]++) << "thread " << t;
    // Rebuilding the line from t and i exposes text that was cut or mixed with another thread's.
    ASSERT_EQ(line, fmt::format("t{} {} {}", t, i, std::string(i % 300, 'x')));
  }
  // The order check cannot notice lines missing from a thread's end; the total does.
  EXPECT_EQ(lines, kThreads * kLines);
}

#ifndef _WIN32
// A writer that cannot write (here into a pipe nobody reads yet) holds its
// loggers back once its queue is full, and loses no line.
TEST(YLogBase, LoggersWaitWhileTheWriterIsBehind) {
  testsupport::TempDir dir;
  const std::string fifo = dir / "log.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A pipe cannot seek back to a start, so the limit lies far beyond the 4 MiB written here.
  auto base = fileBase(fifo, int64_t(1) << 40);
  const std::string line = std::string(1023, 'x') + "\n";
  constexpr int kLines = 4096;  // four times what may be queued
  std::atomic<int> logged{0};
  // logged rises only after Output returns, so it counts the lines accepted, not one still
  // waiting.
  std::thread logger([&] {
    for (int i = 0; i < kLines; ++i, ++logged) base->Output(LNormal, line);
  });
  // The queue fills up to its size, and no further.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return base->QueuedBytes() + 2 * line.size() > YLogBase::kMaxQueuedBytes; }));
  EXPECT_LE(base->QueuedBytes(), YLogBase::kMaxQueuedBytes);
  // Had all lines been accepted by now, Output would not have waited for room.
  EXPECT_LT(logged.load(), kLines);

  const int reader = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  std::string text;
  char buf[65536];
  // Stops at the expected byte count, 4096 * 1024, not at end of file: the base is still running,
  // and a read for more could block.
  while (text.size() < size_t(kLines) * line.size()) {
    const ssize_t n = read(reader, buf, sizeof buf);
    ASSERT_GT(n, 0);
    text.append(buf, size_t(n));
  }
  close(reader);
  // Joining must come after the reading, since the logger may be waiting for the pipe to drain.
  logger.join();
  std::string want;
  for (int i = 0; i < kLines; ++i) want += line;
  EXPECT_TRUE(text == want);
}
#endif

}  // namespace
}  // namespace ybase::ylog
