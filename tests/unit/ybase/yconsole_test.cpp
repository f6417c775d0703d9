#include "ybase/ylog/yconsole.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>

#include "../../support/testutil.h"

namespace ybase::ylog {
namespace {

// A console that holds its first write until opened, and keeps what it got.
struct HeldConsole {
  std::mutex mu;
  std::condition_variable opened_cv;
  bool opened = false;
  bool first_write_waiting = false;
  std::string got;

  void Write(std::string_view text) {
    std::unique_lock lock(mu);
    first_write_waiting = true;
    opened_cv.wait(lock, [&] { return opened; });
    got += text;
  }
  void Open() {
    std::lock_guard lock(mu);
    opened = true;
    opened_cv.notify_all();
  }
  bool FirstWriteWaiting() {
    std::lock_guard lock(mu);
    return first_write_waiting;
  }
  std::string Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

std::string line(int i) { return "line " + std::to_string(i + 100) + "\n"; }  // 9 bytes

TEST(ConsoleWriter, DropsWhatAHeldConsoleCannotTakeAndSaysHowMany) {
  auto console = std::make_shared<HeldConsole>();
  ConsoleWriter writer([console](std::string_view text) { console->Write(text); }, 90);
  writer.Offer(line(0));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return console->FirstWriteWaiting(); }));
  // 81 bytes left beside the write that waits: nine lines, the other eleven go.
  for (int i = 1; i <= 20; ++i) writer.Offer(line(i));
  console->Open();
  writer.Drain(std::chrono::seconds(10));
  writer.Offer(line(21));
  writer.Drain(std::chrono::seconds(10));

  std::string want;
  for (int i = 0; i <= 9; ++i) want += line(i);
  const std::string got = console->Got();
  ASSERT_EQ(got.substr(0, want.size()), want);
  const std::string rest = got.substr(want.size());
  EXPECT_TRUE(std::regex_match(
      rest, std::regex(R"(\d{4}/\d{2}/\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}\[W\]\[log\]console dropped 11 lines\nline 121\n)")))
      << rest;
}

TEST(ConsoleWriter, EndsWhileAWriteWaits) {
  auto console = std::make_shared<HeldConsole>();
  {
    ConsoleWriter writer([console](std::string_view text) { console->Write(text); });
    writer.Offer(line(0));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return console->FirstWriteWaiting(); }));
    writer.Offer(line(1));
    writer.Drain(std::chrono::milliseconds(50));  // gives up on a console that takes nothing
  }
  // The writer's thread ends once its write returns, and writes nothing more.
  console->Open();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return console.use_count() == 1; }));
  EXPECT_EQ(console->Got(), line(0));
}

}  // namespace
}  // namespace ybase::ylog
