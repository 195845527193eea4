/*
 * Decides whether a client may reach a destination, from networks and destination patterns parsed
 * out of text. Every address, IPv4 or IPv6, is turned into 16 bytes of IPv6, with IPv4 mapped to
 * ::ffff:a.b.c.d, so one bitwise prefix comparison serves both families. ParseNetwork stores those
 * bytes with the prefix counted in IPv6 bits, and InNetwork, the pattern matchers and the
 * local-address checks all compare against that form. DestinationRefusal applies the deny patterns
 * first, then the allow patterns, then its own refusals for the gateway's listening ports and for
 * this machine's addresses reached from elsewhere.
 */
#include "gateway/AccessPolicy.h"

#include <algorithm>
#include <cstring>

#include "base/Strings.h"
#include "platform/Types.h"

namespace qv {

namespace {

// The address as 16 bytes of IPv6, an IPv4 one mapped (::ffff:a.b.c.d); false when no address.
bool AsSixteen(const std::string& Text, unsigned char Out[16], bool& Mapped) {
  in_addr v4;
  in6_addr v6;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (inet_pton(AF_INET, Text.c_str(), &v4) == 1) {
    std::memcpy(Out, kMapped, 12);
    std::memcpy(Out + 12, &v4.s_addr, 4);
    Mapped = true;
    return true;
  }
  if (inet_pton(AF_INET6, Text.c_str(), &v6) == 1) {
    std::memcpy(Out, v6.s6_addr, 16);
    Mapped = std::memcmp(Out, kMapped, 12) == 0;
    return true;
  }
  return false;
}

// Compares the first Bits bits: whole bytes with memcmp, then the leftover bits of the next byte
// under a mask. For Bits 10, one byte is compared, then byte 1 under 0xc0. For Bits 128, rest is
// 0, so byte 16 is never read.
bool PrefixEqual(const unsigned char* A, const unsigned char* B, int Bits) {
  const int whole = Bits / 8;
  if (std::memcmp(A, B, static_cast<size_t>(whole)) != 0) return false;
  const int rest = Bits % 8;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (A[whole] & mask) == (B[whole] & mask);
}

bool HostMatches(const std::string& Pattern, const std::string& Name) {
  std::string name = LowerCase(Name);
  if (!name.empty() && name.back() == '.') name.pop_back();
  // The "*." form matches only names strictly longer than its tail, so *.example.org matches
  // a.example.org but not example.org itself. Pattern is already lower case from ParseDestPattern.
  if (Pattern.rfind("*.", 0) == 0) {
    const std::string tail = Pattern.substr(1);  // ".example.org"
    return name.size() > tail.size() &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  }
  return name == Pattern;
}

// A host pattern looks only at the name the user wrote. A network pattern looks at the resolved
// address, or at the name when the address is unknown, which matches when the user wrote a literal
// address.
bool Matches(const TDestPattern& P, const std::string& Name, const std::string& Address, int Port) {
  if (P.Port != 0 && P.Port != Port) return false;
  if (!P.Host.empty()) return HostMatches(P.Host, Name);
  return InNetwork(P.Net, Address.empty() ? Name : Address);
}

// A name with a colon is bracketed, so an IPv6 destination reads [::1]:110.
std::string Where(const std::string& Name, int Port) {
  return (Name.find(':') != std::string::npos ? "[" + Name + "]" : Name) + ":" +
         std::to_string(Port);
}

}  // namespace

bool ParseNetwork(const std::string& Text, TNetwork& Out) {
  const size_t slash = Text.find('/');
  const std::string addr = Trim(Text.substr(0, slash));
  unsigned char bytes[16];
  bool mapped = false;
  if (!AsSixteen(addr, bytes, mapped)) return false;
  const bool v4 = addr.find(':') == std::string::npos;
  const int most = v4 ? 32 : 128;
  int prefix = most;
  if (slash != std::string::npos) {
    const std::string p = Trim(Text.substr(slash + 1));
    // At most three digits, so stoi cannot overflow. A slash with nothing after it is refused.
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos)
      return false;
    prefix = std::stoi(p);
    if (prefix > most) return false;
  }
  Out.Family = v4 ? AF_INET : AF_INET6;
  std::memcpy(Out.Bytes, bytes, 16);
  Out.Prefix = v4 ? prefix + 96 : prefix;  // kept as IPv6 bits, an IPv4 one after its mapping
  return true;
}

bool InNetwork(const TNetwork& Net, const std::string& Address) {
  unsigned char bytes[16];
  bool mapped = false;
  // Family 0 is a default TNetwork, such as the Net of a host pattern, and matches nothing.
  if (Net.Family == 0 || !AsSixteen(Address, bytes, mapped)) return false;
  return PrefixEqual(Net.Bytes, bytes, Net.Prefix);
}

