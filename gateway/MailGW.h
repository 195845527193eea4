// Public header: the mail relay gateway unit. TMailGateway listens for mail clients, reads each
// client's first command ("USER user#mailhost[:port]" for POP3, "HELO myhost#relayhost" for
// SMTP), connects to that mail server itself (or to DefMailServer), answers the server's
// greeting with the command minus the host part, and from then on relays both ways.
//
// Threads: everything runs on the thread of the loop that drives the gateway's sockets.
// Lifetime: the gateway owns its server, the server its TMailGWClient objects, each client the
// outbound sockets it opened. Handlers may Close the gateway or a client; nothing is freed
// inside its own event.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Component.h"
#include "gateway/AccessPolicy.h"
#include "gateway/FirstCommand.h"
#include "gateway/GatewayOptions.h"
#include "gateway/ImapDialog.h"
#include "gateway/KnownServers.h"
#include "gateway/Pop3Dialog.h"
#include "gateway/SessionPhase.h"
#include "gateway/SessionReport.h"
#include "gateway/SmtpDialog.h"
#include "gateway/Upstream.h"
#include "net/WSocketS.h"
#include "platform/RelayPipe.h"

namespace qv {

enum TClientState : uint8_t { csHandshake, csRelaying };

class TMailGWClient;
class TMailGateway;

using TMailGatewayClientConnectEvent = std::function<void(TObject* Sender, TMailGWClient* Client)>;
using TMailGatewayClientEvent = std::function<void(TObject* Sender, TMailGWClient* Client,
                                                   std::string& Data, TClientState ClientState)>;
using TMailGatewayServerEvent = std::function<void(TObject* Sender, TWSocket* Server,
                                                   std::string& Data, TClientState ClientState)>;
// A session that ended on a fault of its own (a failed TLS handshake), with the reason.
using TMailGatewayClientErrorEvent =
    std::function<void(TObject* Sender, TMailGWClient* Client, const std::string& Text)>;

// Something a session wants its user to know (a certificate trusted on first use, a port
// found to speak TLS from its first byte), with the client it concerns.
using TMailGatewayNoticeEvent =
    std::function<void(TObject* Sender, TMailGWClient* Client, const TWords& Text)>;
// A session is over: the client is about to be freed.
using TMailGatewaySessionEndEvent =
    std::function<void(TObject* Sender, TMailGWClient* Client, const TSessionReport& Report)>;

// One accepted mail client and its relay state.
class TMailGWClient : public TWSocketClient {
 public:
  explicit TMailGWClient(TComponent* AOwner);
  ~TMailGWClient() override;

  std::string PendingCommand;
  // csRelaying from the relay's start on: told by the phase, the session's only state.
  TClientState ClientState() const {
    return FPhase == spRelaying || FPhase == spRelayEnding ? csRelaying : csHandshake;
  }
  TWSocket* MailSrvSocket = nullptr;

  TSessionPhase Phase() const { return FPhase; }
  // The session as far as it has come (the end is told by OnSessionEnd).
  const TSessionReport& Report() const { return FReport; }
  // What the session holds for the client and it has not taken yet: its send queue and the pipe.
  int64_t Unsent() { return SendQueueSize() + (FDownPipe ? FDownPipe->Held() : 0); }

 protected:
  void WndProc(TMessage& MsgRec) override;

 private:
  friend class TMailGateway;
  // The phase table's move for Event; false, with nothing changed, where it cannot happen: a
  // fault of the session's, which aborts a debug build and is told as a notice otherwise.
  [[nodiscard]] bool Move(TPhaseEvent Event);

  TMailGateway* FGateway = nullptr;
  TSessionPhase FPhase = spLogin;
  // Text that the login, and SMTP's own commands, collect for a while: made on first use, so
  // that a client that has only been greeted carries one pointer for it; a POP3 session gives
  // it up when it starts relaying.
  struct TLoginText {
    // Lines the client sent before its mail server was ready, in order; they follow the
    // pending command.
    std::vector<std::string> EarlyLines;
    std::string HeldReply;
    // An attempt of an address that keeps failing, waiting its time (spHeld).
    std::optional<TFirstCommand> HeldAttempt;
    std::string OAuthRefresh;
    // SMTP once relaying: what each client line and server reply is for.
    TSmtpDialog Smtp;
    // IMAP before the login, and the tag of the login command (its failures are answered
    // under it).
    TImapDialog Imap;
    std::string ImapTag;
    std::string ImapPassword;
  };
  std::unique_ptr<TLoginText> FLogin;
  TLoginText& Login() {
    if (!FLogin) FLogin = std::make_unique<TLoginText>();
    return *FLogin;
  }
  TSmtpDialog& Smtp() { return Login().Smtp; }

