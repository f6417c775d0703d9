// A plain TCP client for tests, for what libcurl will not send or cannot
// show: partial requests, exact bytes on the wire, a client that stops
// reading.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

class RawClient {
 public:
  // Connects to 127.0.0.1:`port` from `source` (any 127.x.y.z works);
  // `receive_buffer` > 0 sets the socket's receive buffer.
  explicit RawClient(int port, int receive_buffer = 0, const char* source = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(const std::string& data);
  // Tells the server that nothing more will be sent.
  void ShutdownWrite();
  // Reads until `marker` has arrived, the peer closed or the time-out (10 s
  // without a byte) hit; returns everything received so far.
  std::string ReadUntil(const std::string& marker);
  // Reads until the peer closes; false on time-out.
  bool ReadToEnd();
  // Reads what has arrived, at most 4 KiB; the bytes read.
  size_t ReadSome();
  void Close();

 private:
  int fd_ = -1;
  std::string received_;
  bool eof_ = false;
};

}  // namespace testsupport
