// quorvel-gateway: the mail relay gateway as a console program, without a window.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Strings.h"
#include "gateway/AuthorizeCommand.h"
#include "gateway/GatewaySettings.h"
#include "gateway/MailGW.h"
#include "net/WSocketResolve.h"
#include "platform/Files.h"
#include "platform/HiddenWindow.h"
#include "platform/LocalTime.h"
#include "platform/MessageBox.h"
#include "platform/NameService.h"
#include "platform/Process.h"
#include "platform/StopSignals.h"
#ifdef _WIN32
#include "platform/Service.h"
#endif

using namespace qv;

namespace {

// The help text is one string built from adjacent literals, and the preprocessor splices the
// service options in only on Windows, so --help prints a different text per platform.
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
    "                        smtp with --smtp; each listener its protocol's own)\n"
    "  --delim C             separator between user and host (default #; an empty value means\n"
    "                        none, and every login goes to the default server)\n"
    "  --smtp                relay SMTP instead of POP3\n"
    "  --pop3 P, --smtp-port P, --imap P\n"
    "                        listen for POP3, SMTP or IMAP clients on port P: each one given is\n"
    "                        a listener of the same gateway, and --port and --smtp are not used;\n"
    "                        --tls-port and --default-port go with the first of them\n"
    "                        (an IMAP client logs in as user#mailhost[:port] too)\n"
    "  --mailsrv-tls MODE    TLS towards the mail servers: auto (default: TLS on the ports made\n"
    "                        for it, else STLS or STARTTLS where the server offers it, else\n"
    "                        plain text), require (no login without TLS), or off\n"
    "  --mailsrv-ca FILE     also trust the CA certificates in FILE (PEM) for mail servers\n"
    "  --allow-plain-dest LIST\n"
    "                        in auto, mail servers without TLS that may still have passwords in\n"
    "                        clear (host, *.domain or a network, each with an optional :port);\n"
    "                        built in: those on this machine's own networks. A server that has\n"
    "                        once spoken TLS never gets a login in clear again\n"
    "  --implicit-tls-ports LIST\n"
    "                        mail server ports that speak TLS from the first byte, separated by\n"
    "                        commas (default 995,465,993)\n"
    "  --cert FILE           the certificate chain (PEM) the gateway shows its own clients\n"
    "  --key FILE            its private key (PEM); without --cert and --key the gateway makes a\n"
    "                        self-signed certificate for this host on first start and keeps it\n"
    "                        in $XDG_CONFIG_HOME/quorvel/ (default ~/.config/quorvel/)\n"
    "  --tls-port P          also listen on port P for clients that speak TLS from the first\n"
    "                        byte (POP3S, SMTPS, IMAPS)\n"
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
    "  --no-zero-copy        relay plain POP3 sessions by copying every byte through the gateway\n"
    "                        instead of moving it between the sockets in the kernel (splice)\n"
    "  --relay-pace MS       after a read of a bulk transfer that found nothing more, leave the\n"
    "                        mail server's bytes with the kernel for MS milliseconds and take\n"
    "                        them in one go (default 1; 0: never); TLS and copying relays only\n"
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
    "  --socks HOST[:PORT]   reach the mail servers through this SOCKS proxy (port 1080 by\n"
    "                        default; it resolves the names); --socks-level 5 (default)\n"
    "                        or 4A, --socks-user and --socks-password-file FILE (its first\n"
    "                        line; or QUORVEL_SOCKS_PASSWORD in the environment) for SOCKS 5;\n"
    "                        --socks-password PASSWORD works too, but every user can read it\n"
    "  --login-timeout S     a client that has not logged in S seconds after its connection (TLS\n"
    "                        handshake, first command, POP3's PASS) is told so and closed\n"
    "                        (default 60; 0: no limit)\n"
    "  --idle-timeout S      a relayed session where neither side sends anything for S seconds\n"
    "                        is closed on both sides (default 600, for IMAP 1860; 0: no\n"
    "                        limit)\n"
    "  --mailsrv-timeout S   a mail server has S seconds from the login to the relay: connection,\n"
    "                        greeting, TLS (default 60; 0: no limit)\n"
    "  --config FILE         read the settings from FILE instead of the control application's\n"
    "                        $XDG_CONFIG_HOME/quorvelapp.ini (default ~/.config/quorvelapp.ini)\n"
    "  --no-config           read no settings file\n"
    "  --authorize NAME      authorise the OAuth account [account NAME] of the settings file:\n"
    "                        reads the local password from standard input, prints the address\n"
    "                        of the consent page after 'Open: ', waits for the provider's answer\n"
    "                        and keeps the refresh token sealed under that password\n"
    "  --redirect-port P     the loopback port for that answer (default: a free one)\n"
    "  --device              with --authorize: the device authorization grant instead, for a\n"
    "                        machine without a browser ('Open: ' address and 'Code: ' to enter)\n"
#ifdef _WIN32
    "  --install-service     install the gateway as the Windows service QuorvelGateway, started\n"
    "                        with the machine, with the settings of --config FILE (default\n"
    "                        %ProgramData%\\Quorvel\\gateway.ini, written when missing); its log\n"
    "                        is gateway.log beside them\n"
    "  --uninstall-service   stop and remove that service\n"
#endif
    "  -h, --help            show this text\n"
    "  -V, --version         show the version\n"
    "\n"
    "The settings file is the one the control application writes; the options override it.\n"
    "Its sections and keys (see quorvel-gateway(1)): [config] addr, pop3 (the port), maxi (the\n"
    "client limit); [gateway] protocol (pop3, smtp or imap), pop3port, smtpport, imapport,\n"
    "defaultserver, defaultport, delim, implicittlsports, implicittlsafter, logformat, zerocopy\n"
    "(1/0), relaypace; [tls] mailsrvtls, mailsrvca, pinning (1/0), clienttls (1/0), cert, key,\n"
    "tlsport, allowplain; [access] allow,\n"
    "allowdest, denydest, maxperaddress, logintimeout, idletimeout, mailsrvtimeout, socks,\n"
    "sockslevel, socksuser, sockspassword, sockspasswordfile.\n"
    "--allow-dest, --deny-dest and --allow-plain-dest add to the file's lists. A file that holds\n"
    "a secret and that others may read is warned about. A key it does not know is reported\n"
    "with its line and left alone; a value it cannot use is a usage error.\n"
    "\n"
    "Ports are numbers from 1 to 65535 or service names (--port and --tls-port also 0: a free\n"
    "port the system chooses). Options take their value after a blank or after '='.\n"
    "\n"
    "One line on standard output per start, stop, accepted client and ended session (client,\n"
    "user, mail server, TLS, bytes each way, duration and how it ended). SIGINT or SIGTERM stops\n"
    "the gateway. The exit status is 0 after a stop, 1 when it cannot listen, 2 for a wrong\n"
    "option.\n";

// Exits with status 2, the one the help text gives for a wrong option. Being noreturn, a call can
// stand alone after an if, and the code after it may rely on the check having passed.
[[noreturn]] void Usage(const std::string& Problem) {
  std::fprintf(stderr, "quorvel-gateway: %s\nTry 'quorvel-gateway --help'.\n", Problem.c_str());
  std::exit(2);
}

// What a start reads: the settings file (named, or the control application's when it exists),
// then the options over it. Warnings about the file are told and left; a value that cannot be
// used ends the program before it listens.
struct TStart {
  TGatewaySettings Settings;
  std::string SettingsFile;  // the file read, or empty
  std::string Authorize;     // --authorize: the account whose consent flow to run
  // 0 when --redirect-port is absent or is given as 0, which the help text calls a free port; only
  // the browser flow of --authorize reads it.
  int RedirectPort = 0;
  bool Device = false;  // --device: by the device authorization grant
  // Windows: install or remove the service, or run as it (the service manager's command line).
  enum TMode { mRun, mInstallService, mUninstallService, mService } Mode = mRun;
};

#ifdef _WIN32
// The name is used to install, to remove and to run the service, and it appears in the sc command
// that the install prints.
constexpr char kServiceName[] = "QuorvelGateway";

// Default --config of the install and service modes, joined with a backslash because this code is
// built only on Windows.
std::string ServiceSettingsFile() { return MachineConfigDir() + "\\gateway.ini"; }

// What the install writes when the service has no settings yet.
constexpr char kServiceSettings[] =
    "; Settings of the Windows service QuorvelGateway; quorvel-gateway(1) lists every key.\r\n"
    "; After a change: sc stop QuorvelGateway, then sc start QuorvelGateway\r\n"
    "[config]\r\n"
    "; The port mail clients use (110 is POP3's own) and how many may be served at a time.\r\n"
    "pop3=110\r\n"
    "maxi=50\r\n"
    "[gateway]\r\n"
    "; Listeners of all three protocols in the one service (each one given replaces pop3):\r\n"
    ";pop3port=110\r\n"
    ";smtpport=25\r\n"
    ";imapport=143\r\n"
    "[tls]\r\n"
    "; TLS towards the mail servers wherever they offer it: auto, require or off.\r\n"
    "mailsrvtls=auto\r\n"
    "[access]\r\n"
    "; Without allow, this machine and the machines of its own networks may use the gateway.\r\n"
    ";allow=192.168.1.0/24, fd00::/8\r\n";

// Returns 0 after the install and 1 when the settings file or the service cannot be made. An
// existing settings file is kept as it is; only a missing one gets kServiceSettings.
int InstallTheService(const std::string& SettingsFile) {
  try {
    // Only the default path gets its folder made here; the folder of a file named by --config must
    // already exist, or the write throws and the install returns 1.
    if (SettingsFile == ServiceSettingsFile()) MakeFolder(MachineConfigDir());
    if (!PathExists(SettingsFile))
      WriteWholeFile(SettingsFile, kServiceSettings, TFileAccess::Public);
  } catch (const Exception& E) {
    std::fprintf(stderr, "quorvel-gateway: %s\n", E.Message().c_str());
    return 1;
  }
  // An empty result means success, otherwise it holds the reason. The quotes around the file keep
  // a path with blanks as one argument on the service's command line.
  const std::string failed =
      InstallService({kServiceName, "Quorvel mail gateway",
                      "Relays mail clients to the mail servers named in their logins (POP3, SMTP, "
                      "IMAP), with TLS and OAuth towards the servers.",
                      "--service --config \"" + SettingsFile + "\""});
  if (!failed.empty()) {
    std::fprintf(stderr, "quorvel-gateway: %s\n", failed.c_str());
    return 1;
  }
  std::printf("installed the service %s, settings in %s; start it with: sc start %s\n",
              kServiceName, SettingsFile.c_str(), kServiceName);
  return 0;
}
#endif

// Two passes. The loop acts at once on the options that are the program's own and keeps the others
// in order. Those are applied only after the settings file is read, so the options override the
// file wherever --config stands among them.
TStart ParseCommandLine(int Argc, char** Argv) {
  struct TOption {
    std::string Name;
    bool HasValue;
    std::string Value;
  };
  std::vector<TOption> options;
  std::string config, authorize;
  int redirectPort = 0;
  bool noConfig = false, device = false;
  TStart::TMode mode = TStart::mRun;
  std::vector<std::string> args(Argv + 1, Argv + Argc);
  for (size_t i = 0; i < args.size(); ++i) {
    TOption o{args[i], false, ""};
    // Only long options are split at '=': "--port=995" gives Name "--port" and Value "995".
    // "--delim=" gives an empty Value with HasValue true, which --delim takes to mean no
    // separator; "-h=x" stays one unknown name.
    if (const size_t eq = o.Name.find('='); o.Name.rfind("--", 0) == 0 && eq != std::string::npos) {
      o.Value = o.Name.substr(eq + 1);
      o.Name = o.Name.substr(0, eq);
      o.HasValue = true;
    }
    // Unknown names are reported only after the loop, so --help or -V anywhere prints and exits 0,
    // unless an option before it took it as its value.
    if (o.Name == "--help" || o.Name == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (o.Name == "--version" || o.Name == "-V") {
      std::printf("quorvel-gateway %s\n", QV_VERSION);
      std::exit(0);
    }
    if (o.Name == "--no-config") {
      noConfig = true;
      continue;
    }
    if (o.Name == "--device") {
      device = true;
      continue;
    }
#ifdef _WIN32
    // Each of the three sets the mode, so the last one given wins.
    if (o.Name == "--install-service" || o.Name == "--uninstall-service" || o.Name == "--service") {
      mode = o.Name == "--install-service"     ? TStart::mInstallService
             : o.Name == "--uninstall-service" ? TStart::mUninstallService
                                               : TStart::mService;
      continue;
    }
#endif
    // When the value is not joined by '=', the next argument is taken whatever it looks like:
    // "--port --smtp" makes "--smtp" the port. A value-taking option as the last argument is a
    // usage error.
    const bool wantsValue = o.Name == "--config" || o.Name == "--authorize" ||
                            o.Name == "--redirect-port" || OptionTakesValue(o.Name);
    if (wantsValue && !o.HasValue) {
      if (i + 1 >= args.size()) Usage("option '" + o.Name + "' needs a value");
      o.Value = args[++i];
      o.HasValue = true;
    }
    if (o.Name == "--config") {
      if (o.Value.empty()) Usage("--config needs a file");
      config = o.Value;
    } else if (o.Name == "--authorize") {
      if (Trim(o.Value).empty()) Usage("--authorize needs the name of an account");
      authorize = Trim(o.Value);
    } else if (o.Name == "--redirect-port") {
      const std::string p = Trim(o.Value);
      // At most five digits, so std::stoi cannot overflow. "99999" passes the length test but
      // fails the 65535 bound. A sign is refused by the digit test. Blanks around the number are
      // trimmed away.
      if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(p) > 65535)
        Usage("--redirect-port takes a port from 0 to 65535, not '" + o.Value + "'");
      redirectPort = std::stoi(p);
    } else {
      // Unknown names land here too, with their value, and are refused only once ApplyOption sees
      // them.
      options.push_back(o);
    }
  }

  TStart start;
  start.Mode = mode;
#ifdef _WIN32
  // Removing the service reads no settings, so a broken settings file cannot block the uninstall.
  if (mode == TStart::mUninstallService) return start;
  // The service's own settings file, made at the install when it is missing.
  if (mode != TStart::mRun && config.empty() && !noConfig) config = ServiceSettingsFile();
  if (mode == TStart::mInstallService) {
    start.SettingsFile = AbsolutePath(config);  // the service starts in another folder
    return start;
  }
#endif
  start.Authorize = authorize;
  start.RedirectPort = redirectPort;
  start.Device = device;
  // Checked after the loop, so --device may come before or after --authorize.
  if (device && authorize.empty()) Usage("--device goes with --authorize NAME");
  TSettingsProblems problems;
  if (!config.empty()) {
    // A file named by --config must be readable or the start is a usage error. The shared file is
    // used only when readable and is silently skipped otherwise.
    if (const std::string why = UnreadableReason(config); !why.empty())
      Usage("cannot read --config " + config + ": " + why);
    start.SettingsFile = config;
  } else if (!noConfig && FileReadable(SharedSettingsFile())) {
    start.SettingsFile = SharedSettingsFile();
  }
  // The order of layers is file, then environment, then options; each later one overwrites the
  // earlier.
  if (!start.SettingsFile.empty())
    ReadSettingsFile(start.SettingsFile, TSettingsReader::Console, start.Settings, problems);
  // Above the file and below the options, where a service manager puts secrets.
  if (const std::string password = EnvironmentValue("QUORVEL_SOCKS_PASSWORD"); !password.empty())
    start.Settings.SocksPassword = password;
  // A false result is taken as an unknown name. Problems with values collect in problems and are
  // reported together below.
  for (const TOption& o : options) {
    if (!ApplyOption(o.Name, o.HasValue ? &o.Value : nullptr, start.Settings, problems))
      Usage("unknown option '" + o.Name + "'");
  }
  // Warnings are printed and the start goes on. Every error is printed, the last through Usage, so
  // the hint to try --help comes once at the end and the exit status is 2. With three errors, two
  // plain lines come first, then the third with the hint.
  CheckSettings(start.Settings, problems);
  for (const std::string& w : problems.Warnings)
    std::fprintf(stderr, "quorvel-gateway: %s\n", w.c_str());
  if (!problems.Errors.empty()) {
    for (size_t i = 0; i + 1 < problems.Errors.size(); ++i)
      std::fprintf(stderr, "quorvel-gateway: %s\n", problems.Errors[i].c_str());
    Usage(problems.Errors.back());
  }
  return start;
}

// Read by Log and by the session-end handler; RunGateway sets it from the settings before the
// first line is logged.
bool gJson = false;
// Where the log's lines and the running gateway's complaints go: the standard streams, or the
// log file of the service.
FILE* gOut = stdout;
FILE* gErr = stderr;

// One log line: the time and the words, or one JSON object with the time, the event and Fields
// (already JSON, each with its leading comma).
void Log(const std::string& Event, const std::string& Words, const std::string& Fields = "") {
  // Event goes in as it stands, between quotes; the callers give it fixed names such as "started".
  // Each line is flushed at once so a file or pipe follows the log as it happens.
  if (gJson)
    std::fprintf(gOut, "{\"time\":%s,\"event\":\"%s\"%s}\n", JsonString(LocalTimeText()).c_str(),
                 Event.c_str(), Fields.c_str());
  else
    std::fprintf(gOut, "%s %s\n", LocalTimeText().c_str(), Words.c_str());
  std::fflush(gOut);
}

// Turns each CRLF into ": ", so a reason of several lines stays one log line: "a\r\nb" becomes "a:
// b". A lone "\n" is left as it is.
std::string OneLine(std::string Text) {
  for (size_t p; (p = Text.find("\r\n")) != std::string::npos;) Text.replace(p, 2, ": ");
  return Text;
}

// Any type that is neither SMTP nor IMAP is named pop3.
const char* ProtocolName(TGatewayType Type) {
  return Type == gtSmtp ? "smtp" : Type == gtImap ? "imap" : "pop3";
}

// Where the gateway listens: the listener of each protocol given (--pop3, --smtp-port, --imap),
// or else one, of the protocol set (--smtp, [gateway] protocol), on --port.
struct TListener {
  TGatewayType Type;
  std::string Port;
};
// The order is POP3, SMTP, IMAP, and only those with a port are kept. "--smtp-port 25 --imap 143"
// gives two listeners, SMTP first, and Port and Protocol go unused. Without any of them, one
// listener of Protocol on Port is made.
std::vector<TListener> Listeners(const TGatewaySettings& S) {
  std::vector<TListener> listeners;
  for (const TListener& l : {TListener{gtPop3, S.Pop3Port}, TListener{gtSmtp, S.SmtpPort},
                             TListener{gtImap, S.ImapPort}})
    if (!l.Port.empty()) listeners.push_back(l);
  if (listeners.empty()) listeners.push_back({S.Protocol, S.Port});
  return listeners;
}

// The log's handlers on a gateway.
void Attach(TMailGateway& Gateway) {
  // Each handler builds both forms of its line, words and JSON fields, and Log picks one by gJson;
  // Report().Client names the client in both.
  Gateway.OnClientError = [](TObject*, TMailGWClient* Client, const std::string& Text) {
    Log("client-error", "client " + Client->Report().Client + " ended: " + Text,
        ",\"client\":" + JsonString(Client->Report().Client) + ",\"reason\":" + JsonString(Text));
  };
  Gateway.OnClientConnect = [](TObject*, TMailGWClient* Client) {
    Log("client", "client " + Client->Report().Client,
        ",\"client\":" + JsonString(Client->Report().Client));
  };
  Gateway.OnNotice = [](TObject*, TMailGWClient* Client, const TWords& Words) {
    const std::string text = English(Words);
    Log("notice", "client " + Client->Report().Client + ": " + text,
        ",\"client\":" + JsonString(Client->Report().Client) + ",\"text\":" + JsonString(text));
  };
  // The JSON form is a whole object from SessionReportJson, time included, so it is written
  // directly rather than through Log, and flushed the same way.
  Gateway.OnSessionEnd = [](TObject*, TMailGWClient*, const TSessionReport& Report) {
    if (gJson) {
      std::fprintf(gOut, "%s\n", SessionReportJson(Report, LocalTimeText()).c_str());
      std::fflush(gOut);
    } else {
      Log("session-end", SessionReportText(Report));
    }
  };
}

// Receives the stop request that the signal watcher posts, on the loop's thread.
class TStopWindow : public IWindowTarget {
 public:
  // The handle lives as long as this object. Any message it gets ends the loop: SIGTERM makes the
  // watcher post WM_USER, WindowProc posts the quit, and Run returns in RunGateway.
  TStopWindow() : FHandle(AllocateHWnd(this)) {}
  ~TStopWindow() { DeallocateHWnd(FHandle); }
  qv::HWND Handle() const { return FHandle; }
  void WindowProc(TMessage&) override { PostQuitMessage(0); }

