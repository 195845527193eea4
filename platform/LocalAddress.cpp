#include "platform/LocalAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace qv {

namespace {

constexpr size_t kMostHostAddresses = 11;

bool IsLoopback(const std::string& Dotted) { return Dotted.rfind("127.", 0) == 0; }

std::vector<std::string> HostNameAddresses() {
  std::vector<std::string> result;
  char name[64] = {};
  if (gethostname(name, sizeof name - 1) != 0) return result;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return result;
  for (addrinfo* a = list; a && result.size() < kMostHostAddresses; a = a->ai_next) {
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) result.emplace_back(text);
  }
  freeaddrinfo(list);
  return result;
}

std::string FirstInterfaceAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) && !IsLoopback(text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

std::string ChooseLocalAddress(const std::vector<std::string>& HostAddresses,
                               const std::string& InterfaceAddress) {
  if (HostAddresses.empty()) return "";
  for (const std::string& a : HostAddresses)
    if (!IsLoopback(a)) return HostAddresses.back();
  return InterfaceAddress.empty() ? HostAddresses.back() : InterfaceAddress;
}

std::vector<TInterfaceAddress> InterfaceAddresses() {
  std::vector<TInterfaceAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const void* addr =
        family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
            : &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(family, addr, text, sizeof text)) continue;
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
  freeifaddrs(list);
  return found;
}

std::string LocalAddress() {
  return ChooseLocalAddress(HostNameAddresses(), FirstInterfaceAddress());
}

}  // namespace qv
