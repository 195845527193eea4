// Public header. The blocking name service: host names to IPv4 addresses, service names to
// ports, protocol names to numbers, and dotted text to and from addresses. Failures leave a
// Windows Sockets number (11001..11004, or 10022 for bad input) in WSAGetLastError().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Types.h"

namespace qv {

struct THostEntry {
  std::string Name;                  // official name
  std::vector<uint32_t> Addresses;   // IPv4, network order, in the resolver's order
  std::vector<in6_addr> Addresses6;  // IPv6, in the resolver's order (background lookups)
};

// Blocking lookup of a host name's IPv4 addresses; nullopt on failure.
std::optional<THostEntry> GetHostByName(const std::string& Name);
// Blocking lookup of the name of an IPv4 address (network order); nullopt on failure.
std::optional<THostEntry> GetHostByAddr(uint32_t Addr);
// Port of a service in network order; an empty Proto matches any protocol.
std::optional<uint16_t> GetServByName(const std::string& Name, const std::string& Proto);
std::optional<int> GetProtoByName(const std::string& Name);

// Dotted text to an address in network order; INADDR_NONE (all ones) for text that is none,
// as the classic call does (which makes "255.255.255.255" indistinguishable from a failure).
uint32_t InetAddr(const std::string& Text);
std::string InetNtoa(uint32_t Addr);

// An address of either family: dotted IPv4 text as InetAddr reads it, or IPv6 text, also in
// brackets ("[2001:db8::1]"). Sets the family and the address of Addr, not its port; false for
// text that is neither.
bool TextToSockAddr(const std::string& Text, TSockAddrIn& Addr);
// The address of Addr as text: dotted for IPv4 (an IPv4 client of a dual-stack listener
// included), the IPv6 text otherwise.
std::string SockAddrText(const TSockAddrIn& Addr);
// "host:port", with an IPv6 address in brackets ("[::1]:110").
std::string HostPortText(const std::string& Host, const std::string& Port);
// The length the system calls take for Addr's family.
int SockAddrLen(const TSockAddrIn& Addr);
// True for text that can only be an IPv6 address (it holds a colon).
bool LooksLikeIpv6(const std::string& Text);
// Blocking lookup of a host name's addresses of both families, in the resolver's order (port 0);
// empty on failure (last error set).
std::vector<TSockAddrIn> GetHostAddresses(const std::string& Name);
// Blocking lookup of a host name's IPv6 addresses (for a name that has no IPv4 one).
std::optional<std::vector<in6_addr>> GetHostByName6(const std::string& Name);

uint16_t HostToNet16(uint16_t V);
uint16_t NetToHost16(uint16_t V);

}  // namespace qv
