// The relay session, the client's side: the new client, its lines, its first command, the
// replies the gateway gives itself, TLS with the client, and the session's end.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/Strings.h"
#include "gateway/MailGW.h"
#include "gateway/MailGWSession.h"
#include "gateway/OAuthCrypto.h"
#include "platform/NameService.h"

namespace qv {

namespace {
const char* const kLineEnd = "\r\n";
}

TMailGWClient::TMailGWClient(TComponent* AOwner) : TWSocketClient(AOwner) {
  // Closes are graceful (what the kernel still holds reaches the client) and replies are not
  // held back by Nagle's delay; both reach the accepted handle in Dup.
  LingerOnOff = wsLingerOff;
  ComponentOptions = ComponentOptions + wsoTcpNoDelay;
}

TMailGWClient::~TMailGWClient() {
  delete MailSrvSocket;  // the rest of what the client owns goes with the inherited part
  MailSrvSocket = nullptr;
}

bool TMailGWClient::Move(TPhaseEvent Event) {
  TSessionPhase next;
  if (NextPhase(FPhase, Event, next)) {
    FPhase = next;
    return true;
  }
  const std::string what = std::string("a session in phase ") + PhaseName(FPhase) +
                           " was moved by event " + std::to_string(Event) +
                           ", which the phase table does not have; it stays";
#ifndef NDEBUG
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
#else
  if (FGateway && FGateway->OnNotice) FGateway->OnNotice(FGateway, this, what);
  return false;
#endif
}

void TMailGWClient::WndProc(TMessage& MsgRec) {
  // Every timer of a session is one-shot: killed, then its step of the session runs.
  using TStep = void (TMailGateway::*)(TMailGWClient*);
  static const std::pair<uint64_t, TStep> kTimers[] = {
      {kPaceTimer, &TMailGateway::PaceOver},        {kMailSrvTimer, &TMailGateway::MailSrvTimedOut},
      {kSilentTimer, &TMailGateway::MailSrvSilent}, {kLoginTimer, &TMailGateway::LoginTimedOut},
      {kIdleTimer, &TMailGateway::IdleCheck},       {kHoldTimer, &TMailGateway::HoldOver},
  };
  if (MsgRec.Msg == WM_OAUTH_TOKEN && FGateway) {
    FGateway->AccessTokenArrived(this, MsgRec.WParam);
    return;
  }
  if (MsgRec.Msg == WM_TIMER && FGateway)
    for (const auto& [id, step] : kTimers)
      if (MsgRec.WParam == id) {
        KillTimer(FWindowHandle, id);
        if (id == kPaceTimer) FPacing = false;
        (FGateway->*step)(this);
        return;
      }
  TWSocketClient::WndProc(MsgRec);
}

std::string TMailGateway::ExtractField(const std::string& S, char Delim, int Index) {
  return qv::ExtractField(S, Delim, Index);
}

void TMailGateway::Reply(TMailGWClient* Client, const std::string& Line) {
  if (Client->State() != wsConnected) return;
  FlushPipe(Client->FDownPipe, Client);
  Client->SendText(Line + kLineEnd);
  // A client that does not read what it is told is not read either (ClientDataSent resumes it).
  if (Client->ClientState() == csHandshake && Client->SendQueueSize() > kUnreadReplies &&
      !Client->Paused())
    Client->Pause();
}

std::string TMailGateway::ErrorLine(const TWords& Why, bool Temporary,
                                    const TMailGWClient* Client) const {
  const std::string reason = Why.Empty() ? std::string() : " (" + English(Why) + ")";
  if (FGatewayType == gtImap) {
    // Under the tag of the login it answers (RFC 5530's code for a failure that passes).
    const std::string tag = Client && Client->FLogin && !Client->FLogin->ImapTag.empty()
                                ? Client->FLogin->ImapTag
                                : "*";
    return tag + (Temporary ? " NO [UNAVAILABLE] " : " NO ") + SrvErrorString + reason;
  }
  if (Temporary && FGatewayType == gtSmtp)
    return "421 Mail server not available" + reason;  // the client keeps the message and retries
  // RFC 3206: the client may try again later, nothing is wrong with its account.
  if (Temporary && SrvErrorString.rfind("-ERR ", 0) == 0)
    return "-ERR [SYS/TEMP] " + SrvErrorString.substr(5) + reason;
  return SrvErrorString + reason;
}

void TMailGateway::EndWhenSent(TMailGWClient* Client) {
  // What the pipe still holds is the client's as much as what its queue holds.
  FlushPipe(Client->FDownPipe, Client);
  DropMailServer(Client);
  if (!Ending(Client->FPhase) && !Client->Move(peEnd)) return;
  if (Client->AllSent()) Client->Close();  // otherwise once the queue drains (ClientDataSent)
}

void TMailGateway::DropMailServer(TMailGWClient* Client) {
  if (!Negotiating(Client->FPhase)) return;  // a relayed one goes with the client
  KillTimer(Client->Handle(), kMailSrvTimer);
  KillTimer(Client->Handle(), kSilentTimer);
  if (TWSocket* server = Client->MailSrvSocket) {
    Client->MailSrvSocket = nullptr;
    server->OnSessionClosed = nullptr;
    server->Release();
  }
  Client->FAttempt.reset();
  if (Client->FLogin) Client->FLogin->EarlyLines.clear();
}

void TMailGateway::LoginTimedOut(TMailGWClient* Client) {
  // From the accept until the login is through (the TLS handshake, the first command, the mail
  // server's negotiation, POP3's USER up to its PASS): a client that holds a slot without
  // getting there is a failed attempt of its address, however it stalls.
  if (Client->State() != wsConnected || Ending(Client->FPhase) || LoggedIn(Client)) return;
  Client->FReport.End = seTimeout;
  Client->FReport.Reason = TWords(TSay::NoLoginWithin, {std::to_string(LoginTimeout)});
  CountFailure(Client);
  // One that does not read, or has not finished its TLS handshake, can be told nothing.
  if (Client->SendQueueSize() > 0 || Client->SslState() == ssHandshake) {
    Client->Abort();
    return;
  }
  Reply(Client, ErrorLine(Client->FReport.Reason, false));
  EndWhenSent(Client);
}

void TMailGateway::LoginDone(TMailGWClient* Client) { KillTimer(Client->Handle(), kLoginTimer); }

bool TMailGateway::LoggedIn(TMailGWClient* Client) const {
  return FGatewayType == gtPop3 ? Client->FPop3.CredentialsGiven()
                                : Client->ClientState() == csRelaying;
}

void TMailGateway::IdleCheck(TMailGWClient* Client) {
  if (Client->FPhase != spRelaying || IdleTimeout == 0) return;
  const auto limit = std::chrono::seconds(IdleTimeout);
  const auto quiet = std::chrono::steady_clock::now() - Client->FLastActivity;
  if (quiet < limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - quiet).count();
    SetTimer(Client->Handle(), kIdleTimer, static_cast<UINT>(std::max<int64_t>(left, 1)));
    return;
  }
  // Both sides are closed: the mail server with the client it belongs to.
  Client->FReport.End = seIdle;
  Client->FReport.Reason = TWords(TSay::IdleFor, {std::to_string(IdleTimeout)});
  Client->Close();
}

