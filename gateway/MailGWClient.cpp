// The relay session: a client's first command, the connection to its mail server, and the
// relay both ways.
#include "base/Strings.h"
#include "gateway/MailGW.h"

namespace qv {

namespace {

const char* const kLineEnd = "\r\n";

// A greeting that never ends its line is taken whole once it is this long, rather than held
// (and the client kept waiting) forever.
constexpr size_t kLongestGreeting = 65536;

// What one side of a session may have queued for the other before the gateway stops reading
// from it: with the line buffer, it bounds a session's memory whatever the sizes and speeds.
constexpr int64_t kSessionBuffer = 256 * 1024;
constexpr int kServerBlock = 32 * 1024;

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

void TMailGateway::ServerClientConnect(TObject*, TWSocketClient* Client, uint16_t) {
  auto* client = static_cast<TMailGWClient*>(Client);
  client->LineEnd = kLineEnd;
  client->SetLineMode(true);
  client->OnDataAvailable = [this](TObject* S, uint16_t E) { ClientDataAvailable(S, E); };
  client->OnDataSent = [this](TObject* S, uint16_t E) { ClientDataSent(S, E); };
  client->OnLineLimitExceeded = [this](TObject* S, int32_t L, bool& Clear) {
    ClientLineTooLong(S, L, Clear);
  };
  client->ClientState = csHandshake;
  client->PendingCommand.clear();
  if (OnClientConnect) OnClientConnect(this, client);
}

void TMailGateway::Forward(TWSocket* From, TWSocket* To, const std::string& Data) {
  if (To->State() != wsConnected) return;
  To->SendText(Data);
  if (To->SendQueueSize() > kSessionBuffer && From->State() == wsConnected) From->Pause();
}

void TMailGateway::ClientDataAvailable(TObject* Sender, uint16_t) {
  auto* client = static_cast<TMailGWClient*>(Sender);
  if (!client->LineMode()) {
    RelayRawBytes(client);
    return;
  }
  std::string data = client->ReceiveText();
  if (data.empty()) return;
  if (client->FDroppingLine) {  // the tail of a line that was too long before the login
    client->FDroppingLine = false;
    return;
  }
  if (OnClientSend) OnClientSend(this, client, data, client->ClientState);
  if (client->ClientState == csRelaying) {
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
  // The client has taken what was queued: read from its mail server again.
  TWSocket* server = client->MailSrvSocket;
  if (server && server->Paused() && server->State() == wsConnected) server->Resume();
}

void TMailGateway::MailSrvDataSent(TObject* Sender, uint16_t) {
  auto* server = static_cast<TWSocket*>(Sender);
  auto* client = static_cast<TMailGWClient*>(server->Owner());
  if (client->Paused() && client->State() == wsConnected) client->Resume();
}

void TMailGateway::FirstCommand(TMailGWClient* Client, const std::string& Data) {
  if (LowerCase(Data).substr(0, 4) != SrvUserIdent) {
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
    // A colon splits off the port only from the third character on ("a:1" is a host name).
    const size_t colon = host.find(':');
    if (colon != std::string::npos && colon >= 2) {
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
  Client->FGreeting.clear();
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

void TMailGateway::RefuseMailServer(TMailGWClient* Client, TWSocket* Outbound) {
  Reply(Client, SrvErrorString);
  if (Client->MailSrvSocket == Outbound) {
    Client->MailSrvSocket = nullptr;
    Client->FGreeting.clear();
  }
  Outbound->OnSessionClosed = nullptr;
  Outbound->Release();  // the client stays in its handshake and may try again
}

void TMailGateway::MailSrvSessionConnected(TObject* Sender, uint16_t Error) {
  if (Error == 0) return;
  auto* server = static_cast<TWSocket*>(Sender);
  RefuseMailServer(static_cast<TMailGWClient*>(server->Owner()), server);  // refused, unreachable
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
  const std::string received(buf, static_cast<size_t>(n));
  std::string data = received;
  if (OnServerSend) OnServerSend(this, server, data, client->ClientState);
  if (client->ClientState == csRelaying) {
    Forward(server, client, data);
    return;
  }
  // The greeting is dropped up to its end, however many blocks it comes in; only then is the
  // pending command sent, so that every later reply answers the command it belongs to.
  client->FGreeting += received;
  size_t end = GreetingLength(client->FGreeting, FGatewayType);
  if (end == 0) {
    if (client->FGreeting.size() < kLongestGreeting) return;
    end = client->FGreeting.size();
  }
  const std::string after = client->FGreeting.substr(end);
  client->FGreeting.clear();
  server->SendText(client->PendingCommand);
  client->ClientState = csRelaying;
  if (!after.empty() && client->State() == wsConnected) client->SendText(after);
}

}  // namespace qv
