/*
 * Parses the text with Boost.Asio, without any name lookup, and tests the resulting address for
 * loopback.
 */
#include "platform/netaddr.h"

#include <boost/asio/ip/address.hpp>

namespace platform {

bool IsLoopbackIP(const std::string& ip) {
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(ip, ec);
  if (ec) return false;
  if (addr.is_v4()) return (addr.to_v4().to_uint() >> 24) == 127;
  const auto v6 = addr.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
}

}  // namespace platform