TWords TMailGateway::AdmitClient(TMailGWClient* Client) {
  const std::string peer = Client->PeerAddr();
  const auto now = std::chrono::steady_clock::now();
  if (FBrakes->Addresses.size() > 4096) {
    // Forget addresses with nothing going on, so that many of them cannot fill the memory.
    for (auto it = FBrakes->Addresses.begin(); it != FBrakes->Addresses.end();)
      if (it->second.Sessions == 0 && now - it->second.LastLogged > std::chrono::minutes(1) &&
          (it->second.Failures.empty() ||
           now - it->second.Failures.back() > std::chrono::minutes(1)))
        it = FBrakes->Addresses.erase(it);
      else
        ++it;
  }
  const std::string key = BrakeKey(peer);
  TAddressRecord& record = FBrakes->Addresses[key];
  if (!FAllowAnyClient && !InAnyNetwork(FAllowNets, peer)) {
    Client->FReport.End = seNotAllowed;
    Client->FReport.Reason = TWords(TSay::ClientNotAllowed, {peer});
    // Logged once a minute per address, however often it knocks.
    Client->FQuiet = now - record.LastLogged < std::chrono::minutes(1) &&
                     record.LastLogged.time_since_epoch().count() != 0;
    if (!Client->FQuiet) record.LastLogged = now;
    return Client->FReport.Reason;
  }
  if (MaxSessionsPerAddress > 0 && record.Sessions >= MaxSessionsPerAddress) {
    Client->FReport.End = seBusy;
    Client->FReport.Reason =
        TWords(TSay::TooManySessions, {key, std::to_string(MaxSessionsPerAddress)});
    return Client->FReport.Reason;
  }
  ++record.Sessions;
  Client->FCountedAddress = key;
  return TWords();
}