// A mapped address becomes dotted IPv4 text. Otherwise the low 64 bits are zeroed and "/64"
// appended: 2001:db8:1:2::5 gives 2001:db8:1:2::/64.
std::string BrakeKey(const std::string& Address) {
  unsigned char bytes[16];
  bool mapped = false;
  if (!AsSixteen(Address, bytes, mapped)) return Address;
  char text[INET6_ADDRSTRLEN];
  if (mapped) return inet_ntop(AF_INET, bytes + 12, text, sizeof text) ? text : Address;
  std::memset(bytes + 8, 0, 8);
  return inet_ntop(AF_INET6, bytes, text, sizeof text) ? std::string(text) + "/64" : Address;
}

bool InAnyNetwork(const std::vector<TNetwork>& Nets, const std::string& Address) {
  return std::any_of(Nets.begin(), Nets.end(),
                     [&](const TNetwork& N) { return InNetwork(N, Address); });
}

namespace {

// Texts that fail to parse are skipped without a word.
std::vector<TNetwork> Networks(std::initializer_list<const char*> Texts) {
  std::vector<TNetwork> nets;
  for (const char* text : Texts) {
    TNetwork n;
    if (ParseNetwork(text, n)) nets.push_back(n);
  }
  return nets;
}

}  // namespace

bool IsLoopbackOrLinkLocal(const std::string& Address) {
  // Parsed once, on the first call.
  static const std::vector<TNetwork> kLocal =
      Networks({"127.0.0.0/8", "169.254.0.0/16", "0.0.0.0/8", "::1/128", "fe80::/10", "::/128"});
  return InAnyNetwork(kLocal, Address);
}

bool ParseDestPattern(const std::string& Text, TDestPattern& Out) {
  std::string t = Trim(Text);
  std::string port;
  if (!t.empty() && t.front() == '[') {  // [v6 or v6/len]:port
    const size_t close = t.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < t.size()) {
      if (t[close + 1] != ':') return false;
      port = t.substr(close + 2);
    }
    t = t.substr(1, close - 1);
  } else if (std::count(t.begin(), t.end(), ':') == 1) {
    port = t.substr(t.find(':') + 1);
    t = t.substr(0, t.find(':'));
  }
  Out = TDestPattern();
  if (!port.empty()) {
    // At most five digits keeps stoi in range. Port 0 is refused here, so 0 keeps meaning any
    // port.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    Out.Port = std::stoi(port);
    if (Out.Port < 1 || Out.Port > 65535) return false;
  }
  if (t.empty()) return false;
  if (ParseNetwork(t, Out.Net)) return true;
  const std::string host = LowerCase(t);
  // The character check runs on what follows "*.", so "*." alone is refused as empty.
  const std::string name = host.rfind("*.", 0) == 0 ? host.substr(2) : host;
  if (name.empty() ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-._") != std::string::npos)
    return false;
  Out.Host = host;
  return true;
}

bool AnyDestMatches(const std::vector<TDestPattern>& Patterns, const std::string& Name,
                    const std::string& Address, int Port) {
  return std::any_of(Patterns.begin(), Patterns.end(),
                     [&](const TDestPattern& P) { return Matches(P, Name, Address, Port); });
}

TWords DestinationRefusal(const TDestPolicy& Policy, const std::string& ClientAddress,
                          const std::string& Name, const std::string& Address, int Port) {
  if (AnyDestMatches(Policy.Deny, Name, Address, Port))
    return TWords(TSay::DestNotAllowed, {Where(Name, Port)});
  if (AnyDestMatches(Policy.Allow, Name, Address, Port)) return TWords();
  const std::string& addr = Address.empty() ? Name : Address;
  // Each own address is parsed as a network on every call, so an own IPv4 address also matches its
  // mapped IPv6 spelling.
  auto isOwn = [&](const std::string& A) {
    return std::any_of(Policy.OwnAddresses.begin(), Policy.OwnAddresses.end(),
                       [&](const std::string& Own) {
                         TNetwork n;
                         return ParseNetwork(Own, n) &&
                                InNetwork(n, A);  // the same address in either family's text
                       });
  };
  const bool ownAddress = IsLoopbackOrLinkLocal(addr) || isOwn(addr);
  // A login that names the gateway itself would relay to itself for ever.
  if (ownAddress && std::find(Policy.ListeningPorts.begin(), Policy.ListeningPorts.end(), Port) !=
                        Policy.ListeningPorts.end())
    return TWords(TSay::DestIsGateway, {Where(Name, Port)});
  // What listens only on this machine stays for this machine's own programs.
  static const std::vector<TNetwork> kLoopback = Networks({"127.0.0.0/8", "::1"});
  // Only loopback or one of the gateway's own addresses counts as this machine; a link-local
  // client does not.
  const bool clientHere = InAnyNetwork(kLoopback, ClientAddress) || isOwn(ClientAddress);
  // An address of this machine may be reached only by a client on this machine.
  if (ownAddress && !clientHere) return TWords(TSay::DestIsThisMachine, {Where(Name, Port)});
  return TWords();
}

}  // namespace qv
