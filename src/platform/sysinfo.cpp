// The parts of sysinfo.h that are the same on every platform.
#include "platform/sysinfo.h"

#include <chrono>

#include "platform/md5_digest.h"

namespace platform {

std::string Md5Hex(std::string_view data) {
  unsigned char digest[16];
  Md5Digest(data, digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(sizeof digest * 2);
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace platform
