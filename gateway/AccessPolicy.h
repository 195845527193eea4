// Who may use the gateway and where it may go: networks, destination patterns and the rules
// that join them. Pure functions; the machine's own addresses are given to them.
#pragma once

#include <string>
#include <vector>

#include "gateway/Words.h"

namespace qv {

// An IPv4 or IPv6 network ("10.0.0.0/8", "fd00::/8"; an address alone is its own network).
struct TNetwork {
  int Family = 0;  // AF_INET or AF_INET6
  unsigned char Bytes[16] = {};
  int Prefix = 0;
};

// False when Text is no network.
bool ParseNetwork(const std::string& Text, TNetwork& Out);
// Address (text, IPv4, IPv6, or IPv4 in IPv6 clothes) lies in Net.
bool InNetwork(const TNetwork& Net, const std::string& Address);
bool InAnyNetwork(const std::vector<TNetwork>& Nets, const std::string& Address);
// What the brakes count a client by: an IPv4 address (also in IPv6 clothes) as itself, an IPv6
// address by its /64 ("2001:db8:1:2::/64"), since every machine of an IPv6 network can take
// addresses of its /64 at will. Text that is no address stays as it is.
std::string BrakeKey(const std::string& Address);
// Loopback (127/8, ::1) and link-local (169.254/16, fe80::/10) addresses, and the unspecified
// ones (0.0.0.0, ::), which reach this machine.
bool IsLoopbackOrLinkLocal(const std::string& Address);

// A destination pattern: a host name ("mail.example.org", "*.example.org") or a network, with
// an optional port ("mail.example.org:995", "[fd00::/8]:110", "10.0.0.0/8:25").
struct TDestPattern {
  std::string Host;  // lower case; empty for a network
  TNetwork Net;
  int Port = 0;  // 0: any
};
bool ParseDestPattern(const std::string& Text, TDestPattern& Out);
// One of Patterns matches Name (as the user wrote it) or Address (what it led to; "" when
// unknown) at Port.
bool AnyDestMatches(const std::vector<TDestPattern>& Patterns, const std::string& Name,
                    const std::string& Address, int Port);

// Everything the destination rules need to know.
struct TDestPolicy {
  std::vector<TDestPattern> Allow;  // allowed whatever the rules below say
  std::vector<TDestPattern> Deny;   // refused whatever else
  std::vector<std::string> OwnAddresses;
  std::vector<int> ListeningPorts;  // the gateway's own
};

// Why Name (as the user wrote it), at Address (what it resolved to; "" when a proxy resolves
// it) and Port, may not be reached by a client at ClientAddress; "" when it may.
TWords DestinationRefusal(const TDestPolicy& Policy, const std::string& ClientAddress,
                          const std::string& Name, const std::string& Address, int Port);

}  // namespace qv
