/*
 * Finds the machine's IPv4 address for display. The host name is resolved to at most
 * kMostHostAddresses IPv4 addresses, the first non-loopback IPv4 interface address is found, and
 * ChooseLocalAddress picks between them. Only a host name whose every address is loopback falls
 * back to the interface address.
 */
#include "platform/LocalAddress.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#endif

#include "platform/SocketCalls.h"

namespace qv {

namespace {

constexpr size_t kMostHostAddresses = 11;

// Only the "127." prefix is tested; an rfind starting at position 0 cannot match anywhere else.
bool IsLoopback(const std::string& Dotted) { return Dotted.rfind("127.", 0) == 0; }

std::vector<std::string> HostNameAddresses() {
  std::vector<std::string> result;
  if (!WSAStarted()) WSAStartup();  // (Windows answers nothing before)
  char name[64] = {};
  // One byte is held back so that the zero-initialised buffer still ends in a zero if a long name
  // is cut short.
  if (gethostname(name, sizeof name - 1) != 0) return result;
  addrinfo hints{};
  // SOCK_STREAM keeps each address from appearing once per socket type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return result;
  for (addrinfo* a = list; a && result.size() < kMostHostAddresses; a = a->ai_next) {
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) result.emplace_back(text);
  }
  // Reached only after getaddrinfo succeeded, so the list is allocated here.
  freeaddrinfo(list);
  return result;
}

// The first IPv4 address of an interface that is up and not a loopback one.
std::string FirstInterfaceAddress() {
  for (const TInterfaceAddress& a : InterfaceAddresses())
    if (a.Address.find(':') == std::string::npos && !IsLoopback(a.Address)) return a.Address;
  return "";
}

}  // namespace

std::string ChooseLocalAddress(const std::vector<std::string>& HostAddresses,
                               const std::string& InterfaceAddress) {
  if (HostAddresses.empty()) return "";
  for (const std::string& a : HostAddresses)
    if (!IsLoopback(a)) return HostAddresses.back();
  return InterfaceAddress.empty() ? HostAddresses.back() : InterfaceAddress;
}

std::string LocalAddress() {
  return ChooseLocalAddress(HostNameAddresses(), FirstInterfaceAddress());
}

}  // namespace qv