  // The mail server as the user named it (the name its certificate must carry) and its port.
  std::string FMailHost;
  std::string FMailPort;
  // One attempt at the mail server (MailSrvSocket is its connection): made when the connection
  // starts, gone when the attempt is refused or the relay begins.
  struct TUpstreamAttempt {
    // Failures are answered no sooner than kSlowestFailureMs after this.
    std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
    // This connection speaks TLS from its first byte (an implicit-TLS port, or a silent server
    // tried again with TLS: ProbingTls).
    bool ImplicitTls = false;
    bool ProbingTls = false;
    // The mail server has sent something on this connection.
    bool HeardServer = false;
    // Its replies before the relay, as far as they have come.
    std::string Greeting;
  };
  std::unique_ptr<TUpstreamAttempt> FAttempt;
  // A client of the TLS port: its banner (the greeting, or the busy line after which it is
  // closed) waits for its handshake.
  enum TBannerAfterTls : uint8_t { baNone, baGreeting, baBusy } FBannerAfterTls = baNone;
  // A line over the limit came before the login: its tail, up to its line end, is dropped.
  bool FDroppingLine = false;
  // Reading from the mail server waits a moment (see TMailGateway::PaceRelay).
  bool FPacing = false;
  // A plain relay's pipes, server to client (made once the server sends in bulk: FBulkDown) and
  // client to server (once the client sends a stretch too long for a line); bytes go through
  // one only while its destination's send queue is empty.
  std::unique_ptr<TRelayPipe> FDownPipe;
  std::unique_ptr<TRelayPipe> FUpPipe;
  bool FBulkDown = false;
  bool FCopyOnly = false;  // a pipe was refused: this session copies
  // POP3: what each client line is, up to the credentials that end the login.
  TPop3Dialog FPop3;
  // When bytes last went either way while relaying (the idle limit).
  std::chrono::steady_clock::time_point FLastActivity;
  TSessionReport FReport;
  std::chrono::steady_clock::time_point FStarted = std::chrono::steady_clock::now();
  // The client's address as counted in the gateway's per-address record ("" when not counted).
  std::string FCountedAddress;
  // Its end is not logged (a refused address logs once a minute, not once a connection).
  bool FQuiet = false;
  // An OAuth account's login (POP3): the account (index into OAuthAccounts, -1 for none), its
  // refresh token once the local password opened it (OAuthRefresh), whether a refused token was
  // renewed, and the provider request it waits for.
  int FOAuthAccount = -1;
  bool FOAuthRetried = false;
  uint64_t FTokenRequest = 0;
};

class TMailGateway : public TComponent, public TGatewayOptions {
  friend class TMailGWClient;  // its window timers run the session's timed steps

 public:
  explicit TMailGateway(TComponent* AOwner);
  ~TMailGateway() override;

  TBgExceptionEvent OnBgException;
  TMailGatewayClientEvent OnClientSend;
  TMailGatewayServerEvent OnServerSend;
  TMailGatewayClientConnectEvent OnClientConnect;
  TMailGatewayClientErrorEvent OnClientError;
  TMailGatewayNoticeEvent OnNotice;
  TMailGatewaySessionEndEvent OnSessionEnd;

  int32_t MaxClients = 50;
  std::string DefMailServer;
  std::string DefMailSrvPort = "pop3";
  std::string Port = "pop3";
  std::string Addr = "0.0.0.0";
  // Character 0: no separator, every first command goes to DefMailServer.
  char DelimChar = '#';
  std::string SrvHelloCommand = "+OK POP3 Gateway ready";
  std::string SrvUserIdent = "user";
  std::string SrvErrorString = "-ERR Invalid Command";
  std::string Stringholder;
  // Where pins and ports found to speak implicit TLS are kept (read at Start).
  std::string KnownServersFile = TKnownServers::DefaultPath();

  // What it does beyond these (TLS, rules, brakes, timeouts, proxy, accounts): one value, the
  // settings' own shape.
  TGatewayOptions& Options() { return *this; }
  const TGatewayOptions& Options() const { return *this; }

  TGatewayType GatewayType() const { return FGatewayType; }
  // Loads the flavour's texts and ports; refused (with a message box) while active.
  void SetGatewayType(TGatewayType Value);
  bool Active() const { return FActive; }

