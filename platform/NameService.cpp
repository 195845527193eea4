#include "platform/NameService.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/WsaErrors.h"

namespace qv {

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

std::optional<THostEntry> GetHostByAddr(uint32_t Addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = Addr;
  char host[NI_MAXHOST];
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr,
                       0, NI_NAMEREQD);
  if (rc != 0) {
    WSASetLastError(WsaErrorFromEai(rc));
    return std::nullopt;
  }
  THostEntry entry;
  entry.Name = host;
  entry.Addresses.push_back(Addr);
  return entry;
}

std::optional<uint16_t> GetServByName(const std::string& Name, const std::string& Proto) {
  servent se{};
  servent* res = nullptr;
  char buf[1024];
  getservbyname_r(Name.c_str(), Proto.empty() ? nullptr : Proto.c_str(), &se, buf, sizeof buf,
                  &res);
  if (!res) {
    WSASetLastError(WSANO_DATA);
    return std::nullopt;
  }
  return static_cast<uint16_t>(res->s_port);
}

std::optional<int> GetProtoByName(const std::string& Name) {
  protoent pe{};
  protoent* res = nullptr;
  char buf[1024];
  getprotobyname_r(Name.c_str(), &pe, buf, sizeof buf, &res);
  if (!res) {
    WSASetLastError(WSANO_DATA);
    return std::nullopt;
  }
  return res->p_proto;
}

uint32_t InetAddr(const std::string& Text) { return inet_addr(Text.c_str()); }

std::string InetNtoa(uint32_t Addr) {
  in_addr a{};
  a.s_addr = Addr;
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

uint16_t HostToNet16(uint16_t V) { return htons(V); }
uint16_t NetToHost16(uint16_t V) { return ntohs(V); }

}  // namespace qv
