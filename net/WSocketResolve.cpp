/*
 * Turns host, port and protocol text typed by a user into the numbers the socket calls need,
 * deciding for each whether the text is a literal to parse or a name to look up.
 * WSocketIsDottedAddr and WSocketLeadingNumber do the parsing, and AddDigit makes both throw
 * EIntOverflow on a number too big for 32 signed bits. WSocketResolveHost, WSocketResolvePort and
 * WSocketResolveProto fall back to the blocking name service when the text is not a number.
 * WSocketResolveHostAddr builds on WSocketResolveHost and adds IPv6 text and names that have only
 * IPv6 addresses.
 */
#include "net/WSocketResolve.h"

#include <cstring>

#include "base/Exceptions.h"
#include "base/Strings.h"
#include "platform/NameService.h"
#include "platform/WsaErrors.h"

namespace qv {

namespace {

// What InetAddr gives for text it cannot parse, which is also the value of the real address
// 255.255.255.255.
constexpr uint32_t kInaddrNone = 0xFFFFFFFFu;

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// G * 10 + Digit with the overflow check of a 32-bit signed accumulator.
int32_t AddDigit(int32_t G, char Digit) {
  int32_t r;
  // Example: G 214748364 with digit '7' gives 2147483647, which still fits; with '8' the sum
  // passes the 32-bit signed limit and EIntOverflow is thrown.
  if (__builtin_mul_overflow(G, 10, &r) || __builtin_add_overflow(r, Digit - '0', &r))
    throw EIntOverflow();
  return r;
}

}  // namespace

bool WSocketIsDottedAddr(const std::string& Text) {
  size_t i = 0;
  const size_t n = Text.size();
  while (i < n && Text[i] == ' ') ++i;
  if (i >= n) return false;
  // A leading dot would leave the first group empty.
  if (Text[i] == '.') return false;
  int dots = 0;
  int32_t group = 0;
  while (i < n) {
    char c = Text[i];
    if (c == '.') {
      ++dots;
      if (dots > 3 || group > 255) return false;
      group = 0;
      // Each dot needs a digit right after it, so "1..2.3" and a trailing dot fail.
      if (i + 1 >= n || !IsDigit(Text[i + 1])) return false;
      ++i;
    } else if (IsDigit(c)) {
      group = AddDigit(group, c);
      ++i;
    } else {
      while (i < n && Text[i] == ' ') ++i;
      if (i < n) return false;
      break;
    }
  }
  return dots == 3 && group <= 255;
}

int WSocketLeadingNumber(const std::string& Text) {
  size_t i = 0;
  while (i < Text.size() && Text[i] == ' ') ++i;
  int32_t value = 0;
  while (i < Text.size() && IsDigit(Text[i])) value = AddDigit(value, Text[i++]);
  return value;
}

uint32_t WSocketResolveHost(const std::string& Host) {
  // The length limit is tested on the untrimmed text.
  if (Host.empty() || Host.size() > 256)
    throw ESocketException("WSocketResolveHost: '" + Host + "' Invalid Hostname.");
  std::string t = Trim(Host);
  if (WSocketIsDottedAddr(Host)) {
    uint32_t a = InetAddr(t);
    // A result equal to kInaddrNone is an error unless the text was that broadcast address itself.
    if (a == kInaddrNone && t != "255.255.255.255")
      throw ESocketException("WSocketResolveHost: '" + Host + "' Invalid IP address.");
    return a;
  }
  auto entry = GetHostByName(t);
  if (!entry)
    throw ESocketException(Format("WSocketResolveHost: Cannot convert host address '%s', Error #%d",
                                  Host.c_str(), WSAGetLastError()));
  // Only the first IPv4 address of the name is used.
  return entry->Addresses.front();
}

void WSocketResolveHostAddr(const std::string& Host, TSockAddrIn& Addr) {
  const std::string t = Trim(Host);
  if (LooksLikeIpv6(t)) {
    if (Host.size() > 256 || !TextToSockAddr(t, Addr))
      throw ESocketException("WSocketResolveHost: '" + Host + "' Invalid IP address.");
    return;
  }
  uint32_t v4;
  try {
    v4 = WSocketResolveHost(Host);
  } catch (ESocketException&) {
    // A name with only IPv6 addresses; otherwise the IPv4 lookup's own report stands.
    if (WSocketIsDottedAddr(Host) || t.empty()) throw;
    // Saved because the IPv6 lookup may overwrite the error code; it is put back before
    // rethrowing, so the caller sees the IPv4 failure's code.
    const int v4Error = WSAGetLastError();
    auto v6 = GetHostByName6(t);
    if (!v6 || v6->empty()) {
      WSASetLastError(v4Error);
      throw;
    }
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    // The port already in Addr is carried into the IPv6 form, and the whole sockaddr_in6 is then
    // written over Addr.
    a6.sin6_port = Addr.sin_port;
    a6.sin6_addr = v6->front();
    std::memcpy(&Addr, &a6, sizeof a6);
    return;
  }
  // On the IPv4 path only family and address are set; the port is left as it was.
  Addr.sin_family = AF_INET;
  Addr.sin_addr.s_addr = v4;
}

uint16_t WSocketResolvePort(const std::string& Port, const std::string& Proto) {
  if (Port.empty() || Port.size() >= 32)
    throw ESocketException("WSocketResolvePort: Invalid Port.");
  if (Proto.empty() || Proto.size() >= 32)
    throw ESocketException("WSocketResolvePort: Invalid Proto.");
  // Text starting with a digit is decimal: "8080" gives 8080, "21x" gives 21 and "70000" raises
  // ERangeError; a leading blank sends the text to the service lookup instead, which trims it.
  if (IsDigit(Port[0])) {
    int v = WSocketLeadingNumber(Port);
    if (v > 65535) throw ERangeError();
    return static_cast<uint16_t>(v);
  }
  auto port = GetServByName(Trim(Port), Trim(Proto));
  if (!port)
    throw ESocketException(Format("WSocketResolvePort: Cannot convert port '%s', Error #%d",
                                  Port.c_str(), WSAGetLastError()));
  // The service database holds the port in network order.
  return NetToHost16(*port);
}

int WSocketResolveProto(const std::string& Proto) {
  if (Proto.empty() || Proto.size() >= 32)
    throw ESocketException("WSocketResolveProto: Invalid Protocol.");
  std::string p = Trim(Proto);
  // Here the digit test comes after trimming, unlike the port's.
  if (!p.empty() && IsDigit(p[0])) return WSocketLeadingNumber(p);
  auto proto = GetProtoByName(p);
  if (!proto)
    throw ESocketException(Format("WSocketResolveProto: Cannot convert protocol '%s', Error #%d",
                                  p.c_str(), WSAGetLastError()));
  return *proto;
}

std::string WSocketErrorText(int Code) { return WsaErrorText(Code); }

}  // namespace qv