  // Starts listening. Returns "" on success or when already active, otherwise why it could not.
  std::string Start();
  // Closes every client and the listening socket.
  void Close();
  void CloseAllClients();

  // The listening server (its port once listening, its clients), and the one for TlsPort.
  TWSocketServer* Server() const { return FServer; }
  TWSocketServer* TlsServer() const { return FTlsServer; }
  bool OffersTls() const { return FClientTlsContext != nullptr; }
  // This gateway's clients count towards Other's brakes and limits per address, and Other's
  // towards this one's: listeners of several protocols are one gateway to a client. Set while
  // neither is active.
  void ShareBrakes(const TMailGateway& Other) { FBrakes = Other.FBrakes; }

  // Field Index (from 0) of S split at Delim.
  static std::string ExtractField(const std::string& S, char Delim, int Index);

  // The handlers the gateway attaches to its sockets.
  void ServerClientConnect(TObject* Sender, TWSocketClient* Client, uint16_t Error);
  void ClientDataAvailable(TObject* Sender, uint16_t Error);
  void MailSrvDataAvailable(TObject* Sender, uint16_t Error);
  void SocketBgException(TObject* Sender, Exception& E, bool& CanClose);

 private:
  // --- the client's side (MailGWClient.cpp) ---
  void FirstCommand(TMailGWClient* Client, const std::string& Data);
  // IMAP before the login: bytes of the client as its dialog takes them.
  void ImapData(TMailGWClient* Client, const std::string& Data);
  // The login command for the mail server: the client's LOGIN or AUTHENTICATE PLAIN under its
  // tag, for User (without the host part).
  static std::string ImapLogin(const TImapStep& Login, const std::string& User);
  // The attempt a first command asks for. DelayServed: the wait of an address that keeps
  // failing is over for it.
  void Attempt(TMailGWClient* Client, const TFirstCommand& c, bool DelayServed = false);
  // The lines the client sent while an attempt was under way or held, taken in order.
  void TakeEarlyLines(TMailGWClient* Client);
  void ClientTlsDone(TObject* Sender, uint16_t Error);
  // Commands the gateway answers itself before the login (CAPA, QUIT, STLS, STARTTLS), as the
  // protocol's dialog has them; true when it did.
  bool AnswerBeforeLogin(TMailGWClient* Client, const std::string& Data);
  // The login is through (POP3: the credentials after USER went to the server; SMTP: the relay
  // began): LoginTimeout no longer applies.
  bool LoggedIn(TMailGWClient* Client) const;
  void ClientLineTooLong(TObject* Sender, int32_t Length, bool& ClearData);
  void ClientReleased(TObject* Sender, TWSocketClient* Client, uint16_t Error);
  void Reply(TMailGWClient* Client, const std::string& Line);
  // The greeting: SrvHelloCommand, with IMAP's capabilities for a client with TLS or without.
  std::string Greeting(bool ClientTls) const;
  // SrvErrorString with Why after it; a temporary failure says so as its protocol has it.
  // IMAP's answers the login of Client under its tag.
  std::string ErrorLine(const TWords& Why, bool Temporary,
                        const TMailGWClient* Client = nullptr) const;
  // The client closes once what is queued for it has left.
  void EndWhenSent(TMailGWClient* Client);
  // The mail server connection still being negotiated goes, quietly, with its timers.
  void DropMailServer(TMailGWClient* Client);
  void LoginTimedOut(TMailGWClient* Client);
  void LoginDone(TMailGWClient* Client);
  // The held answer (or attempt) is due.
  void HoldOver(TMailGWClient* Client);
  // Sends Line now, or holds the session for DelayMs and sends it then (an empty Line: the
  // attempt whose line leads EarlyLines is held); then takes the lines that came meanwhile.
  void AnswerAfter(TMailGWClient* Client, const std::string& Line, unsigned DelayMs);
  // A failed attempt of this client's address: counted, and the delay the next one waits.
  void CountFailure(TMailGWClient* Client);
  unsigned ProbingDelayMs(TMailGWClient* Client);
  // How long an attempt waits for its turn while the gateway as a whole fails too often (0: not
  // at all; -1: the queue is too long, refused).
  int GatewayBrakeMs(TMailGWClient* Client);
  // Failed attempts of all addresses within the second before Now (older ones forgotten).
  size_t RecentFailures(std::chrono::steady_clock::time_point Now);
  // Why this client's address may not use the gateway now ("" when it may).
  TWords AdmitClient(TMailGWClient* Client);
  void IdleCheck(TMailGWClient* Client);
  void ConfigureServer(TWSocketServer* Server, const std::string& ListenPort);
  // Makes the client and destination rules of AllowClients, AllowDest and DenyDest; "" or why not.
  std::string ApplyPolicies();

