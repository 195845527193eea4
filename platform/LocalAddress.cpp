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

std::string LocalAddress() { return ChooseLocalAddress(HostNameAddresses(), FirstInterfaceAddress()); }

}  // namespace qv
