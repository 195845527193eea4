#include "gateway/FirstCommand.h"

#include "base/Strings.h"
#include "platform/Types.h"

namespace qv {

namespace {

bool Printable(const std::string& S) {
  for (unsigned char c : S)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

// A name from the client, quoted for a reason only when it cannot garble a reply or a log.
std::string Quoted(const std::string& S) {
  return Printable(S) && S.size() <= 64 ? " '" + S + "'" : std::string();
}

TFirstCommand Refused(TWords Reason) {
  TFirstCommand c;
  c.Verdict = fcRefused;
  c.Reason = std::move(Reason);
  return c;
}

}  // namespace

bool IsIpv6Address(const std::string& S) {
  in6_addr a;
  return inet_pton(AF_INET6, S.c_str(), &a) == 1;
}

std::string ExtractField(const std::string& S, char Delim, int Index) {
  std::string result;
  int count = 0;
  for (size_t i = 0; count <= Index && i < S.size(); ++i) {
    if (S[i] == Delim)
      ++count;
    else if (count == Index)
      result += S[i];
  }
  return result;
}

size_t LongestFirstCommand(TGatewayType Type) { return Type == gtPop3 ? 255 : 512; }

bool IsDottedQuad(const std::string& Host) {
  // inet_pton reads IPv4 strictly: four decimal parts, no leading zeros, nothing else.
  in_addr a;
  return inet_pton(AF_INET, Host.c_str(), &a) == 1;
}

bool IsDnsName(const std::string& Host) {
  if (IsDottedQuad(Host)) return true;
  std::string name = Host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  if (label == 0) return false;
  // No top-level domain is a number. Anything that ends in one is an address in another
  // spelling (0177.0.0.1, 127.1, 2130706433, 0x7f000001), which resolvers read as octal or hex
  // where the rules would read it otherwise: it is refused rather than read at all.
  const std::string last = LowerCase(name.substr(name.size() - label));
  const bool hex = last.size() > 2 && last.compare(0, 2, "0x") == 0 &&
                   last.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
  return !hex && last.find_first_not_of("0123456789") != std::string::npos;
}

TFirstCommand ParseFirstCommand(const std::string& Line, const TFirstCommandRules& Rules) {
  const std::string word = LowerCase(Line.substr(0, 4));
  // EHLO is the HELO of every SMTP client today; it is taken the same way.
  if (word != Rules.UserIdent && !(Rules.Type == gtSmtp && word == "ehlo")) return TFirstCommand();

  const size_t longest = LongestFirstCommand(Rules.Type);
  if (Line.size() > longest)
    return Refused(TWords(TSay::CommandTooLong, {std::to_string(longest)}));
  std::string body = Line;
  if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0)
    body.resize(body.size() - 2);
  // A line end or NUL inside the command would reach the server as a command of its own, or
  // cut the host name where a resolver reads it.
  for (unsigned char c : body)
    if (c < 0x20 || c == 0x7f) return Refused(TWords(TSay::ControlCharacter, {}));

  const std::string rest = body.size() > 5 ? body.substr(5) : std::string();
  const std::string host =
      Rules.Delim != '\0' ? Trim(ExtractField(rest, Rules.Delim, 1)) : std::string();
  const bool pop3 = Rules.Type == gtPop3;
  const std::string delim(1, Rules.Delim ? Rules.Delim : '#');

  TFirstCommand c;
  c.Verdict = fcRelay;
  if (host.empty()) {
    if (Rules.DefServer.empty())
      return Refused(TWords(pop3 ? TSay::NoMailServerInUser : TSay::NoMailServerInHelo, {delim}));
    c.Host = Rules.DefServer;
    c.Port = Rules.DefPort;
    c.Upstream = Line;
    c.User = Trim(Rules.Delim != '\0' ? ExtractField(rest, Rules.Delim, 0) : rest);
    c.DefaultServer = true;
    return c;
  }
  c.User = Trim(ExtractField(rest, Rules.Delim, 0));
  if (c.User.empty())
    return Refused(TWords(pop3 ? TSay::NoUserName : TSay::NoClientName, {delim + host}));

  // A colon splits off the port only from the third character on ("a:1" names no port); an
  // IPv6 address is written in brackets, the port after them.
  bool portGiven = false;
  const bool bracketed = host.front() == '[';
  if (bracketed) {
    const size_t close = host.find(']');
    if (close == std::string::npos) return Refused(TWords(TSay::NoBracketEnd, {}));
    c.Host = host.substr(1, close - 1);
    const std::string after = host.substr(close + 1);
    if (!IsIpv6Address(c.Host)) return Refused(TWords(TSay::NotIpv6, {Quoted(c.Host)}));
    if (!after.empty() && after[0] != ':') return Refused(TWords(TSay::TextAfterIpv6, {}));
    portGiven = !after.empty();
    if (portGiven) c.Port = after.substr(1);
  } else if (const size_t colon = host.find(':'); colon != std::string::npos && colon >= 2) {
    c.Host = host.substr(0, colon);
    c.Port = host.substr(colon + 1);  // a second colon makes it no number
    portGiven = true;
  } else {
    c.Host = host;
  }
  if (!bracketed && IsIpv6Address(c.Host)) return Refused(TWords(TSay::Ipv6InBrackets, {c.Host}));
  if (!bracketed && !IsDnsName(c.Host)) {
    const bool numeric = c.Host.find_first_not_of("0123456789.") == std::string::npos;
    return Refused(TWords(numeric ? TSay::NotAHostNumeric : TSay::NotAHost, {Quoted(c.Host)}));
  }
  if (portGiven) {
    if (c.Port.empty()) return Refused(TWords(TSay::NoPort, {}));
    if (c.Port.find_first_not_of("0123456789") != std::string::npos)
      return Refused(TWords(TSay::PortNotNumber, {Quoted(c.Port)}));
    if (c.Port.size() > 5 || std::stoi(c.Port) < 1 || std::stoi(c.Port) > 65535)
      return Refused(TWords(TSay::PortOutOfRange, {Quoted(c.Port)}));
    c.Port = std::to_string(std::stoi(c.Port));
  } else {
    c.Port = Rules.DefPort;
  }
  c.Upstream = Trim(ExtractField(Line, Rules.Delim, 0)) + "\r\n";
  return c;
}

}  // namespace qv
