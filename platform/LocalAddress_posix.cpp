// Linux: the interfaces' addresses from getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "platform/LocalAddress.h"

namespace qv {

std::vector<TInterfaceAddress> InterfaceAddresses() {
  std::vector<TInterfaceAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Entries with no address, and interfaces that are down, are skipped.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // inet_ntop needs the bare in_addr or in6_addr, not the sockaddr around it.
    const void* addr =
        family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
            : &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(family, addr, text, sizeof text)) continue;
    // Without a netmask the prefix is the full address length.
    int prefix = family == AF_INET ? 32 : 128;
    if (i->ifa_netmask) {
      const auto* mask =
          family == AF_INET
              ? reinterpret_cast<const unsigned char*>(
                    &reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr)
              : reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr.s6_addr;
      prefix = 0;
      for (int b = 0; b < (family == AF_INET ? 4 : 16); ++b) prefix += __builtin_popcount(mask[b]);
    }
    found.push_back({text, prefix});
  }
  // Freed only on the success path; a failed getifaddrs returned earlier with no list.
  freeifaddrs(list);
  return found;
}

}  // namespace qv
