// Numeric IP addresses.
#pragma once

#include <string>

namespace platform {

// Whether `ip` is a numeric loopback address: 127.0.0.0/8, ::1 or an
// IPv4-mapped 127.x address. Host names and malformed text are not.
bool IsLoopbackIP(const std::string& ip);

}  // namespace platform
