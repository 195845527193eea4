// The relay session: a client's first command, the connection to its mail server, and the
// relay both ways.
#include <algorithm>
#include <vector>

#include "base/Strings.h"
#include "gateway/MailGW.h"
#include "platform/NameService.h"

namespace qv {

namespace {

const char* const kLineEnd = "\r\n";

// A greeting that never ends its line is taken whole once it is this long, rather than held
// (and the client kept waiting) forever.
constexpr size_t kLongestGreeting = 65536;

// What one side of a session may have queued for the other before the gateway stops reading
// from it: with the line buffer, it bounds a session's memory whatever the sizes and speeds.
constexpr int64_t kSessionBuffer = 256 * 1024;
constexpr int kServerBlock = 64 * 1024;

// Pacing of bulk transfers. A mail server sends a large message in pieces of a few KiB (a TLS
// server a record or two at a time), and a gateway that keeps up reads and relays each piece
// alone: a wake-up, a read, a decryption and a send per piece, and a wake-up of the client.
// After a read of at least kPaceFrom bytes that found nothing more, the gateway leaves the
// server's bytes with the kernel for RelayPaceMs, then takes what came in one go. Replies and
// short messages (under kPaceFrom a read) are never delayed, and neither is a server whose
// pieces are large already (kPaceUpTo and more a read): there a pause would only cost speed.
constexpr int kPaceFrom = 4096;
constexpr int kPaceUpTo = 16 * 1024;
constexpr uint64_t kPaceTimer = 1;
constexpr uint64_t kMailSrvTimer = 2;

}  // namespace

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

void TMailGWClient::WndProc(TMessage& MsgRec) {
  if (MsgRec.Msg == WM_TIMER && MsgRec.WParam == kPaceTimer) {
    KillTimer(FWindowHandle, kPaceTimer);
    FPacing = false;
    if (FGateway) FGateway->PaceOver(this);
    return;
  }
  if (MsgRec.Msg == WM_TIMER && MsgRec.WParam == kMailSrvTimer) {
    KillTimer(FWindowHandle, kMailSrvTimer);
    if (FGateway) FGateway->MailSrvTimedOut(this);
    return;
  }
  TWSocketClient::WndProc(MsgRec);
}

size_t GreetingLength(const std::string& Received, TGatewayType Type) {
  size_t start = 0;
  for (;;) {
    const size_t end = Received.find(kLineEnd, start);
    if (end == std::string::npos) return 0;
    const size_t next = end + 2;
    // An SMTP line "220-..." announces another one; "220 ..." (or anything else) ends it.
    if (Type == gtPop3 || next - start < 4 + 2 || Received[start + 3] != '-') return next;
    start = next;
  }
}

std::string TMailGateway::ExtractField(const std::string& S, char Delim, int Index) {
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

void TMailGateway::Reply(TMailGWClient* Client, const std::string& Line) {
  if (Client->State() == wsConnected) Client->SendText(Line + kLineEnd);
}

// --- client side ---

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
  client->ClientState = csHandshake;
  client->PendingCommand.clear();
  client->OnSslHandshakeDone = [this](TObject* S, uint16_t E) { ClientTlsDone(S, E); };
  // With a TLS port the client limit is the gateway's, over both ports together; the plain
  // port alone keeps its server's own limit.
  const bool busy = FTlsServer && FTlsServer->State() == wsListening && MaxClients > 0 &&
                    FServer->ConnectedClients() + FTlsServer->ConnectedClients() > MaxClients;
  if (Sender == FTlsServer && FTlsServer) {
    // TLS from the first byte: the banner waits for the handshake, or a TLS client could not
    // read it.
    client->Banner.clear();
    client->FGreetAfterTls = true;
    client->FBusyAfterTls = busy;
    client->StartTls(FClientTlsContext);
  }
  if (OnClientConnect) OnClientConnect(this, client);
  if (busy && Sender == FServer && client->State() == wsConnected) {
    Reply(client, FServer->BannerToBusy);
    client->Close();
  }
}

void TMailGateway::ClientTlsDone(TObject* Sender, uint16_t Error) {
  auto* client = static_cast<TMailGWClient*>(Sender);
  if (Error != 0) {
    // Only this session ends (the socket closes itself); everybody else is served on.
    if (OnClientError) OnClientError(this, client, "TLS: " + client->SslErrorText());
    return;
  }
  if (client->FGreetAfterTls) {
    client->FGreetAfterTls = false;
    if (client->FBusyAfterTls) {
      Reply(client, FServer->BannerToBusy);
      client->FCloseWhenSent = true;
      if (client->AllSent()) client->Close();
      return;
    }
    Reply(client, SrvHelloCommand);
  }
}

void TMailGateway::Forward(TWSocket* From, TWSocket* To, const char* Data, size_t Len) {
  if (To->State() != wsConnected || Len == 0) return;
  To->Send(Data, static_cast<int>(Len));
  if (To->SendQueueSize() > kSessionBuffer && From->State() == wsConnected) From->Pause();
}

void TMailGateway::Forward(TWSocket* From, TWSocket* To, const std::string& Data) {
  Forward(From, To, Data.data(), Data.size());
}

void TMailGateway::ClientDataAvailable(TObject* Sender, uint16_t) {
  auto* client = static_cast<TMailGWClient*>(Sender);
  if (!client->LineMode()) {
    RelayRawBytes(client);
    return;
  }
  std::string data = client->ReceiveText();
  if (data.empty()) return;
  if (client->FBusyAfterTls) return;  // turned away: it only waits for its busy line to leave
  if (client->FDroppingLine) {  // the tail of a line that was too long before the login
    client->FDroppingLine = false;
    return;
  }
  if (OnClientSend) OnClientSend(this, client, data, client->ClientState);
  if (client->ClientState == csRelaying) {
    if (FGatewayType == gtSmtp && RelaySmtpCommand(client, data)) return;
    if (client->MailSrvSocket) Forward(client, client->MailSrvSocket, data);
    return;
  }
  FirstCommand(client, data);
}

void TMailGateway::ClientLineTooLong(TObject* Sender, int32_t, bool& ClearData) {
  auto* client = static_cast<TMailGWClient*>(Sender);
  if (client->ClientState == csHandshake) {
    // No command is that long: drop it, once, with the error line.
    if (!client->FDroppingLine) Reply(client, SrvErrorString);
    client->FDroppingLine = true;
    return;
  }
  // While relaying such bytes are part of a message (a long line, an attachment without line
  // breaks): they go to the mail server unchanged, raw, and line mode resumes after them.
  ClearData = false;
  client->SetLineMode(false);
}

void TMailGateway::RelayRawBytes(TMailGWClient* Client) {
  char buf[16384];
  for (;;) {
    const int n = Client->Receive(buf, sizeof buf);
    if (n <= 0) break;
    std::string data(buf, static_cast<size_t>(n));
    if (OnClientSend) OnClientSend(this, Client, data, Client->ClientState);
    if (Client->MailSrvSocket) Forward(Client, Client->MailSrvSocket, data);
    if (n < static_cast<int>(sizeof buf) || Client->State() != wsConnected || Client->Paused())
      break;
  }
  Client->SetLineMode(true);
}

void TMailGateway::ClientDataSent(TObject* Sender, uint16_t) {
  auto* client = static_cast<TMailGWClient*>(Sender);
  // The mail server has gone and everything it said has now left the queue.
  if (client->FCloseWhenSent) {
    client->Close();
    return;
  }
  // The client has taken what was queued: read from its mail server again (a paced read
  // resumes when its moment is over).
  TWSocket* server = client->MailSrvSocket;
  if (server && server->Paused() && !client->FPacing && server->State() == wsConnected)
    server->Resume();
}

void TMailGateway::PaceRelay(TMailGWClient* Client, TWSocket* Server, int Read) {
  if (RelayPaceMs == 0 || Read < kPaceFrom || Read >= kPaceUpTo || Client->FPacing || Server->Paused() ||
      Server->State() != wsConnected || Client->State() != wsConnected)
    return;
  if (!SetTimer(Client->Handle(), kPaceTimer, RelayPaceMs)) return;
  Client->FPacing = true;
  Server->Pause();
}

void TMailGateway::PaceOver(TMailGWClient* Client) {
  TWSocket* server = Client->MailSrvSocket;
  // A client still behind keeps the server paused until its queue drains (ClientDataSent).
  if (server && server->Paused() && server->State() == wsConnected &&
      Client->SendQueueSize() <= kSessionBuffer)
    server->Resume();
}

void TMailGateway::MailSrvDataSent(TObject* Sender, uint16_t) {
  auto* server = static_cast<TWSocket*>(Sender);
  auto* client = static_cast<TMailGWClient*>(server->Owner());
  if (client->Paused() && client->State() == wsConnected) client->Resume();
}

bool TMailGateway::AnswerBeforeLogin(TMailGWClient* Client, const std::string& Data) {
  const std::string command = LowerCase(Trim(Data));
  if (command == "quit") {
    Reply(Client, FGatewayType == gtPop3 ? "+OK Bye" : "221 Bye");
    Client->FCloseWhenSent = true;  // closed once the reply has left (ClientDataSent)
    return true;
  }
  const bool canStartTls = FClientTlsContext && Client->SslState() == ssOff;
  if (command == "capa" && FGatewayType == gtPop3) {
    Client->SendText(std::string("+OK Capability list follows\r\nUSER\r\n") +
                     (canStartTls ? "STLS\r\n" : "") + ".\r\n");
    return true;
  }
  if (FClientTlsContext && command == (FGatewayType == gtPop3 ? "stls" : "starttls")) {
    if (!canStartTls) {
      Reply(Client, FGatewayType == gtPop3 ? "-ERR TLS is already active" : "503 TLS is already active");
      return true;
    }
    Reply(Client, FGatewayType == gtPop3 ? "+OK Begin TLS negotiation" : "220 Ready to start TLS");
    Client->StartTls(FClientTlsContext);
    return true;
  }
  return false;
}

void TMailGateway::FirstCommand(TMailGWClient* Client, const std::string& Data) {
  // The mail server is still on its way: what the client sends meanwhile (a pipelined PASS)
  // follows the pending command in order, instead of being taken for a first command.
  if (Client->MailSrvSocket) {
    Client->FEarlyLines.push_back(Data);
    return;
  }
  if (AnswerBeforeLogin(Client, Data)) return;
  const std::string word = LowerCase(Data).substr(0, 4);
  // EHLO is the HELO of every SMTP client today; it is taken the same way.
  if (word != SrvUserIdent && !(FGatewayType == gtSmtp && word == "ehlo")) {
    Reply(Client, SrvErrorString);
    return;
  }
  const std::string rest = Data.size() > 5 ? Data.substr(5) : std::string();
  std::string host = DelimChar != '\0' ? Trim(ExtractField(rest, DelimChar, 1)) : std::string();
  std::string addr, port;
  if (host.empty()) {
    addr = DefMailServer;
    port = DefMailSrvPort;
    Client->PendingCommand = Data;
  } else {
    // A colon splits off the port only from the third character on ("a:1" is a host name);
    // an IPv6 address is written in brackets, the port after them ("[2001:db8::1]:110").
    const size_t colon = host.find(':');
    const size_t bracket = host.front() == '[' ? host.find(']') : std::string::npos;
    if (bracket != std::string::npos) {
      addr = host.substr(1, bracket - 1);
      const std::string after = host.substr(bracket + 1);
      port = after.size() > 1 && after[0] == ':' ? after.substr(1) : DefMailSrvPort;
    } else if (colon != std::string::npos && colon >= 2) {
      addr = ExtractField(host, ':', 0);
      port = ExtractField(host, ':', 1);
    } else {
      addr = host;
      port = DefMailSrvPort;
    }
    Client->PendingCommand = Trim(ExtractField(Data, DelimChar, 0)) + kLineEnd;
  }

  auto* server = new TWSocket(Client);
  Client->MailSrvSocket = server;
  // A server that never answers (a black hole, a TLS port taken for a plain one) must not keep
  // the client waiting for ever.
  if (MailSrvTimeout > 0) SetTimer(Client->Handle(), kMailSrvTimer, MailSrvTimeout * 1000);
  Client->FGreeting.clear();
  Client->FUpstream = upGreeting;
  Client->FGreeted = false;
  Client->FMailHost = addr;
  server->OnDataAvailable = [this](TObject* S, uint16_t E) { MailSrvDataAvailable(S, E); };
  server->OnBgException = [this](TObject* S, Exception& E, bool& CanClose) {
    SocketBgException(S, E, CanClose);
  };
  server->OnSessionConnected = [this](TObject* S, uint16_t E) { MailSrvSessionConnected(S, E); };
  server->OnSessionClosed = [this](TObject* S, uint16_t E) { MailSrvSessionClosed(S, E); };
  server->OnDataSent = [this](TObject* S, uint16_t E) { MailSrvDataSent(S, E); };
  server->SetAddr(addr);
  server->SetPort(port);
  // No mail server named and none configured: this client is told so; the gateway and every
  // other client go on.
  if (server->Addr().empty()) {
    RefuseMailServer(Client, server);
    return;
  }
  if (WSocketIsDottedAddr(server->Addr())) {
    ConnectMailServer(Client, server);
    return;
  }
  // A name is looked up in the background: a slow name server must not stall every session.
  server->OnDnsLookupDone = [this](TObject* S, uint16_t E) { MailSrvLookupDone(S, E); };
  try {
    server->DnsLookup(server->Addr());
  } catch (ESocketException&) {
    RefuseMailServer(Client, server);
  }
}

void TMailGateway::MailSrvLookupDone(TObject* Sender, uint16_t Error) {
  auto* server = static_cast<TWSocket*>(Sender);
  auto* client = static_cast<TMailGWClient*>(server->Owner());
  if (Error != 0 || server->DnsResult().empty()) {
    RefuseMailServer(client, server);  // answered as an unreachable server is
    return;
  }
  server->SetAddr(server->DnsResult());
  ConnectMailServer(client, server);
}

void TMailGateway::ConnectMailServer(TMailGWClient* Client, TWSocket* Outbound) {
  // Closes are graceful, and commands are not held back by Nagle's delay.
  Outbound->LingerOnOff = wsLingerOff;
  Outbound->ComponentOptions = Outbound->ComponentOptions + wsoTcpNoDelay;
  try {
    Outbound->Connect();
  } catch (ESocketException&) {
    RefuseMailServer(Client, Outbound);  // a port that cannot be resolved
  }
}

// --- mail server side ---

void TMailGateway::RefuseMailServer(TMailGWClient* Client, TWSocket* Outbound,
                                    const std::string& Why) {
  std::vector<std::string> early;
  if (Client->MailSrvSocket == Outbound) {
    KillTimer(Client->Handle(), kMailSrvTimer);
    Reply(Client, Why.empty() ? SrvErrorString : SrvErrorString + " " + Why);
    early.swap(Client->FEarlyLines);
    Client->MailSrvSocket = nullptr;
    Client->FGreeting.clear();
  }
  Outbound->OnSessionClosed = nullptr;
  Outbound->Release();  // the client stays in its handshake and may try again
  // What the client sent meanwhile is taken as it would have been without this attempt (a
  // QUIT ends the session, a PASS is an error, a USER tries again).
  for (const std::string& line : early)
    if (Client->State() == wsConnected && Client->ClientState == csHandshake) FirstCommand(Client, line);
}

void TMailGateway::MailSrvSessionConnected(TObject* Sender, uint16_t Error) {
  auto* server = static_cast<TWSocket*>(Sender);
  auto* client = static_cast<TMailGWClient*>(server->Owner());
  if (Error != 0) {
    RefuseMailServer(client, server);  // refused, unreachable
    return;
  }
  // The ports of POP3 and SMTP over TLS speak TLS from the first byte.
  const std::string port = server->PeerPort();
  if (MailSrvTls != mtOff &&
      std::find(ImplicitTlsPorts.begin(), ImplicitTlsPorts.end(), port) != ImplicitTlsPorts.end()) {
    client->FUpstream = upTlsHandshake;
    StartMailSrvTls(client, server);
  }
}

bool TMailGateway::StartMailSrvTls(TMailGWClient* Client, TWSocket* Server) {
  try {
    if (!FMailSrvTlsContext) FMailSrvTlsContext = TSslContext::Client(MailSrvCaFile);
  } catch (const ESocketException& E) {
    RefuseMailServer(Client, Server, E.Message());
    return false;
  }
  Server->OnSslHandshakeDone = [this](TObject* S, uint16_t E) { MailSrvTlsDone(S, E); };
  Server->StartTls(FMailSrvTlsContext, Client->FMailHost);
  return true;
}

void TMailGateway::MailSrvTlsDone(TObject* Sender, uint16_t Error) {
  auto* server = static_cast<TWSocket*>(Sender);
  auto* client = static_cast<TMailGWClient*>(server->Owner());
  if (client->MailSrvSocket != server) return;
  if (Error != 0) {
    // Nothing of the login has gone out: it waits for the relay, which never begins.
    RefuseMailServer(client, server, "(TLS with " + client->FMailHost + ": " + server->SslErrorText() + ")");
    return;
  }
  if (!client->FGreeted) {
    client->FUpstream = upGreeting;  // implicit TLS: the greeting comes now, encrypted
    return;
  }
  BeginRelay(client, server, std::string());
}

bool TMailGateway::RelaySmtpCommand(TMailGWClient* Client, std::string& Data) {
  const std::string command = LowerCase(Trim(Data));
  if (command == "starttls" && FClientTlsContext) {
    if (Client->SslState() != ssOff) {
      Reply(Client, "503 TLS is already active");
    } else {
      Reply(Client, "220 Ready to start TLS");
      Client->StartTls(FClientTlsContext);
    }
    return true;
  }
  const bool ehlo = command.rfind("ehlo ", 0) == 0;
  if (ehlo || command.rfind("helo ", 0) == 0) {
    // A client says its name again after STARTTLS, relay host and all: the server gets the
    // name alone, as it did the first time.
    if (DelimChar != '\0') Data = Trim(ExtractField(Data, DelimChar, 0)) + kLineEnd;
    Client->FEhloReplyDue = ehlo;
    Client->FEhloReply.clear();
  }
  return false;
}

void TMailGateway::RelayEhloReply(TMailGWClient* Client, TWSocket* Server, const std::string& Data) {
  Client->FEhloReply += Data;
  const size_t end = GreetingLength(Client->FEhloReply, gtSmtp);
  if (end == 0 && Client->FEhloReply.size() < kLongestGreeting) return;
  const std::string reply = Client->FEhloReply.substr(0, end ? end : Client->FEhloReply.size());
  const std::string after = Client->FEhloReply.substr(reply.size());
  Client->FEhloReply.clear();
  Client->FEhloReplyDue = false;
  // The server's STARTTLS (if it offers one) is about its own connection; the client is offered
  // the gateway's, while it has none yet.
  std::vector<std::string> lines;
  for (size_t start = 0; start < reply.size();) {
    size_t eol = reply.find(kLineEnd, start);
    eol = eol == std::string::npos ? reply.size() : eol + 2;
    const std::string line = reply.substr(start, eol - start);
    if (!(line.size() > 4 && UpperCase(Trim(line.substr(4))) == "STARTTLS")) lines.push_back(line);
    start = eol;
  }
  if (reply.rfind("250", 0) == 0 && FClientTlsContext && Client->SslState() == ssOff && !lines.empty())
    lines.insert(lines.end() - 1, "250-STARTTLS\r\n");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    // Every line but the last says that more follow.
    if (line.size() > 3) line[3] = i + 1 < lines.size() ? '-' : ' ';
    out += line;
  }
  Forward(Server, Client, out + after);
}

