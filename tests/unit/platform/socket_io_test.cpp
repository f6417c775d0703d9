#include "platform/socket_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include "../../support/testutil.h"

namespace platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair of loopback sockets.
struct SocketPair {
  SocketPair() {
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(listener.local_endpoint());
    server = listener.accept();
  }
  asio::io_context io;
  tcp::socket client{io};
  tcp::socket server{io};
};

// The wait of a server's idle connection must end when the server stops,
// whether or not shutting the socket down wakes it on this system.
TEST(WaitReady, EndsWhenItsStopSignalIsRaised) {
  SocketPair pair;
  StopSignal stop;
  ASSERT_NE(stop.handle(), -1);
  const auto fd = NativeSocket(pair.server.native_handle());
  EXPECT_FALSE(WaitReady(fd, SocketEvent::kReadable, std::chrono::steady_clock::now() + 10ms, &stop));

  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    woken = WaitReady(fd, SocketEvent::kReadable, std::chrono::steady_clock::now() + 60s, &stop);
  });
  stop.Raise();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return woken.load(); }));
  waiter.join();
  // Raised once, it stays raised.
  EXPECT_TRUE(WaitReady(fd, SocketEvent::kReadable, std::chrono::steady_clock::now() + 60s, &stop));
}

}  // namespace
}  // namespace platform
