/*
 * Lists the machine's network adapters by asking Windows for its adapter table and copying index,
 * name and hardware address out of each entry.
 */
#include "platform/netif.h"

// clang-format off
#include <winsock2.h>
#include "platform/windows/wide.h"
#include <iphlpapi.h>
// clang-format on

#include <memory>

namespace platform {

// The adapters GetAdaptersAddresses reports, up or down, in its order.
Result<std::vector<NetInterface>> ListNetInterfaces() {
  ULONG size = 16 * 1024;
  std::unique_ptr<char[]> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the size it needs in size, which the next pass allocates. The
  // table can grow between calls, hence several tries; a fourth overflow is returned as an error.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.reset(new char[size]);
    rc = ::GetAdaptersAddresses(AF_UNSPEC,
                                GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                    GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
  }
  // No adapters is an empty list, not an error.
  if (rc == ERROR_NO_DATA) return {{}, {}};
  if (rc != NO_ERROR) return {{}, win::WinError("GetAdaptersAddresses", rc)};
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a; a = a->Next) {
    NetInterface nif;
    // IfIndex is zero when the adapter has no IPv4, so the IPv6 index stands in.
    nif.index = int(a->IfIndex ? a->IfIndex : a->Ipv6IfIndex);
    nif.name = a->FriendlyName ? win::Narrow(a->FriendlyName) : std::string();
    nif.hardware_addr.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    out.push_back(std::move(nif));
  }
  return {std::move(out), {}};
}

}  // namespace platform
