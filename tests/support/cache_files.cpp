/*
 * Helpers for tests that inspect a cache directory while its files may still be changing.
 * FilesBelow supplies the sorted relative names that HasDownloads and ExpectPublishedCopiesIntact
 * go through; the latter rebuilds the expected bytes with Origin::GenBytes and compares them with
 * what is on disk. ReadPartlyAndLeave plays the client that drops its connection in the middle of
 * a body.
 */
#include "cache_files.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "origin.h"
#include "testutil.h"

namespace testsupport {

namespace fs = std::filesystem;

std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A directory that cannot be opened sets ec and gives an empty list. An error that
  // is_regular_file leaves in ec is overwritten by the increment before the loop tests it, so an
  // entry that has vanished is skipped without ending the walk.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Worked out from the names alone: the file may be renamed or removed by
    // now, and fs::relative would then throw.
    if (it->is_regular_file(ec)) out.push_back(it->path().lexically_relative(dir).string());
  }
  // Directory iteration has no defined order; sorting makes results comparable between runs.
  std::sort(out.begin(), out.end());
  return out;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

int64_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? -1 : int64_t(size);
}

bool HasDownloads(const std::string& dir) {
  const auto files = FilesBelow(dir);
  return std::any_of(files.begin(), files.end(), [](const std::string& name) { return EndsWith(name, ".down"); });
}

int64_t ReadPartlyAndLeave(int port, const std::string& target, int64_t body_bytes,
                           const std::function<void()>& before_leaving) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const int rcvbuf = 65536;  // set before connecting: no growth later
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  int64_t body = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      std::string head;
      std::vector<char> buf(65536);
      bool in_body = false;
      // The last read is counted whole, so the result may exceed body_bytes. A smaller result
      // means that the connection failed, the peer closed or 10 seconds passed without data.
      while (body < body_bytes) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (in_body) {
          body += n;
          continue;
        }
        head.append(buf.data(), size_t(n));
        // The whole head is searched after each read, because the blank line can be split between
        // two of them.
        if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
          in_body = true;
          // Body bytes may arrive along with the head: with 200 bytes read and the blank line at
          // 150, 200 - 150 - 4 = 46 of them are body.
          body = int64_t(head.size() - end - 4);
        }
      }
    }
  }
  // Runs while the socket is still open, so the callback sees the server with a client that has
  // stopped reading. It also runs when connecting or sending failed.
  if (before_leaving) before_leaving();
  ::close(fd);
  return body;
}

void ExpectPublishedCopiesIntact(const std::string& dir, int64_t total) {
  for (const auto& name : FilesBelow(dir)) {
    const std::string content = ReadFile(dir + "/" + name);
    const auto mark = name.rfind("###.");
    if (mark == std::string::npos) {
      EXPECT_EQ(int64_t(content.size()), total) << name;
      EXPECT_TRUE(content == Origin::GenBytes(0, total)) << "wrong bytes in " << name;
      continue;
    }
    ASSERT_TRUE(EndsWith(name, ".ok")) << "unpublished file left: " << name;
    int64_t start = 0, end = 0, named_total = 0;
    // The end in the name is inclusive: "###.100.199.1000.ok" must hold 199 - 100 + 1 = 100 bytes,
    // starting at offset 100 of a 1000-byte resource. The count of 3 covers the numbers only; the
    // ".ok" was checked above.
    ASSERT_EQ(std::sscanf(name.c_str() + mark, "###.%ld.%ld.%ld.ok", &start, &end, &named_total), 3) << name;
    EXPECT_EQ(named_total, total) << name;
    EXPECT_TRUE(content == Origin::GenBytes(start, end - start + 1)) << "wrong bytes in " << name;
  }
}

}  // namespace testsupport