size_t TMailGateway::RecentFailures(std::chrono::steady_clock::time_point Now) {
  while (!FBrakes->RecentFailures.empty() &&
         Now - FBrakes->RecentFailures.front() > std::chrono::seconds(1))
    FBrakes->RecentFailures.pop_front();
  return FBrakes->RecentFailures.size();
}

void TMailGateway::CountFailure(TMailGWClient* Client) {
  const auto now = std::chrono::steady_clock::now();
  RecentFailures(now);
  FBrakes->RecentFailures.push_back(now);
  if (Client->FCountedAddress.empty()) return;
  auto& failures = FBrakes->Addresses[Client->FCountedAddress].Failures;
  failures.push_back(now);
  if (failures.size() > 64) failures.erase(failures.begin());
}

unsigned TMailGateway::ProbingDelayMs(TMailGWClient* Client) {
  const auto it = FBrakes->Addresses.find(Client->FCountedAddress);
  if (Client->FCountedAddress.empty() || it == FBrakes->Addresses.end()) return 0;
  TAddressRecord& record = it->second;
  const auto now = std::chrono::steady_clock::now();
  auto& f = record.Failures;
  f.erase(f.begin(), std::find_if(f.begin(), f.end(),
                                  [&](auto T) { return now - T < std::chrono::minutes(1); }));
  if (f.size() < kFailuresBeforeDelay) {
    record.SlowedLogged = false;
    return 0;
  }
  if (!record.SlowedLogged) {
    record.SlowedLogged = true;
    if (OnNotice)
      OnNotice(this, Client,
               TWords(TSay::SlowedDown, {Client->FCountedAddress, std::to_string(f.size())}));
  }
  // One second after the fifth failure, doubling with each further one, at most kLongestDelayMs.
  const size_t over = std::min<size_t>(f.size() - kFailuresBeforeDelay, 5);
  return std::min(kLongestDelayMs, 1000u << over);
}

int TMailGateway::GatewayBrakeMs(TMailGWClient* Client) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  if (RecentFailures(now) < kGatewayFailuresPerSecond && FBrakes->NextAttemptSlot <= now) return 0;
  // Failing as fast as the ceiling, from whatever addresses: attempts take turns, one per slot,
  // so that no number of source addresses makes them fail faster.
  const auto slot = std::max(now, FBrakes->NextAttemptSlot);
  const auto wait = duration_cast<milliseconds>(slot - now).count();
  if (wait > kLongestDelayMs) return -1;
  FBrakes->NextAttemptSlot = slot + milliseconds(1000 / kGatewayFailuresPerSecond);
  if (now - FBrakes->Logged > minutes(1)) {
    FBrakes->Logged = now;
    if (OnNotice)
      OnNotice(this, Client,
               TWords(TSay::GatewayBrake, {std::to_string(kGatewayFailuresPerSecond)}));
  }
  return static_cast<int>(wait);
}