void TMailGateway::MailSrvTimedOut(TMailGWClient* Client) {
  TWSocket* server = Client->MailSrvSocket;
  if (!server || Client->ClientState != csHandshake) return;
  const std::string where = HostPortText(Client->FMailHost, server->Port());
  const std::string limit = " within " + std::to_string(MailSrvTimeout) + " s";
  std::string why;
  if (server->State() != wsConnected)
    why = "(no connection to " + where + limit + ")";
  else if (Client->FUpstream == upGreeting && server->SslState() == ssOff)
    why = "(no greeting from " + where + limit +
          "; a port that speaks TLS from the first byte must be among the implicit TLS ports)";
  else
    why = "(no answer from " + where + limit + ")";
  RefuseMailServer(Client, server, why);
}

void TMailGateway::BeginRelay(TMailGWClient* Client, TWSocket* Server, const std::string& After) {
  KillTimer(Client->Handle(), kMailSrvTimer);
  if (FGatewayType == gtSmtp && LowerCase(Client->PendingCommand).rfind("ehlo", 0) == 0) {
    Client->FEhloReplyDue = true;
    Client->FEhloReply.clear();
  }
  std::string commands = Client->PendingCommand;
  for (const std::string& line : Client->FEarlyLines) commands += line;
  Client->FEarlyLines.clear();
  Server->SendText(commands);
  Client->ClientState = csRelaying;
  if (!After.empty() && Client->State() == wsConnected) Client->SendText(After);
}