 private:
  qv::HWND FHandle;  // (qualified: Windows has a HWND of its own)
};

// The gateway itself, until it is asked to stop.
int RunGateway(const TStart& start) {
  const TGatewaySettings& options = start.Settings;
  // Raised before any listener opens a socket.
  RaiseDescriptorLimit();
  TStopWindow stop;
  // If the signals cannot be taken over, the program exits with 1 before any listener is opened.
  if (!PostStopSignals(stop.Handle(), WM_USER)) {
    std::fprintf(gErr, "quorvel-gateway: cannot take over SIGINT and SIGTERM\n");
    return 1;
  }
  // Message boxes become lines on the error stream; the handler returns true only for mbError.
  SetMessageBoxService([](TMessageBoxKind Kind, const std::string& Text) {
    std::fprintf(gErr, "quorvel-gateway: %s\n", Text.c_str());
    return Kind == mbError;
  });

  // Set before the first Log call so that every line of this run has one format.
  gJson = options.Json;
  // One gateway for each listener, all on this loop, with the same settings and one log.
  std::vector<std::unique_ptr<TMailGateway>> gateways;
  for (const TListener& listener : Listeners(options)) {
    // Each listener gets a full copy of the settings, with only the protocol and the port changed.
    TGatewaySettings settings = options;
    settings.Protocol = listener.Type;
    settings.Port = listener.Port;
    if (!gateways.empty()) {  // what belongs to one protocol is the first listener's
      settings.TlsPort.clear();
      settings.DefMailSrvPort.clear();
    }
    auto gateway = std::make_unique<TMailGateway>(nullptr);
    try {
      // The one failure expected here is taken as a certificate problem. Returning 1 destroys the
      // gateways already started, which are held in the vector.
      ApplySettings(settings, *gateway);
    } catch (const Exception& E) {
      std::fprintf(gErr, "quorvel-gateway: no certificate for TLS with the clients: %s\n",
                   E.Message().c_str());
      return 1;
    }
    Attach(*gateway);
    // Each listener after the first is joined by ShareBrakes to the first one's.
    if (!gateways.empty()) gateway->ShareBrakes(*gateways.front());
    // An empty result means the listener is up; any failure ends the whole run with 1, even when
    // other listeners already started.
    const std::string refused = gateway->Start();
    if (!refused.empty()) {
      std::fprintf(gErr, "quorvel-gateway: cannot listen on %s:%s: %s\n", options.Addr.c_str(),
                   listener.Port.c_str(), OneLine(refused).c_str());
      return 1;
    }
    // GetSockPort gives the bound port, so with port 0 the log shows the one the system chose.
    const std::string listening = HostPortText(options.Addr, gateway->Server()->GetSockPort());
    const std::string tlsListening =
        gateway->TlsServer() ? HostPortText(options.Addr, gateway->TlsServer()->GetSockPort())
                             : std::string();
    // Checked per listener and regardless of case, so each listening address gets its own warning.
    for (const std::string& a : options.AllowClients)
      if (LowerCase(a) == "any")
        std::fprintf(gErr,
                     "quorvel-gateway: warning: allow any: every machine that can reach %s may "
                     "relay through this gateway\n",
                     listening.c_str());
    Log("started",
        "started: " + UpperCase(ProtocolName(listener.Type)) + " gateway on " + listening +
            (tlsListening.empty() ? "" : ", TLS on " + tlsListening),
        std::string(",\"protocol\":\"") + ProtocolName(listener.Type) +
            "\",\"listen\":" + JsonString(listening) +
            (tlsListening.empty() ? "" : ",\"tls_listen\":" + JsonString(tlsListening)));
    gateways.push_back(std::move(gateway));
  }
  // Logged once, after the started lines of all listeners.
  if (!start.SettingsFile.empty())
    Log("settings", "settings from " + start.SettingsFile,
        ",\"file\":" + JsonString(start.SettingsFile));
#ifdef _WIN32
  // Called only once every listener has started.
  ServiceRunning();
#endif
  // Returns after the stop window posts the quit. The gateways are closed first, then
  // ProcessMessages handles what the closing posted before the gateways are destroyed, and only
  // then is the stop logged.
  TMessageLoop::Current().Run();
  for (auto& gateway : gateways) gateway->Close();
  TMessageLoop::Current().ProcessMessages();
  gateways.clear();
  Log("stopped", "stopped");
  return 0;
}

}  // namespace

