// TMailGateway: properties per flavour, starting and stopping, background exceptions.
#include "gateway/MailGW.h"

#include "base/Strings.h"
#include "platform/LocalAddress.h"
#include "platform/MessageBox.h"

namespace qv {

namespace {

const char* const kBusy = "Sorry, too many clients connected";

struct TFlavour {
  const char* Hello;
  const char* UserIdent;
  const char* Error;
  const char* Port;
};

constexpr TFlavour kFlavours[] = {
    {"+OK POP3 Gateway ready", "user", "-ERR Invalid Command", "pop3"},
    {"220 SMTP Gateway ready", "helo", "500 command not recognized", "smtp"},
    // IMAP: the greeting gets the capabilities at Start; failures of the login are answered
    // "TAG NO" + this; the gateway's dialog answers every other command itself.
    {"* OK IMAP Gateway ready", "login", "Login failed", "imap"},
};

}  // namespace

TMailGateway::TMailGateway(TComponent* AOwner) : TComponent(AOwner) {
  FServer = new TWSocketServer(this);
  FServer->BannerToBusy = kBusy;
  FServer->MaxClients = 50;
  FServer->SetAddr("0.0.0.0");
  FServer->Banner = kFlavours[gtPop3].Hello;
  FServer->SetClientClass<TMailGWClient>();
  FServer->LineEnd = "\r\n";
  FServer->SetLineMode(true);
  FServer->SetProto("tcp");
  // Bursts of mail clients wait in the kernel's queue instead of in its SYN retries.
  FServer->ListenBacklog = TWSocket::MaxListenBacklog();
  FServer->OnClientConnect = [this](TObject* S, TWSocketClient* C, uint16_t E) {
    ServerClientConnect(S, C, E);
  };
  FServer->OnBgException = [this](TObject* S, Exception& E, bool& CanClose) {
    SocketBgException(S, E, CanClose);
  };
  FServer->OnClientDisconnect = [this](TObject* S, TWSocketClient* C, uint16_t E) {
    ClientReleased(S, C, E);
  };
  DefMailSrvPort = Port;
}

TMailGateway::~TMailGateway() {
  MarkDestroying();
  CloseAllClients();
  delete FServer;  // frees the remaining clients and closes the listening socket
  FServer = nullptr;
  delete FTlsServer;
  FTlsServer = nullptr;
}

void TMailGateway::SetGatewayType(TGatewayType Value) {
  if (FActive) {
    ShowMessageBox(mbError, "Component is active, first close with .close.");
    return;
  }
  if (Value == FGatewayType) return;  // texts and ports changed since survive
  const TFlavour& f = kFlavours[Value];
  SrvHelloCommand = f.Hello;
  SrvUserIdent = f.UserIdent;
  SrvErrorString = f.Error;
  Port = f.Port;
  DefMailSrvPort = Port;
  FServer->Banner = SrvHelloCommand;
  // A session's idle limit follows the protocol's own autologout, where it is the default.
  if (Value == gtImap && IdleTimeout == TGatewayOptions().IdleTimeout)
    IdleTimeout = kImapIdleTimeout;
  else if (FGatewayType == gtImap && IdleTimeout == kImapIdleTimeout)
    IdleTimeout = TGatewayOptions().IdleTimeout;
  FGatewayType = Value;
  const char* busy = Value == gtImap ? "* BYE too many clients connected" : kBusy;
  FServer->BannerToBusy = busy;
  if (FTlsServer) FTlsServer->BannerToBusy = busy;
}

void TMailGateway::ConfigureServer(TWSocketServer* Server, const std::string& ListenPort) {
  Server->OnBgException = [this](TObject* S, Exception& E, bool& CanClose) {
    SocketBgException(S, E, CanClose);
  };
  Server->MaxClients = MaxClients;
  Server->SetClientClass<TMailGWClient>();
  Server->LineEnd = "\r\n";
  Server->SetLineMode(true);
  Server->SetProto("tcp");
  Server->SetAddr(Addr);
  Server->SetPort(ListenPort);
  Server->Banner = SrvHelloCommand;
}

std::string TMailGateway::Start() {
  if (DelimChar == '\0' && DefMailServer.empty()) {
    const std::string why = "No Delimiter AND no DefMailServer is set, one of booth must set !";
    ShowMessageBox(mbError, why);
    return why;  // a refusal must not read like a success
  }
  if (FActive) return "";
  try {
    FClientTlsContext.reset();
    if (ClientTls && (!CertFile.empty() || !KeyFile.empty()))
      FClientTlsContext = TSslContext::Server(CertFile, KeyFile);
    const std::string tlsPort = ClientTls ? TlsPort : "";
    if (!tlsPort.empty() && !FClientTlsContext) return "a TLS port needs a certificate and a key";
    FMailSrvTlsContext.reset();
    FMailSrvTofuContext.reset();
    FKnownServers = std::make_unique<TKnownServers>(KnownServersFile);
    const std::string policy = ApplyPolicies();
    if (!policy.empty()) return policy;
    ConfigureServer(FServer, Port);
    FServer->Banner = Greeting(false);
    FServer->Listen();
    if (!tlsPort.empty()) {
      if (!FTlsServer) {
        FTlsServer = new TWSocketServer(this);
        FTlsServer->BannerToBusy = kBusy;
        FTlsServer->ListenBacklog = TWSocket::MaxListenBacklog();
        FTlsServer->OnClientConnect = [this](TObject* S, TWSocketClient* C, uint16_t E) {
          ServerClientConnect(S, C, E);
        };
        FTlsServer->OnClientDisconnect = [this](TObject* S, TWSocketClient* C, uint16_t E) {
          ClientReleased(S, C, E);
        };
      }
      ConfigureServer(FTlsServer, tlsPort);
      FTlsServer->MaxClients = 0;  // the gateway counts both ports (ServerClientConnect)
      try {
        FTlsServer->Listen();
      } catch (ESocketException&) {
        FServer->Close();
        throw;
      }
    }
    FDestPolicy.ListeningPorts.clear();
    for (TWSocketServer* server : {FServer, FTlsServer})
      if (server && server->State() == wsListening)
        FDestPolicy.ListeningPorts.push_back(std::stoi(server->GetSockPort()));
    FActive = true;
  } catch (ESocketException& E) {
    return E.Message();
  }
  return "";
}

std::string TMailGateway::Greeting(bool ClientTls) const {
  // IMAP's greeting says what the gateway can do before the login (RFC 9051 7.1).
  if (FGatewayType != gtImap || SrvHelloCommand.rfind("* OK ", 0) != 0) return SrvHelloCommand;
  return "* OK [CAPABILITY " +
         TImapDialog::Capabilities({FClientTlsContext != nullptr}, ClientTls) + "] " +
         SrvHelloCommand.substr(5);
}

std::string TMailGateway::ApplyPolicies() {
  FAllowAnyClient = false;
  FAllowNets.clear();
  FDestPolicy = TDestPolicy();
  const std::vector<TInterfaceAddress> own = InterfaceAddresses();
  for (const TInterfaceAddress& a : own) FDestPolicy.OwnAddresses.push_back(a.Address);
  TNetwork net;
  // This machine and the networks it is on: whom a desktop gateway serves by default, and where
  // a password may go in clear.
  FLocalNets.clear();
  for (const char* loopback : {"127.0.0.0/8", "::1"})
    if (ParseNetwork(loopback, net)) FLocalNets.push_back(net);
  for (const TInterfaceAddress& a : own)
    if (ParseNetwork(a.Address + "/" + std::to_string(a.Prefix), net)) FLocalNets.push_back(net);
  if (AllowClients.empty()) FAllowNets = FLocalNets;
  for (const std::string& text : AllowClients) {
    if (LowerCase(Trim(text)) == "any") {
      FAllowAnyClient = true;
    } else if (ParseNetwork(text, net)) {
      FAllowNets.push_back(net);
    } else {
      return "not a network of clients: '" + text + "'";
    }
  }
  FPlainAllowed.clear();
  for (auto [list, into] :
       {std::pair{&AllowDest, &FDestPolicy.Allow}, std::pair{&DenyDest, &FDestPolicy.Deny},
        std::pair{&AllowPlainDest, &FPlainAllowed}})
    for (const std::string& text : *list) {
      TDestPattern p;
      if (!ParseDestPattern(text, p)) return "not a destination pattern: '" + text + "'";
      into->push_back(p);
    }
  return "";
}

void TMailGateway::Close() {
  CloseAllClients();
  FActive = false;
}

void TMailGateway::CloseAllClients() {
  for (TWSocketServer* server : {FServer, FTlsServer}) {
    if (!server) continue;
    const int n = server->ConnectedClients();
    for (int i = 0; i < n; ++i)
      if (auto* c = static_cast<TMailGWClient*>(server->ClientAt(i))) {
        // A session still going ends by the stop; one whose last attempt failed keeps why.
        if (c->State() == wsConnected && !Ending(c->FPhase) && c->FReport.End == seClientClosed)
          c->FReport.End = seStopped;
        c->Close();
      }
    if (!Destroying()) server->Close();
  }
}

void TMailGateway::SocketBgException(TObject*, Exception& E, bool& CanClose) {
  CanClose = false;
  if (OnBgException) OnBgException(this, E, CanClose);
}

}  // namespace qv