namespace {

// The length of a complete reply at the start of Received, or 0 while it is incomplete. A POP3
// CAPA answer is "+OK" and lines up to ".", or one "-ERR" line; an SMTP reply is complete with
// its line whose code is followed by a blank; everything else is one line.
size_t ReplyLength(const std::string& Received, TUpstream Phase, TGatewayType Type) {
  if (Phase == upCapa && Received.rfind("+OK", 0) == 0) {
    if (Received.rfind(".\r\n", 0) == 0) return 3;
    const size_t end = Received.find("\r\n.\r\n");
    return end == std::string::npos ? 0 : end + 5;
  }
  return GreetingLength(Received, Phase == upEhlo || Type == gtSmtp ? gtSmtp : gtPop3);
}

// True when a line of Reply, after its status ("250-", "250 ") for SMTP, is Word.
bool Offers(const std::string& Reply, const std::string& Word, bool Smtp) {
  size_t start = 0;
  while (start < Reply.size()) {
    size_t end = Reply.find("\r\n", start);
    if (end == std::string::npos) end = Reply.size();
    std::string line = Reply.substr(start, end - start);
    if (Smtp) line = line.size() > 4 ? line.substr(4) : std::string();
    if (UpperCase(Trim(line)) == Word) return true;
    start = end + 2;
  }
  return false;
}

}  // namespace