// ParseCommandLine may already have exited, with 0 for --help or -V and 2 for a usage error; the
// mode chooses the rest.
int main(int Argc, char** Argv) {
  const TStart start = ParseCommandLine(Argc, Argv);
#ifdef _WIN32
  switch (start.Mode) {
    case TStart::mInstallService:
      return InstallTheService(start.SettingsFile);
    case TStart::mUninstallService:
      if (const std::string failed = UninstallService(kServiceName); !failed.empty()) {
        std::fprintf(stderr, "quorvel-gateway: %s\n", failed.c_str());
        return 1;
      }
      std::printf("removed the service %s\n", kServiceName);
      return 0;
    case TStart::mService: {
      // The log beside the settings.
      const std::string& settings = start.SettingsFile;
      // The log goes in the folder of the settings file: "D:\q\gw.ini" gives "D:\q\gateway.log". A
      // name without a folder gives ".\gateway.log".
      const size_t slash = settings.find_last_of("\\/");
      const std::string log =
          (slash == std::string::npos ? std::string(".") : settings.substr(0, slash)) +
          "\\gateway.log";
      // When the log file opens, both streams go to it; otherwise they stay as they are. A result
      // of -1 is taken as a start outside the service manager and ends with 2.
      const int code = RunAsService(kServiceName, log, [&start](FILE* Log) {
        if (Log) gOut = gErr = Log;
        return RunGateway(start);
      });
      if (code != -1) return code;
      std::fprintf(stderr,
                   "quorvel-gateway: --service is the service manager's; install the service "
                   "with --install-service\n");
      return 2;
    }
    case TStart::mRun:
      break;
  }
#endif
  // The consent flow runs instead of the gateway, with the file and the options already applied.
  // Only the browser flow takes the redirect port.
  if (!start.Authorize.empty())
    return start.Device ? AuthorizeAccountByDevice(start.Settings, start.Authorize)
                        : AuthorizeAccount(start.Settings, start.Authorize, start.RedirectPort);
  return RunGateway(start);
}
