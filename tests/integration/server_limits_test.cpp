#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "../support/http_fetch.h"
#include "../support/origin.h"
#include "../support/proxy.h"
#include "../support/raw_client.h"

namespace {

using testsupport::RawClient;

// The server's time limits scale with VESK_TIME_LIMIT_SCALE like every other
// time limit of the service.
TEST(IntegrationServerLimits, LateHeadsAndIdleConnectionsAreClosed) {
  testsupport::Origin origin;
  // 60 s for a request head and 75 s idle become 300 ms and 375 ms.
  testsupport::ProxyUnderTest proxy(origin.Url(), {}, {{"VESK_TIME_LIMIT_SCALE", "0.005"}});

  RawClient late(proxy.port());
  late.Send("GET /v/a.mp4 HTTP/1.1\r\nHo");
  EXPECT_TRUE(late.ReadToEnd());
  EXPECT_EQ(late.ReadUntil("").rfind("HTTP/1.1 408 ", 0), 0u);

  RawClient idle(proxy.port());
  idle.Send("OPTIONS /v/a.mp4 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.ReadUntil("\r\n").rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_TRUE(idle.ReadToEnd());
}

// Standard output on a pipe that nobody reads (a launcher that never drains
// it) holds no request back, and the log file still gets every line; the
// console is told what it missed once it takes lines again.
TEST(IntegrationServerLimits, AConsoleNobodyReadsHoldsNothingBack) {
  testsupport::Origin origin;
  testsupport::ProxyUnderTest proxy(origin.Url(), {}, {}, testsupport::StdoutTo::kPipe);
  testsupport::HttpFetcher fetcher;
  // Each request logs its path of over a kilobyte: together several times
  // what the pipe and the log's queue hold.
  constexpr int kRequests = 3000;
  const std::string padding = "/" + std::string(1024, 'p');
  for (int i = 0; i < kRequests; ++i) {
    const auto res = fetcher.Fetch({.method = "OPTIONS",
                                    .url = proxy.Url() + "/console-" + std::to_string(i) + padding,
                                    .timeout = std::chrono::seconds(10)});
    ASSERT_EQ(res.status, 200) << "request " << i << ": " << res.error;
  }
  const std::string last = "new req /console-" + std::to_string(kRequests - 1) + "/";
  ASSERT_TRUE(proxy.WaitForLog(last));

  // The file wraps at 1 MiB: every request from the oldest one it still
  // holds to the last is there.
  const std::string log = proxy.LogText();
  const std::string marker = "new req /console-";
  std::set<int> logged;
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    logged.insert(std::atoi(log.c_str() + at + marker.size()));
  }
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(*logged.rbegin(), kRequests - 1);
  EXPECT_EQ(int(logged.size()), kRequests - *logged.begin()) << "oldest held: " << *logged.begin();

  // Read at last, the console takes lines again, first a line with the
  // count of those it lost (a Windows console ends its lines with "\r\n").
  std::string console;
  const std::string notice = "[W][log]console dropped ";
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    console += proxy.process().TakePipedOutput();
    (void)fetcher.Fetch({.method = "OPTIONS", .url = proxy.Url() + "/after"});
    return console.find('\n', console.find(notice)) != std::string::npos;
  })) << console.substr(console.size() - std::min<size_t>(console.size(), 3000));
  const size_t at = console.find(notice);
  const size_t begin = console.rfind('\n', at) + 1;  // 0 when it is the first line
  const std::string line = console.substr(begin, console.find('\n', at) + 1 - begin);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d{2}/\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}\[W\]\[log\]console dropped [1-9]\d* lines\r?\n)")))
      << line;
}

}  // namespace
