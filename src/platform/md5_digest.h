// The MD5 digest itself, computed by the platform's crypto library
// (OpenSSL here, BCrypt on Windows); Md5Hex of sysinfo.h formats it.
#pragma once

#include <string_view>

namespace platform {

void Md5Digest(std::string_view data, unsigned char digest[16]);

}  // namespace platform