void TMailGateway::AnswerAfter(TMailGWClient* Client, const std::string& Line, unsigned DelayMs) {
  if (DelayMs > 0) {
    if (!Client->Move(peHold)) return;
    Client->Login().HeldReply = Line;
    SetTimer(Client->Handle(), kHoldTimer, DelayMs);
    return;
  }
  if (!Line.empty()) Reply(Client, Line);
  TakeEarlyLines(Client);
}

void TMailGateway::TakeEarlyLines(TMailGWClient* Client) {
  // What the client sent meanwhile is taken as it would have been without this attempt (a
  // QUIT ends the session, a PASS is an error, a USER tries again); once another attempt is
  // under way, the lines after it wait for it as early lines again.
  std::vector<std::string> early;
  early.swap(Client->Login().EarlyLines);
  for (const std::string& line : early) {
    if (Client->State() != wsConnected || Ending(Client->FPhase)) return;
    FirstCommand(Client, line);
  }
}

void TMailGateway::HoldOver(TMailGWClient* Client) {
  // SMTP's refused AUTH, answered late while relaying.
  if (Client->FPhase == spRelaying && FGatewayType == gtSmtp &&
      Client->Smtp().State() == smTokenLogin) {
    EndSmtpAuth(Client, std::exchange(Client->Login().HeldReply, std::string()));
    return;
  }
  if (Client->FPhase != spHeld || !Client->Move(peHoldOver)) return;
  auto& login = Client->Login();
  if (!login.HeldReply.empty()) Reply(Client, std::exchange(login.HeldReply, std::string()));
  // The attempt itself was held: its wait is over, it goes now.
  if (login.HeldAttempt) {
    const TFirstCommand attempt = std::move(*login.HeldAttempt);
    login.HeldAttempt.reset();
    Attempt(Client, attempt, true);
  }
  TakeEarlyLines(Client);
}

void TMailGateway::ServerClientConnect(TObject* Sender, TWSocketClient* Client, uint16_t) {
  auto* client = static_cast<TMailGWClient*>(Client);
  client->FGateway = this;
  client->LineEnd = kLineEnd;
  client->SetLineMode(true);
  client->OnDataAvailable = [this](TObject* S, uint16_t E) { ClientDataAvailable(S, E); };
  client->OnDataSent = [this](TObject* S, uint16_t E) { ClientDataSent(S, E); };
  client->OnLineLimitExceeded = [this](TObject* S, int32_t L, bool& Clear) {
    ClientLineTooLong(S, L, Clear);
  };
  client->PendingCommand.clear();
  // An IMAP login's literals come through line mode too.
  client->LineLimit = kLoginLineLimit + (FGatewayType == gtImap ? kImapLiteralMost : 0);
  if (LoginTimeout > 0) SetTimer(client->Handle(), kLoginTimer, LoginTimeout * 1000);
  client->FReport.Client = HostPortText(client->PeerAddr(), client->PeerPort());
  client->OnSslHandshakeDone = [this](TObject* S, uint16_t E) { ClientTlsDone(S, E); };
  // With a TLS port the client limit is the gateway's, over both ports together; the plain
  // port alone keeps its server's own limit.
  const bool busy = FTlsServer && FTlsServer->State() == wsListening && MaxClients > 0 &&
                    FServer->ConnectedClients() + FTlsServer->ConnectedClients() > MaxClients;
  auto* server = static_cast<TWSocketServer*>(Sender);
  if (busy || (server->MaxClients > 0 && server->ConnectedClients() > server->MaxClients))
    client->FReport.End = seBusy;  // the server itself turns away one over its own limit
  const std::string refusal = English(AdmitClient(client));
  if (!refusal.empty()) {
    // Told in one line, in clear text even on the TLS port (no handshake is spent on it).
    const bool denied = client->FReport.End == seNotAllowed;
    const char* kinds[][2] = {
        {"-ERR ", "-ERR [SYS/TEMP] "}, {"554 ", "421 "}, {"* BYE ", "* BYE [UNAVAILABLE] "}};
    Reply(client, kinds[FGatewayType][denied ? 0 : 1] + refusal);
    client->Close();
    return;
  }
  if (Sender == FTlsServer && FTlsServer) {
    // TLS from the first byte: the banner waits for the handshake, or a TLS client could not
    // read it.
    client->Banner.clear();
    client->FBannerAfterTls = busy ? TMailGWClient::baBusy : TMailGWClient::baGreeting;
    client->StartTls(FClientTlsContext);
  }
  if (OnClientConnect) OnClientConnect(this, client);
  if (busy && Sender == FServer && client->State() == wsConnected) {
    Reply(client, FServer->BannerToBusy);
    client->Close();
  }
}

