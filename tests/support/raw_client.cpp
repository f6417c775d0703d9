/*
 * A blocking TCP client that keeps every byte it receives in received_. ReadUntil and ReadToEnd
 * loop over ReadSome, which returns 0 both for a closed peer and for a time-out; eof_ tells the
 * two apart. Socket errors in the constructor, Send and ShutdownWrite are recorded as test
 * failures without stopping the test.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

RawClient::RawClient(int port, int receive_buffer, const char* source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting, because TCP settles its window scaling during the handshake.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval tv{10, 0};  // a broken server fails the test instead of hanging it
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  // The port in `local` is 0, so the kernel picks a free one; only the source address is fixed.
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

RawClient::~RawClient() { Close(); }

void RawClient::Send(const std::string& data) {
  EXPECT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
}

void RawClient::ShutdownWrite() { EXPECT_EQ(::shutdown(fd_, SHUT_WR), 0); }

std::string RawClient::ReadUntil(const std::string& marker) {
  // Searches all bytes received so far, so a marker split between two reads is found, and one that
  // has already arrived returns without reading.
  while (received_.find(marker) == std::string::npos && ReadSome() > 0) {
  }
  return received_;
}

bool RawClient::ReadToEnd() {
  while (ReadSome() > 0) {
  }
  return eof_;
}

size_t RawClient::ReadSome() {
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n == 0) eof_ = true;
  if (n <= 0) return 0;
  received_.append(buf, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close do nothing, such as the destructor's after an explicit one.
  fd_ = -1;
}

}  // namespace testsupport