  // --- the mail server's side before the relay (MailGWUpstream.cpp) ---
  void ConnectMailServer(TMailGWClient* Client, const std::string& Addr, const std::string& Port);
  // Connects Server once the destination rules allow Address (what the name led to; "" when a
  // proxy resolves it).
  void ConnectAllowed(TMailGWClient* Client, TWSocket* Server, const std::string& Address);
  TWSocket* NewOutbound(TMailGWClient* Client);
  void MailSrvLookupDone(TObject* Sender, uint16_t Error);
  void MailSrvSessionConnected(TObject* Sender, uint16_t Error);
  void MailSrvSessionClosed(TObject* Sender, uint16_t Error);
  void MailSrvTlsDone(TObject* Sender, uint16_t Error);
  // A complete reply of the mail server before the relay (its greeting first).
  void Negotiate(TMailGWClient* Client, TWSocket* Server, const std::string& Reply,
                 const std::string& After);
  // Starts TLS on the connection to the mail server; false (the client told) when it cannot.
  bool StartMailSrvTls(TMailGWClient* Client, TWSocket* Server);
  // A certificate that did not verify, of a server on the local network: trusted on first use.
  bool TrustOnFirstUse(TMailGWClient* Client, TWSocket* Server, const std::string& Check);
  // What the known-servers file knows the mail server by: the address and port connected to
  // (not through a proxy) and its name and port.
  std::vector<std::string> ServerKeys(const TMailGWClient* Client, TWSocket* Server) const;
  // Why the login may not go to Server without TLS ("" when it may; SMTP then marks AUTH as not
  // to be relayed), with the session's end for it.
  TWords ClearLoginRefusal(TMailGWClient* Client, TWSocket* Server, TSessionEnd& End);
  // A login may go in clear to Server (in auto): it is on this machine's own networks, or named
  // by AllowPlainDest.
  bool ClearLoginPermitted(const TMailGWClient* Client, TWSocket* Server) const;
  // The negotiation is over: the pending command and the early lines go to the server.
  void BeginRelay(TMailGWClient* Client, TWSocket* Server, const std::string& After);
  // Negotiation is over: the relay begins, or for an OAuth account the client's PASS is due.
  void LoginReady(TMailGWClient* Client, TWSocket* Server, const std::string& After);
  // An OAuth account's login: the account a first command names, the local password, the
  // access token (from the cache or the provider, off the loop), AUTH and its answer.
  // The account for User (any user: nullptr) at Host:Port, or -1.
  int OAuthAccountFor(const std::string* User, const std::string& Host,
                      const std::string& Port) const;
  TMailSrvTls TlsFor(const TMailGWClient* Client) const;
  void OAuthPass(TMailGWClient* Client, const std::string& Data);
  // Password: the client's local password, which opens the sealed token first; nullptr when the
  // token opened already (a refused access token renewed).
  void FetchAccessToken(TMailGWClient* Client, const std::string* Password);
  void AccessTokenArrived(TMailGWClient* Client, uint64_t Request);
  void SendOAuthAuth(TMailGWClient* Client, const std::string& AccessToken);
  void OAuthAuthReply(TMailGWClient* Client, TWSocket* Server, const std::string& Reply);
  // A login the client asked the SMTP dialog to make (Step: its credentials): with the account's
  // token, refused, or (not an account's) relayed as the step's line.
  void SmtpCredentials(TMailGWClient* Client, const TSmtpStep& Step);
  bool ServerHasAccounts(const TMailGWClient* Client) const;
  // Why User may not log in at the session's server ("" when it may): an account's user logs in
  // only at the account's servers, so that its local password never leaves the gateway.
  TWords ForeignAccountUse(const std::string& User, const std::string& Host,
                           const std::string& Port) const;
  void SmtpAuthReply(TMailGWClient* Client, TWSocket* Server, const std::string& Data);
  void EndSmtpAuth(TMailGWClient* Client, const std::string& Line);
  // Ends the attempt: the client gets the error line with Why for its command and for each
  // early line; the outbound socket goes; the client may try again.
  void RefuseMailServer(TMailGWClient* Client, TWSocket* Outbound, TSessionEnd End,
                        const TWords& Why);
  void MailSrvTimedOut(TMailGWClient* Client);
  // The connected server has said nothing for SilentServerMs: try it with TLS first.
  void MailSrvSilent(TMailGWClient* Client);
  std::string MailSrvText(TMailGWClient* Client) const;

