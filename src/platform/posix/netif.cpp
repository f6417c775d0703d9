/*
 * Lists the network interfaces with index, name and hardware address in one pass over the
 * getifaddrs list.
 */
#include "platform/netif.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>

namespace platform {

Result<std::vector<NetInterface>> ListNetInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {{}, ErrnoError("getifaddrs", errno)};
  std::vector<NetInterface> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // ifa_addr may be null. An interface has one entry per address, so keeping only the link-layer
    // ones avoids repeats.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    NetInterface nif;
    nif.index = ll->sll_ifindex;
    nif.name = it->ifa_name;
    // A zero address, as loopback has, or one of length 0 leaves hardware_addr empty.
    const bool all_zero = std::all_of(ll->sll_addr, ll->sll_addr + ll->sll_halen, [](uint8_t b) { return b == 0; });
    if (!all_zero) nif.hardware_addr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    out.push_back(std::move(nif));
  }
  ::freeifaddrs(list);
  return {std::move(out), {}};
}

}  // namespace platform
