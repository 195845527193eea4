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
  client->ClientState = csHandshake;
  client->PendingCommand.clear();
  if (OnClientConnect) OnClientConnect(this, client);
}

void TMailGateway::ClientDataAvailable(TObject* Sender, uint16_t) {
  auto* client = static_cast<TMailGWClient*>(Sender);
  std::string data = client->ReceiveText();
  if (data.empty()) return;
  if (OnClientSend) OnClientSend(this, client, data, client->ClientState);
  if (client->ClientState == csRelaying) {
    TWSocket* server = client->MailSrvSocket;
    if (server && server->State() == wsConnected) server->SendText(data);
    return;
  }
  FirstCommand(client, data);
}

void TMailGateway::ClientDataSent(TObject* Sender, uint16_t) {
  auto* client = static_cast<TMailGWClient*>(Sender);
  // The mail server has gone and everything it said has now left the queue.
  if (client->FCloseWhenSent) client->Close();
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
  server->LingerOnOff = wsLingerOff;
  server->ComponentOptions = server->ComponentOptions + wsoTcpNoDelay;
  server->SetAddr(addr);
  server->SetPort(port);
  // No mail server named and none configured: this client is told so; the gateway and every
  // other client go on.
  if (server->Addr().empty()) {
    RefuseMailServer(Client, server);
    return;
  }
  try {
    server->Connect();
  } catch (ESocketException&) {
    RefuseMailServer(Client, server);  // a host or port that cannot be resolved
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
  const std::string received = server->ReceiveText();
  if (received.empty()) return;
  std::string data = received;
  if (OnServerSend) OnServerSend(this, server, data, client->ClientState);
  if (client->ClientState == csRelaying) {
    if (client->State() == wsConnected) client->SendText(data);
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