void TMailGateway::ClientReleased(TObject*, TWSocketClient* Client, uint16_t) {
  auto* client = static_cast<TMailGWClient*>(Client);
  if (client->FGateway != this) return;
  if (!client->FCountedAddress.empty()) {
    const auto it = FBrakes->Addresses.find(client->FCountedAddress);
    if (it != FBrakes->Addresses.end() && it->second.Sessions > 0) --it->second.Sessions;
  }
  if (client->FQuiet) return;
  TSessionReport& r = client->FReport;
  r.ClientTls = r.ClientTls || client->SslState() == ssOn;
  r.DurationMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - client->FStarted)
                                           .count());
  if (OnSessionEnd) OnSessionEnd(this, client, r);
}

void TMailGateway::ClientTlsDone(TObject* Sender, uint16_t Error) {
  auto* client = static_cast<TMailGWClient*>(Sender);
  if (Error != 0) {
    // Only this session ends (the socket closes itself); everybody else is served on.
    client->FReport.End = seTlsFailed;
    client->FReport.Reason = TWords(TSay::ClientTls, {client->SslErrorText()});
    if (OnClientError) OnClientError(this, client, "TLS: " + client->SslErrorText());
    return;
  }
  client->FReport.ClientTls = true;
  const auto banner = client->FBannerAfterTls;
  client->FBannerAfterTls = TMailGWClient::baNone;
  if (banner == TMailGWClient::baBusy) {
    Reply(client, FServer->BannerToBusy);
    EndWhenSent(client);
  } else if (banner == TMailGWClient::baGreeting) {
    Reply(client, Greeting(true));
  }
}

void TMailGateway::ClientDataAvailable(TObject* Sender, uint16_t) {
  auto* client = static_cast<TMailGWClient*>(Sender);
  if (!client->LineMode()) {
    TWSocket* server = client->MailSrvSocket;
    if (client->BufferedCount() == 0 && Splices(client) &&
        Pump(client, client->FUpPipe, client, server, client->FReport.BytesUp))
      return;
    RelayRawBytes(client);
    return;
  }
  std::string data = client->ReceiveText();
  if (data.empty()) return;
  // Turned away, or said QUIT: it only waits for its last reply to leave.
  if (client->FPhase == spEnding) return;
  if (client->FDroppingLine) {  // the tail of a line that was too long before the login
    client->FDroppingLine = false;
    return;
  }
  if (OnClientSend) OnClientSend(this, client, data, client->ClientState());
  if (client->ClientState() == csRelaying) {
    if (FGatewayType == gtSmtp) {
      RelaySmtpLine(client, data);
      return;
    }
    // Relayed as it came; the credentials after USER end the login's time limit.
    if (FGatewayType == gtPop3 && client->FPop3.State() != psLoggedIn) {
      const bool given = client->FPop3.CredentialsGiven();
      (void)client->FPop3.ClientLine(data, false, false);
      if (!given && client->FPop3.CredentialsGiven()) LoginDone(client);
    }
    if (client->MailSrvSocket) Forward(client, client, client->MailSrvSocket, data);
    return;
  }
  if (FGatewayType == gtPop3 && client->FPop3.State() == psPassDue) {
    OAuthPass(client, data);
    return;
  }
  FirstCommand(client, data);
}

