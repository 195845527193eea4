// quorvel-gateway: the mail relay gateway as a console program, without a window.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Strings.h"
#include "gateway/GatewayCertificate.h"
#include "gateway/MailGW.h"
#include "net/WSocketResolve.h"
#include "platform/HiddenWindow.h"
#include "platform/LocalTime.h"
#include "platform/MessageBox.h"
#include "platform/NameService.h"
#include "platform/StopSignals.h"

using namespace qv;

namespace {

const char* const kUsage =
    "Usage: quorvel-gateway [OPTION]...\n"
    "Relays mail clients to the mail server named in their login. A POP3 client logs in as\n"
    "user#mailhost[:port] (an SMTP client says HELO myhost#relayhost); the gateway connects to\n"
    "that server and logs in there as user. Without a host in the login, the default server is\n"
    "used.\n"
    "\n"
    "  --addr A              listen on address A (default 0.0.0.0)\n"
    "  --port P              listen on port P, a number or a service name (default 1110)\n"
    "  --max-clients N       at most N clients at a time, 0 for no limit (default 50)\n"
    "  --default-server HOST mail server for logins without a host\n"
    "  --default-port PORT   port of the mail servers when a login names none (default pop3,\n"
    "                        or smtp with --smtp)\n"
    "  --delim C             separator between user and host (default #; an empty value means\n"
    "                        none, and every login goes to the default server)\n"
    "  --smtp                relay SMTP instead of POP3\n"
    "  --mailsrv-tls MODE    TLS towards the mail servers: auto (default: TLS on the ports made\n"
    "                        for it, else STLS or STARTTLS where the server offers it, else\n"
    "                        plain text), require (no login without TLS), or off\n"
    "  --mailsrv-ca FILE     also trust the CA certificates in FILE (PEM) for mail servers\n"
    "  --implicit-tls-ports LIST\n"
    "                        mail server ports that speak TLS from the first byte, separated by\n"
    "                        commas (default 995,465)\n"
    "  --cert FILE           the certificate chain (PEM) the gateway shows its own clients\n"
    "  --key FILE            its private key (PEM); without --cert and --key the gateway makes a\n"
    "                        self-signed certificate for this host on first start and keeps it\n"
    "                        in $XDG_CONFIG_HOME/quorvel/ (default ~/.config/quorvel/)\n"
    "  --tls-port P          also listen on port P for clients that speak TLS from the first\n"
    "                        byte (POP3S, SMTPS)\n"
    "  --no-client-tls       offer the clients no TLS (no STLS or STARTTLS, no --tls-port)\n"
    "  --no-pinning          check every mail server's certificate strictly; by default, in\n"
    "                        auto, a server on the local network whose certificate does not\n"
    "                        verify is trusted on first use and pinned in\n"
    "                        $XDG_CONFIG_HOME/quorvel/known-servers (remove its line there to\n"
    "                        trust a new certificate)\n"
    "  --implicit-tls-after S\n"
    "                        a mail server that says nothing for S seconds after the connection\n"
    "                        is tried with TLS from the first byte (default 5; 0: never)\n"
    "  --log-format F        text (default) or json: one JSON object per line\n"
    "  --allow LIST          client networks that may use the gateway, separated by commas\n"
    "                        (10.0.0.0/8, fd00::/8, an address), or any; default: this machine\n"
    "                        and the networks of its interfaces\n"
    "  --allow-dest LIST     destinations allowed beyond the built-in rules: host, *.domain or\n"
    "                        a network, each with an optional :port ([v6net]:port)\n"
    "  --deny-dest LIST      destinations refused, in the same form\n"
    "                        (built in: never this gateway itself; for clients of other\n"
    "                        machines never this machine, loopback or link-local addresses)\n"
    "  --max-sessions-per-address N\n"
    "                        sessions one client address may have at a time (default 10;\n"
    "                        0: no limit)\n"
    "  --socks HOST:PORT     reach the mail servers through this SOCKS proxy (it resolves the\n"
    "                        names); --socks-level 5 (default) or 4A, --socks-user and\n"
    "                        --socks-password for SOCKS 5\n"
    "  --login-timeout S     a client that has not logged in after S seconds is told so and\n"
    "                        closed (default 60; 0: no limit)\n"
    "  --idle-timeout S      a relayed session where neither side sends anything for S seconds\n"
    "                        is closed on both sides (default 600; 0: no limit)\n"
    "  --mailsrv-timeout S   a mail server has S seconds from the login to the relay: connection,\n"
    "                        greeting, TLS (default 60; 0: no limit)\n"
    "  -h, --help            show this text\n"
    "  -V, --version         show the version\n"
    "\n"
    "Ports are numbers from 1 to 65535 or service names (--port and --tls-port also 0: a free\n"
    "port the system chooses). Options take their value after a blank or after '='.\n"
    "\n"
    "One line on standard output per start, stop, accepted client and ended session (client,\n"
    "user, mail server, TLS, bytes each way, duration and how it ended). SIGINT or SIGTERM stops\n"
    "the gateway. The exit status is 0 after a stop, 1 when it cannot listen, 2 for a wrong\n"
    "option.\n";

struct TOptions {
  std::string Addr = "0.0.0.0";
  std::string Port = "1110";
  int32_t MaxClients = 50;
  std::string DefaultServer;
  std::string DefaultPort;  // empty: the flavour's service name
  std::string Delim = "#";
  bool Smtp = false;
  TMailSrvTls MailSrvTls = mtAuto;
  std::string MailSrvCa;
  std::vector<std::string> ImplicitTlsPorts = {"995", "465"};
  std::string Cert;
  std::string Key;
  std::string TlsPort;
  bool ClientTls = true;
  bool Pinning = true;
  unsigned SilentServerMs = 5000;
  bool Json = false;
  unsigned LoginTimeout = 60;
  unsigned IdleTimeout = 600;
  unsigned MailSrvTimeout = 60;
  std::vector<std::string> Allow;
  std::vector<std::string> AllowDest;
  std::vector<std::string> DenyDest;
  int32_t MaxPerAddress = 10;
  std::string SocksHost;
  std::string SocksPort;
  std::string SocksLevel = "5";
  std::string SocksUser;
  std::string SocksPassword;
};

std::vector<std::string> SplitList(const std::string& Text) {
  std::vector<std::string> items;
  std::string list = Text + ",";
  for (size_t start = 0, comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
    const std::string item = Trim(list.substr(start, comma - start));
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

[[noreturn]] void Usage(const std::string& Problem) {
  std::fprintf(stderr, "quorvel-gateway: %s\nTry 'quorvel-gateway --help'.\n", Problem.c_str());
  std::exit(2);
}

// A port as the options take it: a number (0 only where AllowZero) or a known service name.
std::string CheckedPort(const std::string& Option, const std::string& Text, bool AllowZero) {
  const std::string port = Trim(Text);
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
    if (port.size() <= 5 && std::stoi(port) <= 65535 && (AllowZero || std::stoi(port) > 0)) return port;
    Usage(Option + " takes a port from " + (AllowZero ? "0" : "1") + " to 65535 or a service name, not '" + port + "'");
  }
  try {
    if (!port.empty()) {
      WSocketResolvePort(port, "tcp");
      return port;
    }
  } catch (const Exception&) {
  }
  Usage(Option + " takes a port from " + (AllowZero ? "0" : "1") + " to 65535 or a service name, not '" + port + "'");
}

// A file an option names must be readable now, not at the first client.
std::string CheckedFile(const std::string& Option, const std::string& Path) {
  if (Path.empty()) Usage(Option + " needs a file");
  errno = 0;
  if (FILE* f = std::fopen(Path.c_str(), "r")) {
    std::fclose(f);
    return Path;
  }
  Usage("cannot read " + Option + " " + Path + ": " + std::strerror(errno));
}

bool ParseCount(const std::string& Text, int32_t& Value) {
  if (Text.empty() || Text.size() > 9 || Text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  Value = std::stoi(Text);
  return true;
}

TOptions ParseOptions(int Argc, char** Argv) {
  TOptions o;
  std::vector<std::string> args(Argv + 1, Argv + Argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool hasValue = false;
    if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto take = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= args.size()) Usage("option '" + name + "' needs a value");
      return args[++i];
    };
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (name == "--version" || name == "-V") {
      std::printf("quorvel-gateway %s\n", QV_VERSION);
      std::exit(0);
    } else if (name == "--smtp") {
      o.Smtp = true;
    } else if (name == "--addr") {
      o.Addr = take();
    } else if (name == "--port") {
      o.Port = CheckedPort(name, take(), true);
    } else if (name == "--max-clients") {
      if (!ParseCount(take(), o.MaxClients)) Usage("--max-clients needs a whole number from 0");
    } else if (name == "--default-server") {
      o.DefaultServer = Trim(take());
    } else if (name == "--default-port") {
      o.DefaultPort = CheckedPort(name, take(), false);
    } else if (name == "--mailsrv-tls") {
      const std::string mode = LowerCase(Trim(take()));
      if (mode == "auto") o.MailSrvTls = mtAuto;
      else if (mode == "require") o.MailSrvTls = mtRequire;
      else if (mode == "off") o.MailSrvTls = mtOff;
      else Usage("--mailsrv-tls takes auto, require or off");
    } else if (name == "--mailsrv-ca") {
      o.MailSrvCa = CheckedFile(name, take());
      try {
        TSslContext::Client(o.MailSrvCa);
      } catch (const ESocketException& E) {
        Usage("cannot use --mailsrv-ca " + o.MailSrvCa + ": " + E.Message());
      }
    } else if (name == "--implicit-tls-ports") {
      o.ImplicitTlsPorts.clear();
      std::string list = take() + ",";
      for (size_t start = 0, comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
        const std::string port = Trim(list.substr(start, comma - start));
        int32_t number;
        if (!port.empty() && (!ParseCount(port, number) || number < 1 || number > 65535))
          Usage("--implicit-tls-ports takes port numbers separated by commas");
        if (!port.empty()) o.ImplicitTlsPorts.push_back(std::to_string(number));
      }
    } else if (name == "--cert") {
      o.Cert = CheckedFile(name, take());
    } else if (name == "--key") {
      o.Key = CheckedFile(name, take());
    } else if (name == "--tls-port") {
      o.TlsPort = CheckedPort(name, take(), true);
    } else if (name == "--no-client-tls") {
      o.ClientTls = false;
    } else if (name == "--no-pinning") {
      o.Pinning = false;
    } else if (name == "--implicit-tls-after") {
      int32_t seconds;
      if (!ParseCount(take(), seconds) || seconds > 3600)
        Usage("--implicit-tls-after needs a whole number of seconds from 0 to 3600");
      o.SilentServerMs = static_cast<unsigned>(seconds) * 1000;
    } else if (name == "--login-timeout" || name == "--idle-timeout" || name == "--mailsrv-timeout") {
      int32_t seconds;
      if (!ParseCount(take(), seconds) || seconds > 86400)
        Usage(name + " needs a whole number of seconds from 0 to 86400");
      (name == "--login-timeout" ? o.LoginTimeout : name == "--idle-timeout" ? o.IdleTimeout : o.MailSrvTimeout) =
          static_cast<unsigned>(seconds);
    } else if (name == "--allow") {
      o.Allow = SplitList(take());
      if (o.Allow.empty()) Usage("--allow needs networks, or any");
    } else if (name == "--allow-dest") {
      const auto more = SplitList(take());
      o.AllowDest.insert(o.AllowDest.end(), more.begin(), more.end());
    } else if (name == "--deny-dest") {
      const auto more = SplitList(take());
      o.DenyDest.insert(o.DenyDest.end(), more.begin(), more.end());
    } else if (name == "--max-sessions-per-address") {
      if (!ParseCount(take(), o.MaxPerAddress)) Usage("--max-sessions-per-address needs a whole number from 0");
    } else if (name == "--socks") {
      const std::string v = Trim(take());
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) Usage("--socks needs HOST:PORT");
      o.SocksHost = v.substr(0, colon);
      if (o.SocksHost.size() > 2 && o.SocksHost.front() == '[' && o.SocksHost.back() == ']')
        o.SocksHost = o.SocksHost.substr(1, o.SocksHost.size() - 2);
      o.SocksPort = v.substr(colon + 1);
    } else if (name == "--socks-level") {
      o.SocksLevel = UpperCase(Trim(take()));
      if (o.SocksLevel != "5" && o.SocksLevel != "4A") Usage("--socks-level takes 5 or 4A");
    } else if (name == "--socks-user") {
      o.SocksUser = take();
    } else if (name == "--socks-password") {
      o.SocksPassword = take();
    } else if (name == "--log-format") {
      const std::string format = LowerCase(Trim(take()));
      if (format != "text" && format != "json") Usage("--log-format takes text or json");
      o.Json = format == "json";
    } else if (name == "--delim") {
      o.Delim = take();
      if (o.Delim.size() > 1) Usage("--delim takes one character, or nothing for no separator");
    } else {
      Usage("unknown option '" + args[i] + "'");
    }
  }
  for (const std::string& a : o.Allow) {
    TNetwork net;
    if (LowerCase(a) != "any" && !ParseNetwork(a, net)) Usage("--allow: not a network: '" + a + "'");
  }
  for (const auto* list : {&o.AllowDest, &o.DenyDest})
    for (const std::string& d : *list) {
      TDestPattern p;
      if (!ParseDestPattern(d, p)) Usage("not a destination pattern: '" + d + "'");
    }
  if (!o.SocksUser.empty() && o.SocksLevel != "5") Usage("--socks-user needs SOCKS 5");
  if (o.Cert.empty() != o.Key.empty()) Usage("--cert and --key go together");
  if (!o.ClientTls && (!o.Cert.empty() || !o.TlsPort.empty()))
    Usage("--no-client-tls leaves no use for --cert, --key or --tls-port");
  if (o.Delim.empty() && o.DefaultServer.empty())
    Usage("without a separator (--delim '') every login needs --default-server");
  return o;
}

