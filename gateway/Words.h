// Public header. The gateway's own words to a person (why a session failed, a notice, a hint),
// kept as what they say and what goes in them, so that each exists once and reads in the
// language of whoever reads it: English in the console program's log and in the mail client's
// error lines, Chinese in the window's log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

enum class TSay : uint8_t {
  Verbatim,  // words from outside (a name, a server's line, the system's message), as they came
  // the client and the gateway's brakes
  NoLoginWithin,
  IdleFor,
  ClientNotAllowed,
  TooManySessions,
  SlowedDown,
  GatewayBrake,
  ClientTls,
  TooManyEarlyLines,
  GatewayFailing,
  // the first command
  CommandTooLong,
  ControlCharacter,
  NoMailServerInUser,
  NoMailServerInHelo,
  NoUserName,
  NoClientName,
  NoBracketEnd,
  NotIpv6,
  TextAfterIpv6,
  Ipv6InBrackets,
  NotAHost,
  NotAHostNumeric,
  NoPort,
  PortNotNumber,
  PortOutOfRange,
  // the way to the mail server
  NoMailServer,
  NotAHostName,
  UnknownPort,
  NameServerSilent,
  HostNotFound,
  ConnectionRefused,
  NetworkUnreachable,
  HostUnreachable,
  ConnectTimedOut,
  CannotConnect,
  CannotConnectAgain,
  DestNotAllowed,
  DestIsGateway,
  DestIsThisMachine,
  NoConnectionWithin,
  NoGreetingWithin,
  NoAnswerWithin,
  ClosedBeforeLogin,
  // TLS with the mail server
  TlsWith,
  TlsServerClosed,
  NoGreetingNoTls,
  CertChanged,
  TrustedPinnedIn,
  TrustedForNow,
  ImplicitTlsNotedIn,
  ImplicitTlsForNow,
  CannotNoteTls,
  OffersNoTls,
  NoClearLogin,
  TlsTakenAway,
  // the login
  LoginRefusedByServer,
  ProviderRefused,
  TokenRefused,
  ForeignAccountUse,
  NotAuthorised,
  TokenFileDamaged,
  WrongAccountPassword,
  // the window's hints
  PortNeedsRights,
  ListenerRunning,
};

struct TWords {
  TSay Say = TSay::Verbatim;
  std::string Text;           // Verbatim's words
  std::vector<TWords> Parts;  // what goes in at {0}, {1}, ...

  TWords() = default;
  TWords(std::string Verbatim) : Text(std::move(Verbatim)) {}  // NOLINT: words from outside
  TWords(const char* Verbatim) : Text(Verbatim) {}             // NOLINT
  TWords(TSay What, std::vector<TWords> With) : Say(What), Parts(std::move(With)) {}

  bool Empty() const { return Say == TSay::Verbatim && Text.empty(); }
  void Clear() { *this = TWords(); }
};

std::string English(const TWords& W);
std::string Chinese(const TWords& W);

}  // namespace qv
