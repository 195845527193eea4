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

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Component.h"
#include "net/WSocketS.h"

namespace qv {

enum TGatewayType : uint8_t { gtPop3, gtSmtp };
enum TClientState : uint8_t { csHandshake, csRelaying };
// TLS towards the mail server. mtAuto: implicit TLS on the ports made for it (995, 465), an
// upgrade where the server offers one (STLS after CAPA; STARTTLS after EHLO), plain text
// otherwise. mtRequire: as auto, but a server without TLS gets no login at all. mtOff: plain.
enum TMailSrvTls : uint8_t { mtAuto, mtRequire, mtOff };

// Where a session's mail server connection stands before the relay begins.
enum TUpstream : uint8_t { upGreeting, upCapa, upStls, upEhlo, upStarttls, upTlsHandshake };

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

// One accepted mail client and its relay state.
class TMailGWClient : public TWSocketClient {
 public:
  explicit TMailGWClient(TComponent* AOwner);
  ~TMailGWClient() override;

  std::string PendingCommand;
  TClientState ClientState = csHandshake;
  TWSocket* MailSrvSocket = nullptr;

 protected:
  void WndProc(TMessage& MsgRec) override;

 private:
  friend class TMailGateway;
  TMailGateway* FGateway = nullptr;
  // Reading from the mail server waits a moment (see TMailGateway::PaceRelay).
  bool FPacing = false;
  TUpstream FUpstream = upGreeting;
  // The mail server's name as the user gave it: the name its certificate must carry.
  std::string FMailHost;
  // Lines the client sent before its mail server was ready, in order; they follow the
  // pending command.
  std::vector<std::string> FEarlyLines;
  // The server's greeting has come (a TLS handshake after it is an upgrade, not implicit TLS).
  bool FGreeted = false;
  // The client came to the TLS port: its banner (the greeting, or the busy line after which it
  // is closed) waits for the handshake.
  bool FGreetAfterTls = false;
  bool FBusyAfterTls = false;
  // SMTP: the mail server's answer to an EHLO is on its way; it is collected whole, so that
  // its STARTTLS line can be made the gateway's own offer.
  bool FEhloReplyDue = false;
  std::string FEhloReply;
  // The mail server's greeting as far as it has come; it is dropped once it is complete.
  std::string FGreeting;
  // The mail server has closed: this client closes once its send queue has drained.
  bool FCloseWhenSent = false;
  // A line over the limit came before the login: its tail, up to its line end, is dropped.
  bool FDroppingLine = false;
};

class TMailGateway : public TComponent {
  friend class TMailGWClient;  // its timers end in PaceOver and MailSrvTimedOut

 public:
  explicit TMailGateway(TComponent* AOwner);
  ~TMailGateway() override;

  TBgExceptionEvent OnBgException;
  TMailGatewayClientEvent OnClientSend;
  TMailGatewayServerEvent OnServerSend;
  TMailGatewayClientConnectEvent OnClientConnect;
  TMailGatewayClientErrorEvent OnClientError;

  int32_t MaxClients = 50;
  // How long a bulk transfer from a mail server that has caught up with it waits before the
  // next read, in milliseconds (0: never waits). See PaceRelay.
  unsigned RelayPaceMs = 1;
  // Seconds a mail server has from the first command until the relay begins (lookup, connect,
  // greeting, TLS); after that the client is told and may try again. 0: no limit.
  unsigned MailSrvTimeout = 60;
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
  TMailSrvTls MailSrvTls = mtAuto;
  // Mail server ports that speak TLS from the first byte (POP3S, SMTPS).
  std::vector<std::string> ImplicitTlsPorts = {"995", "465"};
  // TLS for the gateway's own clients: a certificate chain and its key (PEM files). With them
  // the gateway offers STLS (POP3) or STARTTLS (SMTP) before the login, and TlsPort (when set)
  // listens for clients that speak TLS from the first byte. Without them nothing is offered.
  std::string CertFile;
  std::string KeyFile;
  std::string TlsPort;
  // A CA file trusted beside the system's certificates for mail servers.
  std::string MailSrvCaFile;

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