void TMailGateway::Negotiate(TMailGWClient* Client, TWSocket* Server, const std::string& Reply) {
  switch (Client->FUpstream) {
    case upCapa:
      if (Reply.rfind("+OK", 0) == 0 && Offers(Reply, "STLS", false)) {
        Server->SendText("STLS\r\n");
        Client->FUpstream = upStls;
        return;
      }
      break;
    case upEhlo:
      if (Reply.rfind("250", 0) == 0 && Offers(Reply, "STARTTLS", true)) {
        Server->SendText("STARTTLS\r\n");
        Client->FUpstream = upStarttls;
        return;
      }
      break;
    case upStls:
    case upStarttls:
      if (Reply.rfind(Client->FUpstream == upStls ? "+OK" : "220", 0) == 0) {
        Client->FUpstream = upTlsHandshake;
        StartMailSrvTls(Client, Server);
        return;
      }
      break;
    default:
      return;
  }
  // No TLS to be had from this server.
  if (MailSrvTls == mtRequire) {
    RefuseMailServer(Client, Server, "(the mail server " + Client->FMailHost + " offers no TLS)");
    return;
  }
  BeginRelay(Client, Server, std::string());
}

void TMailGateway::MailSrvSessionClosed(TObject* Sender, uint16_t) {
  auto* server = static_cast<TWSocket*>(Sender);
  auto* client = static_cast<TMailGWClient*>(server->Owner());
  if (client->MailSrvSocket != server) return;
  if (client->ClientState == csHandshake) {
    RefuseMailServer(client, server);  // it went away before it had greeted
    return;
  }
  // Everything the server sent has been relayed (a close report delivers pending data first);
  // the client closes once it has left the queue.
  client->FCloseWhenSent = true;
  if (client->AllSent()) client->Close();
}

