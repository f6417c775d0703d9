#include <gtest/gtest.h>

#include <string>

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

}  // namespace