  // Field Index (from 0) of S split at Delim.
  static std::string ExtractField(const std::string& S, char Delim, int Index);

  // The handlers the gateway attaches to its sockets.
  void ServerClientConnect(TObject* Sender, TWSocketClient* Client, uint16_t Error);
  void ClientDataAvailable(TObject* Sender, uint16_t Error);
  void MailSrvDataAvailable(TObject* Sender, uint16_t Error);
  void SocketBgException(TObject* Sender, Exception& E, bool& CanClose);

 private:
  void FirstCommand(TMailGWClient* Client, const std::string& Data);
  void ConnectMailServer(TMailGWClient* Client, TWSocket* Outbound);
  void MailSrvLookupDone(TObject* Sender, uint16_t Error);
  void MailSrvSessionConnected(TObject* Sender, uint16_t Error);
  void MailSrvSessionClosed(TObject* Sender, uint16_t Error);
  void MailSrvTlsDone(TObject* Sender, uint16_t Error);
  void ClientTlsDone(TObject* Sender, uint16_t Error);
  void ConfigureServer(TWSocketServer* Server, const std::string& ListenPort);
  // Starts TLS on the connection to the mail server; false (the client told) when it cannot.
  bool StartMailSrvTls(TMailGWClient* Client, TWSocket* Server);
  // A reply of the mail server's before the relay began: the next step of the negotiation.
  void Negotiate(TMailGWClient* Client, TWSocket* Server, const std::string& Reply);
  // The negotiation is over: the pending command and the early lines go to the server.
  void BeginRelay(TMailGWClient* Client, TWSocket* Server, const std::string& After);
  // Ends the attempt: the client gets SrvErrorString (with Why after it) for its command and
  // for each early line; the outbound socket goes.
  void RefuseMailServer(TMailGWClient* Client, TWSocket* Outbound, const std::string& Why = "");
  // Commands the gateway answers itself before the login (CAPA, QUIT); true when it did.
  bool AnswerBeforeLogin(TMailGWClient* Client, const std::string& Data);
  // SMTP while relaying: STARTTLS is the gateway's to answer; an EHLO's reply is rewritten.
  bool RelaySmtpCommand(TMailGWClient* Client, std::string& Data);
  void RelayEhloReply(TMailGWClient* Client, TWSocket* Server, const std::string& Data);
  void MailSrvDataSent(TObject* Sender, uint16_t Error);
  void ClientDataSent(TObject* Sender, uint16_t Error);
  void ClientLineTooLong(TObject* Sender, int32_t Length, bool& ClearData);
  void RelayRawBytes(TMailGWClient* Client);
  // A bulk transfer from the mail server that has caught up with it (a read of Read bytes that
  // found no more) stops reading for a moment, so that the next read finds many pieces at once.
  void PaceRelay(TMailGWClient* Client, TWSocket* Server, int Read);
  void PaceOver(TMailGWClient* Client);
  // The mail server has not got as far as the relay within MailSrvTimeout.
  void MailSrvTimedOut(TMailGWClient* Client);
  void Reply(TMailGWClient* Client, const std::string& Line);
  // Queues Data on To; stops reading From while To holds more than a session may buffer.
  void Forward(TWSocket* From, TWSocket* To, const std::string& Data);
  void Forward(TWSocket* From, TWSocket* To, const char* Data, size_t Len);

  TWSocketServer* FServer = nullptr;
  TWSocketServer* FTlsServer = nullptr;
  std::shared_ptr<TSslContext> FMailSrvTlsContext;
  std::shared_ptr<TSslContext> FClientTlsContext;
  bool FActive = false;
  TGatewayType FGatewayType = gtPop3;
};

// Where the mail server's greeting ends in Received: the length of the greeting with its last
// line end, or 0 while it is incomplete. POP3: the first line. SMTP: the line whose code is
// followed by a blank (a "220-" line announces more).
size_t GreetingLength(const std::string& Received, TGatewayType Type);

}  // namespace qv
