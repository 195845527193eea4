// Public header. The blocking name service: host names to IPv4 addresses, service names to
// ports, protocol names to numbers, and dotted text to and from addresses. Failures leave a
// Windows Sockets number (11001..11004, or 10022 for bad input) in WSAGetLastError().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct THostEntry {
  std::string Name;                 // official name
  std::vector<uint32_t> Addresses;  // IPv4, network order, in the resolver's order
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

uint16_t HostToNet16(uint16_t V);
uint16_t NetToHost16(uint16_t V);

}  // namespace qv
