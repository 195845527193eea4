// The relay session, the mail server's side before the relay: lookup, connection, greeting,
// the TLS negotiation (STLS, STARTTLS, implicit TLS, a silent server tried with TLS, first-use
// trust of servers on the local network), and every way of not getting there.
#include <algorithm>
#include <cstdio>

#include "base/Strings.h"
#include "gateway/MailGW.h"
#include "gateway/MailGWSession.h"
#include "net/WSocketResolve.h"
#include "platform/NameService.h"
#include "platform/WsaErrors.h"

namespace qv {

namespace {

// A greeting that never ends its line is taken whole once it is this long, rather than held
// (and the client kept waiting) forever.
constexpr size_t kLongestGreeting = 65536;

bool Temporary(TSessionEnd End) {
  return End == seNotFound || End == seRefused || End == seUnreachable || End == seTimeout ||
         End == seServerGone || End == seTlsGone;
}

std::string SecondsText(unsigned Ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", Ms / 1000.0);
  return text;
}

std::string OneLine(std::string Text) {
  for (size_t p; (p = Text.find("\r\n")) != std::string::npos;) Text.replace(p, 2, ": ");
  return Text;
}

}  // namespace

std::string TMailGateway::MailSrvText(TMailGWClient* Client) const {
  return HostPortText(Client->FMailHost, Client->FMailPort);
}

TWSocket* TMailGateway::NewOutbound(TMailGWClient* Client) {
  auto* server = new TWSocket(Client);
  Client->MailSrvSocket = server;
  Client->FAttempt->HeardServer = false;
  Client->FAttempt->Greeting.clear();
  // Closes are graceful, and commands are not held back by Nagle's delay.
  server->LingerOnOff = wsLingerOff;
  server->ComponentOptions = server->ComponentOptions + wsoTcpNoDelay;
  server->OnDataAvailable = [this](TObject* S, uint16_t E) { MailSrvDataAvailable(S, E); };
  server->OnBgException = [this](TObject* S, Exception& E, bool& CanClose) {
    SocketBgException(S, E, CanClose);
  };
  server->OnSessionConnected = [this](TObject* S, uint16_t E) { MailSrvSessionConnected(S, E); };
  server->OnSessionClosed = [this](TObject* S, uint16_t E) { MailSrvSessionClosed(S, E); };
  server->OnDataSent = [this](TObject* S, uint16_t E) { MailSrvDataSent(S, E); };
  if (!SocksServer.empty()) {
    server->SetSocksServer(SocksServer);
    server->SetSocksPort(SocksPort);
    server->SetSocksLevel(SocksLevel);
    if (!SocksUser.empty()) {
      server->SocksUsercode = SocksUser;
      server->SocksPassword = SocksPassword;
      server->SocksAuthentication = socksAuthenticateUsercode;
    }
  }
  return server;
}

void TMailGateway::ConnectMailServer(TMailGWClient* Client, const std::string& Addr,
                                     const std::string& Port) {
  Client->FAttempt = std::make_unique<TMailGWClient::TUpstreamAttempt>();
  TWSocket* server = NewOutbound(Client);
  Client->FMailHost = Addr;
  Client->FMailPort = Port;
  // A server that never answers (a black hole, a TLS port taken for a plain one) must not keep
  // the client waiting for ever.
  if (MailSrvTimeout > 0) SetTimer(Client->Handle(), kMailSrvTimer, MailSrvTimeout * 1000);
  server->SetAddr(Addr);
  if (server->Addr().empty()) {
    RefuseMailServer(Client, server, seRejected, TWords(TSay::NoMailServer, {}));
    return;
  }
  // A rule about the name refuses it before anything is asked about it.
  try {
    const TWords refusal = DestinationRefusal(FDestPolicy, Client->PeerAddr(), Client->FMailHost,
                                              "", WSocketResolvePort(Port, "tcp"));
    if (!refusal.Empty()) {
      RefuseMailServer(Client, server, seDenied, refusal);
      return;
    }
  } catch (ESocketException&) {
    // An unknown port is told once the address is known, as before.
  }
  // The host is read once, here, one way: an address in its one strict spelling is connected
  // to as it stands; anything else must be a name, which the resolver turns into the address
  // that is judged and then connected to. No other spelling of an address (0177.0.0.1, 127.1)
  // reaches a reader that could take it for something the rules did not see.
  const std::string host = server->Addr();
  const bool literal = IsDottedQuad(host) || IsIpv6Address(host);
  if (!literal && !IsDnsName(host)) {
    RefuseMailServer(Client, server, seRejected, TWords(TSay::NotAHostName, {host}));
    return;
  }
  // Through a proxy the proxy looks the name up; only the name can be judged here.
  if (!literal && SocksServer.empty()) {
    // A name is looked up in the background: a slow name server must not stall every session.
    if (!Client->Move(peLookup)) return;
    server->OnDnsLookupDone = [this](TObject* S, uint16_t E) { MailSrvLookupDone(S, E); };
    try {
      server->DnsLookup(server->Addr());
    } catch (ESocketException& E) {
      RefuseMailServer(Client, server, seNotFound, OneLine(E.Message()));
    }
    return;
  }
  if (!Client->Move(peConnect)) return;
  ConnectAllowed(Client, server, SocksServer.empty() ? server->Addr() : std::string());
}

void TMailGateway::ConnectAllowed(TMailGWClient* Client, TWSocket* Server,
                                  const std::string& Address) {
  int port;
  try {
    port = WSocketResolvePort(Client->FMailPort, "tcp");
  } catch (ESocketException&) {
    RefuseMailServer(Client, Server, seRejected, TWords(TSay::UnknownPort, {Client->FMailPort}));
    return;
  }
  // Checked on the address the name led to, so that no name can smuggle a forbidden one in.
  const TWords refusal =
      DestinationRefusal(FDestPolicy, Client->PeerAddr(), Client->FMailHost, Address, port);
  if (!refusal.Empty()) {
    RefuseMailServer(Client, Server, seDenied, refusal);
    return;
  }
  try {
    Server->SetPort(Client->FMailPort);
    Server->Connect();
  } catch (ESocketException&) {
    RefuseMailServer(Client, Server, seRejected, TWords(TSay::UnknownPort, {Client->FMailPort}));
  }
}

void TMailGateway::MailSrvLookupDone(TObject* Sender, uint16_t Error) {
  auto* server = static_cast<TWSocket*>(Sender);
  auto* client = static_cast<TMailGWClient*>(server->Owner());
  if (client->MailSrvSocket != server) return;
  if (Error != 0 || server->DnsResult().empty()) {
    RefuseMailServer(client, server, seNotFound,
                     TWords(Error == WSATRY_AGAIN ? TSay::NameServerSilent : TSay::HostNotFound,
                            {client->FMailHost}));
    return;
  }
  server->SetAddr(server->DnsResult());
  if (!client->Move(peConnect)) return;
  ConnectAllowed(client, server, server->Addr());
}

void TMailGateway::MailSrvSessionConnected(TObject* Sender, uint16_t Error) {
  auto* server = static_cast<TWSocket*>(Sender);
  auto* client = static_cast<TMailGWClient*>(server->Owner());
  if (client->MailSrvSocket != server || !client->FAttempt) return;
  const std::string where = MailSrvText(client);
  if (Error != 0) {
    switch (Error) {
      case WSAECONNREFUSED:
        RefuseMailServer(client, server, seRefused, TWords(TSay::ConnectionRefused, {where}));
        break;
      case WSAENETUNREACH:
      case WSAENETDOWN:
        RefuseMailServer(client, server, seUnreachable, TWords(TSay::NetworkUnreachable, {where}));
        break;
      case WSAEHOSTUNREACH:
      case WSAEHOSTDOWN:
        RefuseMailServer(client, server, seUnreachable, TWords(TSay::HostUnreachable, {where}));
        break;
      case WSAETIMEDOUT:
        RefuseMailServer(client, server, seTimeout, TWords(TSay::ConnectTimedOut, {where}));
        break;
      default:
        RefuseMailServer(client, server, seUnreachable,
                         TWords(TSay::CannotConnect, {where, OneLine(WSocketErrorText(Error))}));
    }
    return;
  }
  // From here on the port is a number, whatever name the login or the settings gave it.
  client->FMailPort = server->PeerPort();
  client->FReport.Server = MailSrvText(client);
  const bool implicitPort = std::find(ImplicitTlsPorts.begin(), ImplicitTlsPorts.end(),
                                      client->FMailPort) != ImplicitTlsPorts.end();
  if (TlsFor(client) != mtOff && (implicitPort || client->FAttempt->ProbingTls ||
                                  FKnownServers->ImplicitTls(ServerKeys(client, server)))) {
    if (!client->Move(peTlsFirst)) return;
    client->FAttempt->ImplicitTls = true;
    StartMailSrvTls(client, server);
    return;
  }
  if (!client->Move(peConnected)) return;
  if (TlsFor(client) != mtOff && SilentServerMs > 0)
    SetTimer(client->Handle(), kSilentTimer, SilentServerMs);
}

void TMailGateway::MailSrvSilent(TMailGWClient* Client) {
  TWSocket* old = Client->MailSrvSocket;
  if (!old || Client->FPhase != spGreeting || Client->FAttempt->HeardServer ||
      !Client->Move(peSilent))
    return;
  // A server that waits for the client to speak first may be one that speaks TLS from its
  // first byte: the same address and port again, this time with a TLS hello.
  const std::string addr = SocksServer.empty() ? old->PeerAddr() : Client->FMailHost;
  old->OnSessionClosed = nullptr;
  old->OnDataAvailable = nullptr;
  old->Release();
  TWSocket* server = NewOutbound(Client);
  Client->FAttempt->ProbingTls = true;
  try {
    server->SetAddr(addr);
    server->SetPort(Client->FMailPort);
    server->Connect();
  } catch (ESocketException&) {
    RefuseMailServer(Client, server, seUnreachable,
                     TWords(TSay::CannotConnectAgain, {MailSrvText(Client)}));
  }
}

bool TMailGateway::StartMailSrvTls(TMailGWClient* Client, TWSocket* Server) {
  // Through a proxy the connected address is the proxy's: only the name tells where the server is.
  const bool firstUse =
      TlsFor(Client) == mtAuto && PinLocalServers &&
      IsLocalServer(Client->FMailHost, SocksServer.empty() ? Server->PeerAddr() : std::string());
  std::shared_ptr<TSslContext>& context = firstUse ? FMailSrvTofuContext : FMailSrvTlsContext;
  try {
    if (!context) context = TSslContext::Client(MailSrvCaFile, !firstUse);
  } catch (const ESocketException& E) {
    RefuseMailServer(Client, Server, seTlsFailed, E.Message());
    return false;
  }
  Server->OnSslHandshakeDone = [this](TObject* S, uint16_t E) { MailSrvTlsDone(S, E); };
  Server->StartTls(context, Client->FMailHost);
  return true;
}

std::vector<std::string> TMailGateway::ServerKeys(const TMailGWClient* Client,
                                                  TWSocket* Server) const {
  std::vector<std::string> keys;
  // Through a proxy the connected address is the proxy's: the name is all there is.
  if (SocksServer.empty() && Server && !Server->PeerAddr().empty())
    keys.push_back(HostPortText(Server->PeerAddr(), Client->FMailPort));
  std::string name = LowerCase(Client->FMailHost);
  if (!name.empty() && name.back() == '.') name.pop_back();
  const std::string byName = HostPortText(name, Client->FMailPort);
  if (keys.empty() || keys.front() != byName) keys.push_back(byName);
  return keys;
}

bool TMailGateway::TrustOnFirstUse(TMailGWClient* Client, TWSocket* Server,
                                   const std::string& Check) {
  const std::string where = MailSrvText(Client);
  const std::string seen = Server->PeerFingerprint();
  // Every spelling of a pinned server is held to its pin: the address it was reached at and the
  // name it was reached by each carry it.
  const std::vector<std::string> keys = ServerKeys(Client, Server);
  bool known = false;
  for (const std::string& key : keys) {
    const std::string pinned = FKnownServers->Pin(key);
    if (pinned.empty()) continue;
    if (pinned != seen) {
      RefuseMailServer(Client, Server, seCertChanged,
                       TWords(TSay::CertChanged,
                              {where + (key == where ? "" : " (" + key + ")"), pinned, seen,
                               std::to_string(FKnownServers->LineOf(key)), FKnownServers->Path()}));
      return false;
    }
    known = true;
  }
  TWords note;
  try {
    FKnownServers->SetPin(keys, seen);  // a known certificate under a new spelling: noted quietly
    note = TWords(TSay::TrustedPinnedIn, {where, Check, seen, FKnownServers->Path()});
  } catch (const Exception& E) {
    note = TWords(TSay::TrustedForNow, {where, Check, seen, E.Message()});
  }
  if (!known && OnNotice) OnNotice(this, Client, note);
  return true;
}

TWords TMailGateway::ClearLoginRefusal(TMailGWClient* Client, TWSocket* Server, TSessionEnd& End) {
  if (TlsFor(Client) == mtOff) return TWords();  // plain text for everybody, as asked
  const std::string where = MailSrvText(Client);
  const std::vector<std::string> keys = ServerKeys(Client, Server);
  if (const std::string key = FKnownServers->SpokeTls(keys); !key.empty()) {
    End = seTlsGone;
    return TWords(TSay::TlsTakenAway,
                  {where, std::to_string(FKnownServers->LineOf(key)), FKnownServers->Path()});
  }
  if (ClearLoginPermitted(Client, Server)) return TWords();
  if (FGatewayType == gtSmtp) {
    // Mail may go (to an MX on port 25, say); a password may not.
    Client->Smtp().RefuseAuth(
        "AUTH is not sent in clear to " + where +
        ", which offers no TLS and is not on this machine's own networks (--allow-plain-dest, "
        "[tls] allowplain, names servers that may have it)");
    return TWords();
  }
  End = seNoTls;
  return TWords(TSay::NoClearLogin, {where});
}

bool TMailGateway::ClearLoginPermitted(const TMailGWClient* Client, TWSocket* Server) const {
  // The address connected to, or through a proxy the name when it is an address.
  const std::string& host = Client->FMailHost;
  const std::string address = SocksServer.empty()                         ? Server->PeerAddr()
                              : IsDottedQuad(host) || IsIpv6Address(host) ? host
                                                                          : std::string();
  int port = 0;
  try {
    port = WSocketResolvePort(Client->FMailPort, "tcp");
  } catch (const Exception&) {
  }
  return (!address.empty() && InAnyNetwork(FLocalNets, address)) ||
         AnyDestMatches(FPlainAllowed, host, address, port);
}

void TMailGateway::MailSrvTlsDone(TObject* Sender, uint16_t Error) {
  auto* server = static_cast<TWSocket*>(Sender);
  auto* client = static_cast<TMailGWClient*>(server->Owner());
  if (client->MailSrvSocket != server || !client->FAttempt) return;
  const std::string where = MailSrvText(client);
  if (Error != 0) {
    const std::string why = server->SslErrorText();
    if (client->FAttempt->ProbingTls) {
      RefuseMailServer(client, server, seTimeout,
                       TWords(TSay::NoGreetingNoTls, {where, SecondsText(SilentServerMs), why}));
      return;
    }
    // Nothing of the login has gone out: it waits for the relay, which never begins. A
    // handshake cut short is the network's doing and may pass; a failed check is not.
    const bool cut = why.find("eof") != std::string::npos || why.find("reset") != std::string::npos;
    RefuseMailServer(client, server, cut ? seServerGone : seTlsFailed,
                     TWords(TSay::TlsWith, {client->FMailHost, why}));
    return;
  }
  const std::string check = server->PeerCertificateCheck();
  if (!check.empty() && !TrustOnFirstUse(client, server, check)) return;
  client->FReport.ServerTls = true;
  const std::vector<std::string> keys = ServerKeys(client, server);
  if (client->FAttempt->ProbingTls) {
    TWords note;
    try {
      FKnownServers->SetImplicitTls(keys);
      note = TWords(TSay::ImplicitTlsNotedIn, {where, FKnownServers->Path()});
    } catch (const Exception& E) {
      note = TWords(TSay::ImplicitTlsForNow, {where, E.Message()});
    }
    if (OnNotice) OnNotice(this, client, note);
  }
  // A server that has spoken TLS never gets a login without it again: one that seems to have
  // stopped is more likely a man in the middle who took it away.
  if (TlsFor(client) != mtOff) {
    try {
      FKnownServers->SetTls(keys);
    } catch (const Exception& E) {
      if (OnNotice) OnNotice(this, client, TWords(TSay::CannotNoteTls, {where, E.Message()}));
    }
  }
  // TLS from the first byte: the greeting comes now, encrypted. After an upgrade the login goes.
  if (client->FAttempt->ImplicitTls)
    (void)client->Move(peSecured);  // refused only by a fault, which is told
  else
    LoginReady(client, server, std::string());
}

void TMailGateway::LoginReady(TMailGWClient* Client, TWSocket* Server, const std::string& After) {
  if (Client->FOAuthAccount < 0) {
    BeginRelay(Client, Server, After);
    return;
  }
  KillTimer(Client->Handle(), kSilentTimer);
  if (!Client->Move(peAwaitPass)) return;
  // IMAP's login brought the local password along: it opens the account's token now.
  if (FGatewayType == gtImap) {
    LoginDone(Client);
    const std::string password = std::exchange(Client->Login().ImapPassword, std::string());
    Client->FOAuthRetried = false;
    if (!Client->Move(peFetchToken)) return;
    FetchAccessToken(Client, &password);
    return;
  }
  // The gateway answers USER itself; the client's PASS opens the account's token.
  Client->FPop3.PassDue();
  Reply(Client, "+OK send the password");
  if (auto& early = Client->Login().EarlyLines; !early.empty()) {
    const std::string pass = early.front();
    early.erase(early.begin());
    OAuthPass(Client, pass);
  }
}

void TMailGateway::MailSrvTimedOut(TMailGWClient* Client) {
  TWSocket* server = Client->MailSrvSocket;
  if (!server || !Negotiating(Client->FPhase)) return;
  const std::string where = MailSrvText(Client);
  const TSay why = server->State() != wsConnected ? TSay::NoConnectionWithin
                   : Client->FPhase == spGreeting && server->SslState() == ssOff
                       ? TSay::NoGreetingWithin
                       : TSay::NoAnswerWithin;
  RefuseMailServer(Client, server, seTimeout, TWords(why, {where, std::to_string(MailSrvTimeout)}));
}

void TMailGateway::RefuseMailServer(TMailGWClient* Client, TWSocket* Outbound, TSessionEnd End,
                                    const TWords& Why) {
  Outbound->OnSessionClosed = nullptr;
  Outbound->Release();  // the client is back at its login and may try again
  if (Client->MailSrvSocket != Outbound) return;
  KillTimer(Client->Handle(), kMailSrvTimer);
  KillTimer(Client->Handle(), kSilentTimer);
  // Refused before it got anywhere (the rules, no host), the attempt never left the login.
  if (Negotiating(Client->FPhase)) (void)Client->Move(peFailed);
  // An OAuth account's PASS ended the login's time limit; at the login again, it runs anew.
  if (FGatewayType == gtPop3 && Client->FPop3.State() != psLogin) {
    Client->FPop3.AttemptFailed();
    if (LoginTimeout > 0) SetTimer(Client->Handle(), kLoginTimer, LoginTimeout * 1000);
  }
  Client->FReport.End = End;
  Client->FReport.Reason = Why;
  Client->MailSrvSocket = nullptr;
  const auto started =
      Client->FAttempt ? Client->FAttempt->Started : std::chrono::steady_clock::now();
  Client->FAttempt.reset();
  unsigned delay = 0;
  if (Temporary(End) || End == seDenied || End == seLoginRefused) {
    // A failure is answered no sooner than kSlowestFailureMs after the attempt began, and
    // counts towards slowing down the address that keeps failing.
    CountFailure(Client);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
    if (took < kSlowestFailureMs) delay = kSlowestFailureMs - static_cast<unsigned>(took);
  }
  AnswerAfter(Client, ErrorLine(Why, Temporary(End), Client), delay);
}

void TMailGateway::MailSrvSessionClosed(TObject* Sender, uint16_t) {
  auto* server = static_cast<TWSocket*>(Sender);
  auto* client = static_cast<TMailGWClient*>(server->Owner());
  if (client->MailSrvSocket != server) return;
  if (Negotiating(client->FPhase)) {
    RefuseMailServer(client, server, seServerGone,
                     client->FPhase == spTlsHandshake
                         ? TWords(TSay::TlsServerClosed, {client->FMailHost})
                         : TWords(TSay::ClosedBeforeLogin, {MailSrvText(client)}));
    return;
  }
  // Everything the server sent has been relayed (a close report delivers pending data first);
  // the client closes once it has left the queue.
  if (client->FPhase == spRelaying && client->FReport.End != seLoginRefused)
    client->FReport.End = seServerClosed;
  EndWhenSent(client);
}

void TMailGateway::BeginRelay(TMailGWClient* Client, TWSocket* Server, const std::string& After) {
  KillTimer(Client->Handle(), kMailSrvTimer);
  KillTimer(Client->Handle(), kSilentTimer);
  if (!Client->Move(peRelay)) return;
  Client->FAttempt.reset();  // the connection is the relay's now
  // An SMTP login is the relayed EHLO (AUTH may or may not follow); POP3's ends with the
  // credentials after USER, which may be among the lines already here.
  // IMAP's is the login command the gateway sends now.
  if (FGatewayType == gtSmtp) {
    Client->Smtp().RelayBegan();
    LoginDone(Client);
  } else if (FGatewayType == gtImap) {
    LoginDone(Client);
    Client->Login().ImapPassword.clear();
    // The verdict on the login comes now, unless the gateway's own (an account's) had it.
    if (!Client->PendingCommand.empty()) Client->Login().Imap.LoginSent(Client->Login().ImapTag);
  }
  Client->LineLimit = kRelayLineLimit;
  if (Client->Paused() && Client->State() == wsConnected) Client->Resume();
  Client->FLastActivity = std::chrono::steady_clock::now();
  if (IdleTimeout > 0) SetTimer(Client->Handle(), kIdleTimer, IdleTimeout * 1000);
  // An earlier attempt's failure is not how this session ends.
  Client->FReport.End = seClientClosed;
  Client->FReport.Reason.Clear();
  if (FGatewayType == gtSmtp && LowerCase(Client->PendingCommand).rfind("ehlo", 0) == 0)
    Client->Smtp().EhloSent();
  std::string commands = Client->PendingCommand;
  for (const std::string& line : Client->Login().EarlyLines) commands += line;
  if (FGatewayType == gtPop3 && !Client->FPop3.CredentialsGiven() &&
      Client->FPop3.UserSent(commands))
    LoginDone(Client);
  Client->FLogin->EarlyLines.clear();
  // What the login collected is done with: a POP3 relay reads none of it again, nor an IMAP one
  // that has its verdict already (else once it has come).
  if (FGatewayType == gtPop3 || (FGatewayType == gtImap && Client->PendingCommand.empty()))
    Client->FLogin.reset();
  Client->FReport.BytesUp += commands.size();
  Server->SendText(commands);
  if (!After.empty()) Forward(Client, Server, Client, After);
}

void TMailGateway::Pop3LoginReply(TMailGWClient* Client, const std::string& Data) {
  TSessionReport& report = Client->FReport;
  std::string verdict;
  switch (Client->FPop3.ServerReply(Data, &verdict)) {
    case pvRefused:
      // Told as the server's refusal, whatever ends the session later (the client may try again).
      report.End = seLoginRefused;
      report.Reason = TWords(TSay::LoginRefusedByServer, {verdict.substr(0, 160)});
      break;
    case pvAccepted:
      if (report.End == seLoginRefused) {
        report.End = seClientClosed;
        report.Reason.Clear();
      }
      break;
    case pvNone:
      break;
  }
}

void TMailGateway::ImapLoginReply(TMailGWClient* Client, const std::string& Data) {
  std::string verdict;
  const TImapVerdict said = Client->FLogin->Imap.ServerReply(Data, &verdict);
  if (said == ivNone) return;
  if (said == ivRefused) {
    Client->FReport.End = seLoginRefused;
    Client->FReport.Reason = TWords(TSay::LoginRefusedByServer, {verdict.substr(0, 160)});
  }
  // The login is over either way: what it collected is done with, and the relay reads no more.
  Client->FLogin.reset();
}

void TMailGateway::Negotiate(TMailGWClient* Client, TWSocket* Server, const std::string& Reply,
                             const std::string& After) {
  const bool greeting = Client->FPhase == spGreeting;
  if (greeting) KillTimer(Client->Handle(), kSilentTimer);
  if (Client->FPhase == spOAuthAuth) {
    OAuthAuthReply(Client, Server, Reply);
    return;
  }
  const TUpstreamStep step =
      NextUpstreamStep(Client->FPhase, Reply, FGatewayType, TlsFor(Client),
                       Server->SslState() == ssOn, Client->PendingCommand, Client->FMailHost);
  switch (step.Action) {
    case TUpstreamStep::Send:
      if (!Client->Move(step.Event)) return;
      Server->SendText(step.Command);
      return;
    case TUpstreamStep::StartTls:
      if (!Client->Move(step.Event)) return;
      StartMailSrvTls(Client, Server);
      return;
    case TUpstreamStep::Refuse:
      RefuseMailServer(Client, Server, seNoTls, step.Reason);
      return;
    case TUpstreamStep::Relay:
      if (Server->SslState() != ssOn) {
        TSessionEnd end = seNoTls;
        if (const TWords why = ClearLoginRefusal(Client, Server, end); !why.Empty()) {
          RefuseMailServer(Client, Server, end, why);
          return;
        }
      }
      // Bytes after the greeting are the server's first words to the client; after a reply to
      // the gateway's own negotiation nothing is due.
      LoginReady(Client, Server, greeting ? After : std::string());
      return;
  }
}

void TMailGateway::MailSrvDataAvailable(TObject* Sender, uint16_t) {
  auto* server = static_cast<TWSocket*>(Sender);
  auto* client = static_cast<TMailGWClient*>(server->Owner());
  // The client is behind: leave the bytes with the kernel (and the server's flow control).
  if (server->Paused()) return;
  // Moved in the kernel once the server sends in bulk, and not paced: pausing saved a spliced
  // relay neither CPU nor time.
  if (client->FBulkDown && Splices(client)) {
    // What was copied before leaves first; the rest waits in the kernel for the pipe.
    if (client->SendQueueSize() > 0) {
      server->Pause();  // resumed when the client's queue has drained (ClientDataSent)
      return;
    }
    if (Pump(client, client->FDownPipe, server, client, client->FReport.BytesDown)) return;
  }
  // Blocks of a bounded size, so that a session's memory stays bounded too.
  char buf[kServerBlock];
  const int n = server->Receive(buf, sizeof buf);
  if (n <= 0) return;
  if (client->FAttempt) client->FAttempt->HeardServer = true;
  // A large read is a bulk transfer (no reply is that long): a plain relay splices the rest of
  // it (a login and its replies cost fewer calls copied than through a pipe).
  if (n >= kBulkRead) client->FBulkDown = true;
  if (client->ClientState() == csRelaying && !OnServerSend && RelaysUnread(client)) {
    // The bulk of every session: from the block to the client without a copy on the way.
    Forward(client, server, client, buf, static_cast<size_t>(n));
    PaceRelay(client, server, n);
    return;
  }
  std::string data(buf, static_cast<size_t>(n));
  // Before the relay the gateway reads the bytes as they came, whatever the event made of them.
  const std::string received = client->ClientState() == csRelaying ? std::string() : data;
  if (OnServerSend) OnServerSend(this, server, data, client->ClientState());
  if (client->ClientState() == csRelaying) {
    if (FGatewayType == gtSmtp) {
      RelaySmtpReply(client, server, data, n);
    } else {
      if (FGatewayType == gtPop3 && client->FPop3.State() != psLoggedIn)
        Pop3LoginReply(client, data);
      if (FGatewayType == gtImap && client->FLogin) ImapLoginReply(client, data);
      Forward(client, server, client, data);
      PaceRelay(client, server, n);
    }
    return;
  }
  // Only the handshake speaks while TLS is negotiated; nothing is due outside the negotiation.
  if (client->MailSrvSocket != server || !Negotiating(client->FPhase) ||
      client->FPhase == spTlsHandshake || client->FPhase == spOAuthPass ||
      client->FPhase == spOAuthToken)
    return;
  // The greeting (and any reply to the gateway's own TLS negotiation) is dropped up to its
  // end, however many blocks it comes in; only then is the pending command sent, so that every
  // later reply answers the command it belongs to.
  std::string& greeting = client->FAttempt->Greeting;
  greeting += received;
  size_t end = client->FPhase == spGreeting ? GreetingLength(greeting, FGatewayType)
                                            : ReplyLength(greeting, client->FPhase, FGatewayType);
  if (end == 0) {
    if (greeting.size() < kLongestGreeting) return;
    end = greeting.size();
  }
  const std::string reply = greeting.substr(0, end);
  const std::string after = greeting.substr(end);
  greeting.clear();
  Negotiate(client, server, reply, after);
}

}  // namespace qv