void TMailGateway::ClientLineTooLong(TObject* Sender, int32_t, bool& ClearData) {
  auto* client = static_cast<TMailGWClient*>(Sender);
  if (client->ClientState() == csHandshake) {
    // No command is that long: drop it, once, with the error line (IMAP's untagged: its tag,
    // if it had one, is in the part that was dropped).
    if (!client->FDroppingLine && FGatewayType == gtImap) {
      client->Login().Imap.AttemptFailed();
      Reply(client,
            "* BAD " + English(TWords(TSay::CommandTooLong, {std::to_string(client->LineLimit)})));
    } else if (!client->FDroppingLine) {
      Reply(client, ErrorLine(TWords(TSay::CommandTooLong,
                                     {std::to_string(LongestFirstCommand(FGatewayType))}),
                              false));
    }
    client->FDroppingLine = true;
    return;
  }
  // While relaying such bytes are part of a message (a long line, an attachment without line
  // breaks): they go to the mail server unchanged, raw, and line mode resumes after them.
  ClearData = false;
  client->SetLineMode(false);
}

bool TMailGateway::AnswerBeforeLogin(TMailGWClient* Client, const std::string& Data) {
  const bool clientTls = Client->SslState() != ssOff;
  std::string line;
  bool startTls = false, end = false;
  if (FGatewayType == gtPop3) {
    const TPop3Step step = Client->FPop3.ClientLine(Data, FClientTlsContext != nullptr, clientTls);
    if (step.Action == TPop3Step::FirstCommand) return false;
    line = step.Line;
    startTls = step.Action == TPop3Step::StartTls;
    end = step.Action == TPop3Step::End;
  } else {
    const TSmtpStep step = Client->Smtp().ClientLine(
        Data, {DelimChar, false, FClientTlsContext != nullptr}, clientTls);
    if (step.Action == TSmtpStep::FirstCommand) return false;
    line = step.Line;
    startTls = step.Action == TSmtpStep::StartTls;
    end = step.Action == TSmtpStep::End;
  }
  Reply(Client, line);
  if (startTls) Client->StartTls(FClientTlsContext);
  if (end) EndWhenSent(Client);
  return true;
}

void TMailGateway::FirstCommand(TMailGWClient* Client, const std::string& Data) {
  // An attempt is under way or waits its time: what the client sends meanwhile (a pipelined
  // PASS) follows the pending command in order, instead of being taken for a first command.
  if (Client->FPhase != spLogin) {
    auto& early = Client->Login().EarlyLines;
    size_t bytes = Data.size();
    for (const std::string& line : early) bytes += line.size();
    if (early.size() >= kEarlyLinesMost || bytes > kEarlyBytesMost) {
      Client->FReport.End = seRejected;
      Client->FReport.Reason = TWords(TSay::TooManyEarlyLines, {});
      Reply(Client, ErrorLine(Client->FReport.Reason, false, Client));
      EndWhenSent(Client);
      return;
    }
    early.push_back(Data);
    return;
  }
  if (FGatewayType == gtImap) {
    ImapData(Client, Data);
    return;
  }
  if (AnswerBeforeLogin(Client, Data)) return;
  const TFirstCommand c = ParseFirstCommand(
      Data, {FGatewayType, SrvUserIdent, DelimChar, DefMailServer, DefMailSrvPort});
  if (c.Verdict == fcWrongCommand) {
    Reply(Client, SrvErrorString);
    return;
  }
  Attempt(Client, c);
}

