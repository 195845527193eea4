// The name service on both systems: the same resolver calls, which Windows Sockets has too.
#include "platform/NameService.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/WsaErrors.h"

namespace qv {

// Only IPv4 stream results are requested, so each record's address can be read as a sockaddr_in.
// AI_CANONNAME puts the official name on the first record. Resolver failure codes become Windows
// Sockets numbers through WsaErrorFromEai.
std::optional<THostEntry> GetHostByName(const std::string& Name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(Name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    WSASetLastError(WsaErrorFromEai(rc));
    return std::nullopt;
  }
  THostEntry entry;
  entry.Name = res->ai_canonname ? res->ai_canonname : Name;
  // Each address is kept once, at its first place in the resolver's order: records A, B, A give A,
  // B.
  for (addrinfo* p = res; p; p = p->ai_next) {
    uint32_t a = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
    bool seen = false;
    for (uint32_t x : entry.Addresses) seen = seen || x == a;
    if (!seen) entry.Addresses.push_back(a);
  }
  freeaddrinfo(res);
  if (entry.Addresses.empty()) {
    WSASetLastError(WSANO_DATA);
    return std::nullopt;
  }
  return entry;
}

// NI_NAMEREQD makes getnameinfo fail when no name exists rather than return the numeric text, so
// the result never carries the address as its name. The entry lists only the queried address.
std::optional<THostEntry> GetHostByAddr(uint32_t Addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = Addr;
  char host[NI_MAXHOST];
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                       NI_NAMEREQD);
  if (rc != 0) {
    WSASetLastError(WsaErrorFromEai(rc));
    return std::nullopt;
  }
  THostEntry entry;
  entry.Name = host;
  entry.Addresses.push_back(Addr);
  return entry;
}

// s_port is already in network order and is returned as is. The fallback table holds host-order
// numbers, so htons is applied to them.
std::optional<uint16_t> GetServByName(const std::string& Name, const std::string& Proto) {
#ifdef _WIN32
  // Windows keeps the result per thread.
  const servent* res = getservbyname(Name.c_str(), Proto.empty() ? nullptr : Proto.c_str());
#else
  servent se{};
  servent* res = nullptr;
  char buf[1024];
  getservbyname_r(Name.c_str(), Proto.empty() ? nullptr : Proto.c_str(), &se, buf, sizeof buf,
                  &res);
#endif
  if (res) return static_cast<uint16_t>(res->s_port);
  // A minimal system has no /etc/services (netbase): the mail services the gateway is set up
  // with by default are still known, with the numbers IANA gave them.
  static const std::pair<const char*, uint16_t> kMailServices[] = {
      {"pop3", 110},        {"pop3s", 995}, {"smtp", 25},   {"submission", 587},
      {"submissions", 465}, {"imap", 143},  {"imaps", 993}, {"socks", 1080},
  };
  // The fallback applies only to tcp or to any protocol: asking for "smtp" over "udp" where the
  // system lacks it gives WSANO_DATA.
  if (Proto.empty() || Proto == "tcp")
    for (const auto& [name, port] : kMailServices)
      if (Name == name) return htons(port);
  WSASetLastError(WSANO_DATA);
  return std::nullopt;
}

std::optional<int> GetProtoByName(const std::string& Name) {
  // The two the sockets use are fixed by IP itself: no need to read /etc/protocols for them on
  // every connection.
  if (Name == "tcp") return IPPROTO_TCP;
  if (Name == "udp") return IPPROTO_UDP;
#ifdef _WIN32
  const protoent* res = getprotobyname(Name.c_str());
#else
  protoent pe{};
  protoent* res = nullptr;
  char buf[1024];
  getprotobyname_r(Name.c_str(), &pe, buf, sizeof buf, &res);
#endif
  if (res) return res->p_proto;
  WSASetLastError(WSANO_DATA);
  return std::nullopt;
}