  // --- the relay (MailGWRelay.cpp) ---
  // SMTP while relaying: a client line as its dialog has it; a server reply it awaits.
  void RelaySmtpLine(TMailGWClient* Client, const std::string& Data);
  void RelaySmtpReply(TMailGWClient* Client, TWSocket* Server, const std::string& Data, int Read);
  // POP3 before the login is through: the server's verdict on the credentials, in the report.
  void Pop3LoginReply(TMailGWClient* Client, const std::string& Data);
  // The same for IMAP: the server's tagged answer to the login.
  void ImapLoginReply(TMailGWClient* Client, const std::string& Data);
  void MailSrvDataSent(TObject* Sender, uint16_t Error);
  void ClientDataSent(TObject* Sender, uint16_t Error);
  void RelayRawBytes(TMailGWClient* Client);
  // A bulk transfer from the mail server that has caught up with it (a read of Read bytes that
  // found no more) stops reading for a moment, so that the next read finds many pieces at once.
  void PaceRelay(TMailGWClient* Client, TWSocket* Server, int Read);
  bool Splices(const TMailGWClient* Client) const;
  // The server's bytes go to the client unread: nothing of the dialog waits for them.
  bool RelaysUnread(TMailGWClient* Client);
  bool Pump(TMailGWClient* Client, std::unique_ptr<TRelayPipe>& Pipe, TWSocket* From, TWSocket* To,
            uint64_t& Counter);
  void FlushPipe(std::unique_ptr<TRelayPipe>& Pipe, TWSocket* To);
  void PipeDrained(TMailGWClient* Client, std::unique_ptr<TRelayPipe>& Pipe, TWSocket* From,
                   TWSocket* To);
  void PaceOver(TMailGWClient* Client);
  // Queues Data on To (the client or its mail server), counted in the session's report; stops
  // reading From while To holds more than a session may buffer.
  void Forward(TMailGWClient* Client, TWSocket* From, TWSocket* To, const std::string& Data);
  void Forward(TMailGWClient* Client, TWSocket* From, TWSocket* To, const char* Data, size_t Len);

  TWSocketServer* FServer = nullptr;
  TWSocketServer* FTlsServer = nullptr;
  std::shared_ptr<TSslContext> FMailSrvTlsContext;
  std::shared_ptr<TSslContext> FClientTlsContext;
  // For servers trusted on first use: the certificate is judged after the handshake.
  std::shared_ptr<TSslContext> FMailSrvTofuContext;
  std::unique_ptr<TKnownServers> FKnownServers;
  // What Start made of AllowClients, AllowDest and DenyDest.
  bool FAllowAnyClient = false;
  std::vector<TNetwork> FAllowNets;
  TDestPolicy FDestPolicy;
  // Loopback and the networks of this machine's interfaces; what AllowPlainDest made.
  std::vector<TNetwork> FLocalNets;
  std::vector<TDestPattern> FPlainAllowed;
  // Per client address: sessions now, recent failed attempts, when its refusal was last logged.
  struct TAddressRecord {
    int Sessions = 0;
    std::vector<std::chrono::steady_clock::time_point> Failures;
    std::chrono::steady_clock::time_point LastLogged{};
    bool SlowedLogged = false;
  };
  // What the brakes know: the addresses; the failed attempts of the last second from all of
  // them, the next turn of an attempt while they reach the ceiling, and when that was last told.
  // Shared by the listeners of one gateway (ShareBrakes), so that no protocol is a way around.
  struct TBrakes {
    std::map<std::string, TAddressRecord> Addresses;
    std::deque<std::chrono::steady_clock::time_point> RecentFailures;
    std::chrono::steady_clock::time_point NextAttemptSlot{};
    std::chrono::steady_clock::time_point Logged{};
  };
  std::shared_ptr<TBrakes> FBrakes = std::make_shared<TBrakes>();
  bool FActive = false;
  // Access tokens by account, with when they stop being good; and the provider's answers that
  // threads leave for the loop (shared, so that a late thread outlives nothing it writes to).
  struct TAccessToken {
    std::string Token;
    std::chrono::steady_clock::time_point Until;
  };
  std::map<std::string, TAccessToken> FAccessTokens;
  struct TTokenReplies;
  std::shared_ptr<TTokenReplies> FTokenReplies;
  uint64_t FTokenRequests = 0;
  TGatewayType FGatewayType = gtPop3;
};

}  // namespace qv