void TMailGateway::ImapData(TMailGWClient* Client, const std::string& Data) {
  const bool clientTls = Client->SslState() != ssOff;
  const TImapStep step =
      Client->Login().Imap.ClientData(Data, {FClientTlsContext != nullptr}, clientTls);
  switch (step.Action) {
    case TImapStep::Nothing:
      return;
    case TImapStep::Answer:
      Reply(Client, step.Line);
      return;
    case TImapStep::StartTls:
      Reply(Client, step.Line);
      Client->StartTls(FClientTlsContext);
      return;
    case TImapStep::End:
      Reply(Client, step.Line);
      EndWhenSent(Client);
      return;
    case TImapStep::Login:
      break;
  }
  // The user names the mail server as a POP3 USER does, by the same rules.
  Client->Login().ImapTag = step.Tag;
  TFirstCommand c = ParseFirstCommand("USER " + step.User + "\r\n",
                                      {gtPop3, "user", DelimChar, DefMailServer, DefMailSrvPort});
  if (c.Verdict == fcRelay) c.Upstream = ImapLogin(step, c.User);
  // An OAuth account's local password, should the user be one: it opens the account's token.
  Client->Login().ImapPassword = step.Password;
  Attempt(Client, c);
}

std::string TMailGateway::ImapLogin(const TImapStep& Login, const std::string& User) {
  // LOGIN with atoms or quoted strings where they can carry the words (a quote or a backslash
  // is escaped); anything else (8-bit bytes, line ends) as AUTHENTICATE PLAIN, whose Base64
  // carries any byte, with the initial response every server of today takes (SASL-IR).
  const std::string user = TImapDialog::Astring(User, false);
  const std::string password = TImapDialog::Astring(Login.Password, false);
  if (!Login.Plain && user.find('{') != 0 && password.find('{') != 0)
    return Login.Tag + " LOGIN " + user + " " + password + "\r\n";
  // An authorisation identity that is the user as the client wrote it is the user here too.
  const std::string authz = Login.AuthzId == Login.User ? User : Login.AuthzId;
  return Login.Tag + " AUTHENTICATE PLAIN " +
         Base64(authz + std::string(1, '\0') + User + std::string(1, '\0') + Login.Password) +
         "\r\n";
}

void TMailGateway::Attempt(TMailGWClient* Client, const TFirstCommand& c, bool DelayServed) {
  if (c.Verdict == fcRefused) {
    Client->FReport.End = seRejected;
    Client->FReport.Reason = c.Reason;
    Reply(Client, ErrorLine(c.Reason, false, Client));
    return;
  }
  // The local password of an OAuth account is for the gateway alone: it never goes elsewhere.
  if (const TWords why =
          FGatewayType == gtSmtp ? TWords() : ForeignAccountUse(c.User, c.Host, c.Port);
      !why.Empty()) {
    Client->FReport.End = seRejected;
    Client->FReport.Reason = why;
    Reply(Client, ErrorLine(why, false, Client));
    return;
  }
  // An address whose attempts keep failing waits before each further one, and every attempt
  // while the gateway as a whole fails too often.
  if (!DelayServed) {
    const int braked = GatewayBrakeMs(Client);
    if (braked < 0) {
      Client->FReport.End = seBusy;
      Client->FReport.Reason = TWords(TSay::GatewayFailing, {});
      Reply(Client, ErrorLine(Client->FReport.Reason, true, Client));
      return;
    }
    if (const unsigned delay = std::max(ProbingDelayMs(Client), static_cast<unsigned>(braked));
        delay > 0) {
      Client->Login().HeldAttempt = c;
      AnswerAfter(Client, "", delay);
      return;
    }
  }
  Client->PendingCommand = c.Upstream;
  // POP3 names the account in USER, IMAP in its login; SMTP in AUTH, after the relay began.
  Client->FOAuthAccount = FGatewayType != gtSmtp ? OAuthAccountFor(&c.User, c.Host, c.Port) : -1;
  Client->FReport.User = c.User;
  Client->FReport.Server = HostPortText(c.Host, c.Port);
  ConnectMailServer(Client, c.Host, c.Port);
}

}  // namespace qv
