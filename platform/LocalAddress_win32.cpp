// Windows: the interfaces' addresses from GetAdaptersAddresses.
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include "platform/LocalAddress.h"

namespace qv {

std::vector<TInterfaceAddress> InterfaceAddresses() {
  std::vector<TInterfaceAddress> found;
  // On ERROR_BUFFER_OVERFLOW the call writes the size it needs into size. The loop resizes and
  // tries again, at most three times, because the adapters can change between calls.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && result == ERROR_BUFFER_OVERFLOW; ++tries) {
    buffer.resize(size);
    result = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // Any other error, or an overflow still left after three tries, gives an empty list.
  if (result != NO_ERROR) return found;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
       adapter = adapter->Next) {
    // Only adapters whose operational status is up count.
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (auto* a = adapter->FirstUnicastAddress; a; a = a->Next) {
      const sockaddr* address = a->Address.lpSockaddr;
      const int family = address->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* bytes =
          family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
              : &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
      if (!inet_ntop(family, bytes, text, sizeof text)) continue;
      // The prefix length comes from the system, not from a mask.
      found.push_back({text, static_cast<int>(a->OnLinkPrefixLength)});
    }
  }
  return found;
}

}  // namespace qv
