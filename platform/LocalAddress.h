// Public header. The machine's own IPv4 address as the control window shows it.
#pragma once

#include <string>
#include <vector>

namespace qv {

// The last address the host's name resolves to (of at most eleven); when all of them are
// loopback addresses (Debian maps the host name to 127.0.1.1), the first IPv4 address of an
// interface that is up and not a loopback instead, so that the user sees an address other
// machines can reach. "" when the host name does not resolve.
std::string LocalAddress();

// Every address of an interface that is up, with its network's prefix length ("192.168.1.5", 24),
// IPv4 and IPv6, loopback included.
struct TInterfaceAddress {
  std::string Address;
  int Prefix = 0;
};
std::vector<TInterfaceAddress> InterfaceAddresses();

// The choice above, from the host name's addresses (dotted) and the first such interface
// address ("" when there is none).
std::string ChooseLocalAddress(const std::vector<std::string>& HostAddresses,
                               const std::string& InterfaceAddress);

}  // namespace qv