bool gJson = false;

// One log line: the time and the words, or one JSON object with the time, the event and Fields
// (already JSON, each with its leading comma).
void Log(const std::string& Event, const std::string& Words, const std::string& Fields = "") {
  if (gJson)
    std::printf("{\"time\":%s,\"event\":\"%s\"%s}\n", JsonString(LocalTimeText()).c_str(), Event.c_str(),
                Fields.c_str());
  else
    std::printf("%s %s\n", LocalTimeText().c_str(), Words.c_str());
  std::fflush(stdout);
}

std::string OneLine(std::string Text) {
  for (size_t p; (p = Text.find("\r\n")) != std::string::npos;) Text.replace(p, 2, ": ");
  return Text;
}

// Receives the stop request that the signal watcher posts, on the loop's thread.
class TStopWindow : public IWindowTarget {
 public:
  TStopWindow() : FHandle(AllocateHWnd(this)) {}
  ~TStopWindow() { DeallocateHWnd(FHandle); }
  HWND Handle() const { return FHandle; }
  void WindowProc(TMessage&) override { PostQuitMessage(0); }

 private:
  HWND FHandle;
};

}  // namespace

int main(int Argc, char** Argv) {
  const TOptions options = ParseOptions(Argc, Argv);
  TStopWindow stop;
  if (!PostStopSignals(stop.Handle(), WM_USER)) {
    std::fprintf(stderr, "quorvel-gateway: cannot take over SIGINT and SIGTERM\n");
    return 1;
  }
  SetMessageBoxService([](TMessageBoxKind Kind, const std::string& Text) {
    std::fprintf(stderr, "quorvel-gateway: %s\n", Text.c_str());
    return Kind == mbError;
  });

  auto* gateway = new TMailGateway(nullptr);
  gateway->SetGatewayType(options.Smtp ? gtSmtp : gtPop3);
  gateway->Addr = options.Addr;
  gateway->Port = options.Port;
  gateway->MaxClients = options.MaxClients;
  gateway->DefMailServer = options.DefaultServer;
  if (!options.DefaultPort.empty()) gateway->DefMailSrvPort = options.DefaultPort;
  gateway->DelimChar = options.Delim.empty() ? '\0' : options.Delim[0];
  gateway->MailSrvTls = options.MailSrvTls;
  gateway->MailSrvCaFile = options.MailSrvCa;
  gateway->ImplicitTlsPorts = options.ImplicitTlsPorts;
  if (options.ClientTls) {
    TCertificateFiles files{options.Cert, options.Key};
    if (files.Cert.empty()) {
      try {
        files = EnsureGatewayCertificate();
      } catch (const Exception& E) {
        std::fprintf(stderr, "quorvel-gateway: no certificate for TLS with the clients: %s\n",
                     E.Message().c_str());
        delete gateway;
        return 1;
      }
    }
    gateway->CertFile = files.Cert;
    gateway->KeyFile = files.Key;
    gateway->TlsPort = options.TlsPort;
  }
  gateway->PinLocalServers = options.Pinning;
  gateway->SilentServerMs = options.SilentServerMs;
  gateway->LoginTimeout = options.LoginTimeout;
  gateway->IdleTimeout = options.IdleTimeout;
  gateway->MailSrvTimeout = options.MailSrvTimeout;
  gateway->AllowClients = options.Allow;
  gateway->AllowDest = options.AllowDest;
  gateway->DenyDest = options.DenyDest;
  gateway->MaxSessionsPerAddress = options.MaxPerAddress;
  gateway->SocksServer = options.SocksHost;
  if (!options.SocksPort.empty()) gateway->SocksPort = options.SocksPort;
  gateway->SocksLevel = options.SocksLevel;
  gateway->SocksUser = options.SocksUser;
  gateway->SocksPassword = options.SocksPassword;
  gJson = options.Json;
  gateway->OnClientError = [](TObject*, TMailGWClient* Client, const std::string& Text) {
    Log("client-error", "client " + Client->Report().Client + " ended: " + Text,
        ",\"client\":" + JsonString(Client->Report().Client) + ",\"reason\":" + JsonString(Text));
  };
  gateway->OnClientConnect = [](TObject*, TMailGWClient* Client) {
    Log("client", "client " + Client->Report().Client, ",\"client\":" + JsonString(Client->Report().Client));
  };
  gateway->OnNotice = [](TObject*, TMailGWClient* Client, const std::string& Text) {
    Log("notice", "client " + Client->Report().Client + ": " + Text,
        ",\"client\":" + JsonString(Client->Report().Client) + ",\"text\":" + JsonString(Text));
  };
  gateway->OnSessionEnd = [](TObject*, TMailGWClient*, const TSessionReport& Report) {
    if (gJson) {
      std::printf("%s\n", SessionReportJson(Report, LocalTimeText()).c_str());
      std::fflush(stdout);
    } else {
      Log("session-end", SessionReportText(Report));
    }
  };

  const std::string refused = gateway->Start();
  if (!refused.empty()) {
    std::fprintf(stderr, "quorvel-gateway: cannot listen on %s:%s: %s\n", options.Addr.c_str(),
                 options.Port.c_str(), OneLine(refused).c_str());
    delete gateway;
    return 1;
  }
  const std::string listening = HostPortText(options.Addr, gateway->Server()->GetSockPort());
  const std::string tlsListening =
      gateway->TlsServer() ? HostPortText(options.Addr, gateway->TlsServer()->GetSockPort()) : std::string();
  for (const std::string& a : options.Allow)
    if (LowerCase(a) == "any")
      std::fprintf(stderr, "quorvel-gateway: warning: --allow any: every machine that can reach %s may relay "
                           "through this gateway\n", listening.c_str());
  Log("started",
      std::string("started: ") + (options.Smtp ? "SMTP" : "POP3") + " gateway on " + listening +
          (tlsListening.empty() ? "" : ", TLS on " + tlsListening),
      std::string(",\"protocol\":\"") + (options.Smtp ? "smtp" : "pop3") + "\",\"listen\":" + JsonString(listening) +
          (tlsListening.empty() ? "" : ",\"tls_listen\":" + JsonString(tlsListening)));
  TMessageLoop::Current().Run();
  gateway->Close();
  TMessageLoop::Current().ProcessMessages();
  delete gateway;
  Log("stopped", "stopped");
  return 0;
}