uint32_t InetAddr(const std::string& Text) { return inet_addr(Text.c_str()); }

std::string InetNtoa(uint32_t Addr) {
  in_addr a{};
  a.s_addr = Addr;
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

bool LooksLikeIpv6(const std::string& Text) { return Text.find(':') != std::string::npos; }

// Brackets are stripped only from text longer than two characters, so "[]" is left as is and fails
// as an IPv6 address.
bool TextToSockAddr(const std::string& Text, TSockAddrIn& Addr) {
  std::string text = Text;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  if (LooksLikeIpv6(text)) {
    sockaddr_in6 a6{};
    if (inet_pton(AF_INET6, text.c_str(), &a6.sin6_addr) != 1) return false;
    // The port is read first because copying the whole sockaddr_in6 over Addr overwrites it.
    const uint16_t port = Addr.sin_port;
    a6.sin6_family = AF_INET6;
    a6.sin6_port = port;
    static_assert(sizeof a6 == sizeof Addr);
    std::memcpy(&Addr, &a6, sizeof a6);
    return true;
  }
  const uint32_t a = InetAddr(text);
  if (a == INADDR_NONE_ && text != "255.255.255.255") return false;
  Addr.sin_family = AF_INET;
  Addr.sin_addr.s_addr = a;
  return true;
}

std::string SockAddrText(const TSockAddrIn& Addr) {
  if (Addr.sin_family != AF_INET6) return InetNtoa(Addr.sin_addr.s_addr);
  sockaddr_in6 a6;
  std::memcpy(&a6, &Addr, sizeof a6);
  // An IPv4 client of a dual-stack socket appears as ::ffff:a.b.c.d; its last four bytes are the
  // IPv4 address in network order.
  if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
    uint32_t v4;
    std::memcpy(&v4, a6.sin6_addr.s6_addr + 12, sizeof v4);
    return InetNtoa(v4);
  }
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &a6.sin6_addr, buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string HostPortText(const std::string& Host, const std::string& Port) {
  return (LooksLikeIpv6(Host) ? "[" + Host + "]" : Host) + ":" + Port;
}

int SockAddrLen(const TSockAddrIn& Addr) {
  return Addr.sin_family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                                     : static_cast<int>(sizeof(sockaddr_in));
}

std::vector<TSockAddrIn> GetHostAddresses(const std::string& Name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(Name.c_str(), nullptr, &hints, &res);
  std::vector<TSockAddrIn> found;
  if (rc != 0) {
    WSASetLastError(WsaErrorFromEai(rc));
    return found;
  }
  // Other families are skipped. The zero-filled copy makes the whole-structure memcmp a fair
  // duplicate test; with no service asked, the port stays 0.
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    TSockAddrIn a{};
    std::memcpy(&a, p->ai_addr, std::min<size_t>(p->ai_addrlen, sizeof a));
    bool seen = false;
    for (const TSockAddrIn& x : found) seen = seen || std::memcmp(&x, &a, sizeof a) == 0;
    if (!seen) found.push_back(a);
  }
  freeaddrinfo(res);
  return found;
}

std::optional<std::vector<in6_addr>> GetHostByName6(const std::string& Name) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(Name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    WSASetLastError(WsaErrorFromEai(rc));
    return std::nullopt;
  }
  std::vector<in6_addr> found;
  // Same first-occurrence de-duplication as GetHostByName, compared byte for byte.
  for (addrinfo* p = res; p; p = p->ai_next) {
    const in6_addr a = reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr;
    bool seen = false;
    for (const in6_addr& x : found) seen = seen || std::memcmp(&x, &a, sizeof a) == 0;
    if (!seen) found.push_back(a);
  }
  freeaddrinfo(res);
  return found;
}

uint16_t HostToNet16(uint16_t V) { return htons(V); }
uint16_t NetToHost16(uint16_t V) { return ntohs(V); }

}  // namespace qv