void TMailGateway::MailSrvDataAvailable(TObject* Sender, uint16_t) {
  auto* server = static_cast<TWSocket*>(Sender);
  auto* client = static_cast<TMailGWClient*>(server->Owner());
  // The client is behind: leave the bytes with the kernel (and the server's flow control).
  if (server->Paused()) return;
  // Blocks of a bounded size, so that a session's memory stays bounded too.
  char buf[kServerBlock];
  const int n = server->Receive(buf, sizeof buf);
  if (n <= 0) return;
  if (client->ClientState == csRelaying && !OnServerSend && !client->FEhloReplyDue) {
    // The bulk of every session: from the block to the client without a copy on the way.
    Forward(server, client, buf, static_cast<size_t>(n));
    PaceRelay(client, server, n);
    return;
  }
  std::string data(buf, static_cast<size_t>(n));
  // Before the relay the gateway reads the bytes as they came, whatever the event made of them;
  // while relaying (the bulk of every session) no such copy is needed.
  const std::string received = client->ClientState == csRelaying ? std::string() : data;
  if (OnServerSend) OnServerSend(this, server, data, client->ClientState);
  if (client->ClientState == csRelaying) {
    if (client->FEhloReplyDue) {
      RelayEhloReply(client, server, data);
    } else {
      Forward(server, client, data);
      PaceRelay(client, server, n);
    }
    return;
  }
  if (client->FUpstream == upTlsHandshake) return;  // only the handshake speaks now
  // The greeting (and any reply to the gateway's own TLS negotiation) is dropped up to its
  // end, however many blocks it comes in; only then is the pending command sent, so that every
  // later reply answers the command it belongs to.
  client->FGreeting += received;
  const bool greeting = client->FUpstream == upGreeting;
  size_t end = greeting ? GreetingLength(client->FGreeting, FGatewayType)
                        : ReplyLength(client->FGreeting, client->FUpstream, FGatewayType);
  if (end == 0) {
    if (client->FGreeting.size() < kLongestGreeting) return;
    end = client->FGreeting.size();
  }
  const std::string reply = client->FGreeting.substr(0, end);
  const std::string after = client->FGreeting.substr(end);
  client->FGreeting.clear();
  if (!greeting) {
    Negotiate(client, server, reply);
    return;
  }
  client->FGreeted = true;
  if (MailSrvTls == mtOff || server->SslState() == ssOn) {
    BeginRelay(client, server, after);
    return;
  }
  // Ask for TLS before anything of the login goes out.
  if (FGatewayType == gtPop3) {
    server->SendText("CAPA\r\n");
    client->FUpstream = upCapa;
  } else {
    const std::string helo = client->PendingCommand;
    const size_t blank = helo.find(' ');
    const std::string host = blank == std::string::npos ? std::string() : Trim(helo.substr(blank + 1));
    server->SendText("EHLO " + (host.empty() ? std::string("localhost") : host) + "\r\n");
    client->FUpstream = upEhlo;
  }
}

}  // namespace qv
