/*
 * Turns a settings file and command-line options into a TGatewaySettings through one table,
 * kSettings, whose rows pair an option and a section/key with a setter that checks a value and
 * stores it. Each setter returns an empty string when the value is good, or the form it allows,
 * which Refusal turns into an error line. Sections named "account NAME" go through kAccountKeys
 * into OAuth accounts instead, and provider profiles then fill in what an account leaves out.
 * CheckSettings looks at combinations of values that no single setter can see. ApplySettings
 * copies the result onto a TMailGateway and makes a self-signed certificate when client TLS has
 * none.
 */
#include "gateway/GatewaySettings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/Exceptions.h"
#include "base/Strings.h"
#include "gateway/AccessPolicy.h"
#include "gateway/GatewayCertificate.h"
#include "gateway/MailGW.h"
#include "net/WSocketResolve.h"
#include "platform/Files.h"
#include "platform/IniProfile.h"

namespace qv {

namespace {

// A setter returns nothing when the value is good, else what the setting allows, or for a file
// kUnreadable and the system's reason.
constexpr const char* kUnreadable = "unreadable: ";
using TSetter = std::string (*)(TGatewaySettings&, const std::string&);

// Who reads a key of the file. The window reads its own section by its own rules; a few keys
// make sense for the console program only (the window is a POP3 gateway and logs to itself).
enum TReaders : uint8_t { rBoth, rConsole, rWindowOnly };

// One table row: a setting known by option, by file key, or by both. A non-null Fixed marks an
// option that takes no argument; Fixed is handed to Set instead, so --no-zero-copy passes "0" to
// Flag and ZeroCopy becomes false. A null Set is a key that is recognised but changes nothing
// here.
struct TSetting {
  const char* Option;   // nullptr: the file only
  const char* Section;  // nullptr: the command line only
  const char* Key;
  const char* Fixed;  // the value an option without one stands for
  TReaders Readers;
  TSetter Set;
};

// Only 1 to 10 decimal digits pass, so stoll cannot overflow and signs, spaces or empty text are
// refused. Value is written even when it is over Most: "70000" with Most 65535 sets Value to 70000
// and returns false.
bool WholeNumber(const std::string& Text, int64_t Most, int64_t& Value) {
  if (Text.empty() || Text.size() > 10 || Text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  Value = std::stoll(Text);
  return Value <= Most;
}

// Text of digits only must be 0..65535, or 1..65535 unless AllowZero. Any other non-empty text
// counts only when WSocketResolvePort resolves it for tcp. The port is stored as written, not as
// its number, and Port is left unchanged on refusal.
std::string PortText(const std::string& Text, bool AllowZero, std::string& Port) {
  const std::string allowed =
      std::string("a port from ") + (AllowZero ? "0" : "1") + " to 65535 or a service name";
  const std::string p = Trim(Text);
  int64_t number;
  if (!p.empty() && p.find_first_not_of("0123456789") == std::string::npos)
    return WholeNumber(p, 65535, number) && (AllowZero || number > 0) ? (Port = p, "") : allowed;
  try {
    if (!p.empty()) {
      WSocketResolvePort(p, "tcp");
      Port = p;
      return "";
    }
  } catch (const Exception&) {
  }
  return allowed;
}

// Up to one day; Value is left as it was when the text is refused.
std::string Seconds(const std::string& Text, unsigned& Value) {
  int64_t n;
  if (!WholeNumber(Trim(Text), 86400, n)) return "a whole number of seconds from 0 to 86400";
  Value = static_cast<unsigned>(n);
  return "";
}

// The cap of 999999999 keeps the value inside int32_t.
std::string Count(const std::string& Text, int32_t& Value) {
  int64_t n;
  if (!WholeNumber(Trim(Text), 999999999, n)) return "a whole number from 0";
  Value = static_cast<int32_t>(n);
  return "";
}

// On or off as the window stores its flags: an integer whose low byte is not zero, "0x" for
// hexadecimal; yes/no, true/false and on/off as a person would write them.
std::string Flag(const std::string& Text, bool& Value) {
  const std::string t = LowerCase(Trim(Text));
  if (t == "yes" || t == "true" || t == "on") return Value = true, "";
  if (t == "no" || t == "false" || t == "off") return Value = false, "";
  // Hexadecimal needs at least one digit after "0x". "0x" alone goes on as decimal digits and is
  // refused because of the 'x'.
  const bool hex = t.size() > 2 && t[0] == '0' && t[1] == 'x';
  const std::string digits = hex ? t.substr(2) : t;
  if (digits.empty() || digits.size() > 8 ||
      digits.find_first_not_of(hex ? "0123456789abcdef" : "0123456789") != std::string::npos)
    return "1 or 0 (yes or no)";
  // Only the low byte decides: "0x100" is 256, whose low byte is 0, so the flag is off; "257" has
  // low byte 1, so it is on. At most 8 digits keeps stoull inside its range.
  Value = (std::stoull(digits, nullptr, hex ? 16 : 10) & 0xFF) != 0;
  return "";
}

std::string ReadableFile(const std::string& Text, std::string& Path) {
  const std::string p = Trim(Text);
  // Empty text means no file: Path is cleared and the value is accepted.
  if (p.empty()) return Path.clear(), "";
  // The kUnreadable prefix makes Refusal word this as a read failure, not as a wrong form. Path
  // keeps its old value.
  if (const std::string why = UnreadableReason(p); !why.empty()) return kUnreadable + why;
  Path = p;
  return "";
}

std::vector<std::string> SplitList(const std::string& Text) {
  std::vector<std::string> items;
  // The extra comma lets the loop take the last item like the others. Items are trimmed and empty
  // ones dropped, so "a,, b," gives {"a", "b"}, and blank text gives an empty list.
  const std::string list = Text + ",";
  for (size_t start = 0, comma; (comma = list.find(',', start)) != std::string::npos;
       start = comma + 1)
    if (std::string item = Trim(list.substr(start, comma - start)); !item.empty())
      items.push_back(item);
  return items;
}

// Every item must parse as a destination pattern before any item is stored, so a refused list
// leaves Into as it was. The bad item is named only when there are several.
std::string DestList(const std::string& Text, std::vector<std::string>& Into) {
  const std::vector<std::string> items = SplitList(Text);
  for (const std::string& d : items) {
    TDestPattern p;
    if (!ParseDestPattern(d, p))
      return "hosts, *.domains or networks, each with an optional :port" +
             (items.size() > 1 ? " ('" + d + "' is none)" : "");
  }
  // The list replaces Into; ApplyOption is what makes repeated options add up.
  Into = items;
  return "";
}

// A listener's port; empty: no such listener.
std::string ListenerPort(const std::string& V, std::string& Into) {
  // Blank text turns the listener off; otherwise port 0 is allowed.
  if (Trim(V).empty()) return Into.clear(), std::string();
  return PortText(V, true, Into);
}

std::string Protocol(TGatewaySettings& S, const std::string& V) {
  const std::string p = LowerCase(Trim(V));
  if (p != "pop3" && p != "smtp" && p != "imap") return "pop3, smtp or imap";
  // The value is matched in any case; the fixed "smtp" of the --smtp option takes the same path.
  S.Protocol = p == "smtp" ? gtSmtp : p == "imap" ? gtImap : gtPop3;
  return "";
}

// Each option name and each section/key pair occurs in only one row, so the first match any lookup
// finds is the only one.
const TSetting kSettings[] = {
    {"--smtp", "gateway", "protocol", "smtp", rConsole, Protocol},
    // Listeners of several protocols at once, each on its own port.
    {"--pop3", "gateway", "pop3port", nullptr, rConsole,
     [](TGatewaySettings& S, const std::string& V) { return ListenerPort(V, S.Pop3Port); }},
    {"--smtp-port", "gateway", "smtpport", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) { return ListenerPort(V, S.SmtpPort); }},
    {"--imap", "gateway", "imapport", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) { return ListenerPort(V, S.ImapPort); }},
    {"--addr", "config", "addr", nullptr, rConsole,
     [](TGatewaySettings& S, const std::string& V) -> std::string {
       const std::string a = Trim(V);
       // A blank address listens on every IPv4 interface.
       S.Addr = a.empty() ? "0.0.0.0" : a;
       return "";
     }},
    {"--port", "config", "pop3", nullptr, rConsole,
     [](TGatewaySettings& S, const std::string& V) { return PortText(V, true, S.Port); }},
    {"--max-clients", "config", "maxi", nullptr, rConsole,
     [](TGatewaySettings& S, const std::string& V) { return Count(V, S.MaxClients); }},
    {nullptr, "config", "autorun", nullptr, rWindowOnly, nullptr},
    {nullptr, "config", "automin", nullptr, rWindowOnly, nullptr},
    {nullptr, "config", "autopop3", nullptr, rWindowOnly, nullptr},
    {"--default-server", "gateway", "defaultserver", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) -> std::string {
       // The server name is taken as written, without checks; blank clears the default server.
       return S.DefMailServer = Trim(V), "";
     }},
    {"--default-port", "gateway", "defaultport", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) {
       // Blank clears the default port; otherwise port 0 is refused.
       return Trim(V).empty() ? (S.DefMailSrvPort.clear(), std::string())
                              : PortText(V, false, S.DefMailSrvPort);
     }},
    {"--delim", "gateway", "delim", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) -> std::string {
       // The value is not trimmed, so a space is a valid separator. Empty means no separator,
       // which CheckSettings allows only together with a default server.
       if (V.size() > 1) return "one character, or nothing for no separator";
       return S.DelimChar = V.empty() ? '\0' : V[0], "";
     }},
    {"--log-format", "gateway", "logformat", nullptr, rConsole,
     [](TGatewaySettings& S, const std::string& V) -> std::string {
       const std::string f = LowerCase(Trim(V));
       if (f != "text" && f != "json") return "text or json";
       return S.Json = f == "json", "";
     }},
    {"--mailsrv-tls", "tls", "mailsrvtls", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) -> std::string {
       const std::string m = LowerCase(Trim(V));
       if (m == "auto")
         S.MailSrvTls = mtAuto;
       else if (m == "require")
         S.MailSrvTls = mtRequire;
       else if (m == "off")
         S.MailSrvTls = mtOff;
       else
         return "auto, require or off";
       return "";
     }},
    {"--mailsrv-ca", "tls", "mailsrvca", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) -> std::string {
       std::string path;
       if (std::string bad = ReadableFile(V, path); !bad.empty()) return bad;
       if (!path.empty()) {
         try {
           // A throwaway client context is built only to prove that the file parses as CA
           // certificates; its result is discarded.
           TSslContext::Client(path);
         } catch (const ESocketException& E) {
           return "a file of CA certificates in PEM (" + E.Message() + ")";
         }
       }
       return S.MailSrvCaFile = path, "";
     }},
    {"--implicit-tls-ports", "gateway", "implicittlsports", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) -> std::string {
       std::vector<std::string> ports;
       for (const std::string& p : SplitList(V)) {
         int64_t n;
         // Each port is stored as its number's text, so "0995" becomes "995". Zero and service
         // names are refused, and an empty list clears the ports.
         if (!WholeNumber(p, 65535, n) || n == 0) return "port numbers separated by commas";
         ports.push_back(std::to_string(n));
       }
       return S.ImplicitTlsPorts = ports, "";
     }},
    {"--implicit-tls-after", "gateway", "implicittlsafter", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) -> std::string {
       int64_t n;
       if (!WholeNumber(Trim(V), 3600, n)) return "a whole number of seconds from 0 to 3600";
       // Seconds become milliseconds: 5 gives 5000. The cap of 3600 keeps the product well inside
       // unsigned.
       return S.SilentServerMs = static_cast<unsigned>(n) * 1000, "";
     }},
    {"--no-zero-copy", "gateway", "zerocopy", "0", rBoth,
     [](TGatewaySettings& S, const std::string& V) { return Flag(V, S.ZeroCopy); }},
    {"--relay-pace", "gateway", "relaypace", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) -> std::string {
       int64_t n;
       if (!WholeNumber(Trim(V), 100, n)) return "a whole number of milliseconds from 0 to 100";
       return S.RelayPaceMs = static_cast<unsigned>(n), "";
     }},
    {"--no-client-tls", "tls", "clienttls", "0", rBoth,
     [](TGatewaySettings& S, const std::string& V) { return Flag(V, S.ClientTls); }},
    {"--cert", "tls", "cert", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) { return ReadableFile(V, S.CertFile); }},
    {"--key", "tls", "key", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) { return ReadableFile(V, S.KeyFile); }},
    {"--tls-port", "tls", "tlsport", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) {
       return Trim(V).empty() ? (S.TlsPort.clear(), std::string()) : PortText(V, true, S.TlsPort);
     }},
    {"--no-pinning", "tls", "pinning", "0", rBoth,
     [](TGatewaySettings& S, const std::string& V) { return Flag(V, S.PinLocalServers); }},
    {"--allow", "access", "allow", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) -> std::string {
       // Each item must be a network or "any" in any case. A list of only commas is stored empty,
       // and only ApplyOption reports that as an error.
       const std::vector<std::string> items = SplitList(V);
       for (const std::string& a : items) {
         TNetwork net;
         if (LowerCase(a) != "any" && !ParseNetwork(a, net))
           return "networks (10.0.0.0/8, fd00::/8, an address) or any" +
                  (items.size() > 1 ? " ('" + a + "' is none)" : "");
       }
       return S.AllowClients = items, "";
     }},
    {"--allow-dest", "access", "allowdest", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) { return DestList(V, S.AllowDest); }},
    {"--deny-dest", "access", "denydest", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) { return DestList(V, S.DenyDest); }},
    {"--max-sessions-per-address", "access", "maxperaddress", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) { return Count(V, S.MaxSessionsPerAddress); }},
    {"--login-timeout", "access", "logintimeout", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) { return Seconds(V, S.LoginTimeout); }},
    {"--idle-timeout", "access", "idletimeout", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) {
       // The flag is set before the value is checked, so even a refused value stops ApplySettings
       // from putting the IMAP default in place.
       S.IdleTimeoutGiven = true;
       return Seconds(V, S.IdleTimeout);
     }},
    {"--mailsrv-timeout", "access", "mailsrvtimeout", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) { return Seconds(V, S.MailSrvTimeout); }},
    {"--socks", "access", "socks", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) -> std::string {
       // HOST, HOST:PORT, [v6]:PORT or a bare IPv6 address; the port defaults to 1080.
       std::string host = Trim(V), port = "1080";
       // The last colon splits off a port only in a bracketed host or when it is the only colon,
       // so a bare IPv6 address keeps its colons and port 1080. "[fd00::1]:1081" gives host
       // "fd00::1" and port "1081".
       const size_t colon = host.rfind(':');
       const bool bracketed = !host.empty() && host.front() == '[';
       if (colon != std::string::npos && (bracketed || host.find(':') == colon)) {
         port = host.substr(colon + 1);
         host = host.substr(0, colon);
       }
       if (bracketed) {
         if (host.size() < 3 || host.back() != ']') return "HOST or HOST:PORT";
         host = host.substr(1, host.size() - 2);
       }
       std::string checked;
       // An empty host skips the port check. Otherwise port 0 and service names that do not
       // resolve are refused.
       if (!host.empty() && !PortText(port, false, checked).empty()) return "HOST or HOST:PORT";
       S.SocksServer = host;
       // With no proxy host the port goes back to 1080.
       S.SocksPort = host.empty() ? "1080" : checked;
       return "";
     }},
    {"--socks-level", "access", "sockslevel", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) -> std::string {
       // Matched after upper-casing, so "4a" is accepted and stored as "4A", the spelling
       // CheckSettings compares against.
       const std::string l = UpperCase(Trim(V));
       if (l != "5" && l != "4A") return "5 or 4A";
       return S.SocksLevel = l, "";
     }},
    {"--socks-user", "access", "socksuser", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) -> std::string { return S.SocksUser = V, ""; }},
    {"--socks-password", "access", "sockspassword", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) -> std::string {
       // Kept untrimmed, since spaces may be part of the password.
       return S.SocksPassword = V, "";
     }},
    {"--socks-password-file", "access", "sockspasswordfile", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) -> std::string {
       // The first line is the password, so that it needs no place on a command line.
       std::string path;
       if (std::string bad = ReadableFile(V, path); !bad.empty()) return bad;
       // Unlike other file settings, an empty path is refused here.
       if (path.empty()) return "a file that holds the password";
       std::string password;
       ReadWholeFile(path, password);
       // Only the text before the first newline counts, with one trailing CR dropped, so a file
       // with CR LF line ends gives the same password.
       password = password.substr(0, password.find('\n'));
       if (!password.empty() && password.back() == '\r') password.pop_back();
       return S.SocksPassword = password, "";
     }},
    {"--allow-plain-dest", "tls", "allowplain", nullptr, rBoth,
     [](TGatewaySettings& S, const std::string& V) { return DestList(V, S.AllowPlainDest); }},
};

// Keys whose values are secrets: a file that holds one must be its owner's alone.
bool SecretKey(const std::string& Section, const std::string& Key) {
  // Section and Key arrive in lower case. Any section starting with "account " counts, whatever
  // the name after it.
  return (Section == "access" && Key == "sockspassword") ||
         (Section.rfind("account ", 0) == 0 && Key == "client_secret");
}

// The words for a value that cannot be used: Name is the option or "[section] key".
std::string Refusal(const std::string& Name, const std::string& Value, const std::string& Verdict) {
  // A kUnreadable verdict becomes "cannot read NAME VALUE: reason". Any other becomes "NAME takes
  // VERDICT, not 'VALUE'", for example "--relay-pace takes a whole number of milliseconds from 0
  // to 100, not '500'".
  if (Verdict.rfind(kUnreadable, 0) == 0)
    return "cannot read " + Name + " " + Value + ": " + Verdict.substr(std::strlen(kUnreadable));
  return Name + " takes " + Verdict + ", not '" + Value + "'";
}

// The provider's own endpoints, scopes and mechanism, for what an account leaves out.
struct TProviderProfile {
  const char* Name;
  const char* AuthorizeUrl;
  const char* TokenUrl;
  const char* DeviceUrl;  // "" where the provider offers no device grant for mail
  const char* Scopes;
  const char* Mechanism;
};
// Rows are looked up by the account's lower-case provider name. "custom" has no row, so a custom
// account must name its own URLs, which MissingOf then asks for.
const TProviderProfile kProviders[] = {
    {"google", "https://accounts.google.com/o/oauth2/v2/auth",
     "https://oauth2.googleapis.com/token", "", "https://mail.google.com/", "xoauth2"},
    {"microsoft", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/common/oauth2/v2.0/token",
     "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode",
     "offline_access https://outlook.office.com/POP.AccessAsUser.All "
     "https://outlook.office.com/SMTP.Send",
     "xoauth2"},
};

// A provider's address: https, or http on this machine, where a test's own server may stand in.
std::string ProviderUrl(const std::string& Text, std::string& Url) {
  // The scheme matches in any case, but the address is stored as written.
  const std::string u = Trim(Text), lower = LowerCase(u);
  std::string host;
  if (lower.rfind("https://", 0) == 0) {
    Url = u;
    return "";
  }
  if (lower.rfind("http://", 0) == 0) {
    host = lower.substr(7, lower.find_first_of("/?#", 7) - 7);
    if (!host.empty() && host.front() == '[')
      host = host.substr(1, host.find(']') - 1);
    else
      host = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
    if (host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1") {
      Url = u;
      return "";
    }
  }
  return "an https address (http only on this machine)";
}

using TAccountSetter = std::string (*)(TOAuthAccount&, const std::string&);
const std::pair<const char*, TAccountSetter> kAccountKeys[] = {
    {"user",
     [](TOAuthAccount& A, const std::string& V) -> std::string { return A.User = Trim(V), ""; }},
    {"servers",
     [](TOAuthAccount& A, const std::string& V) -> std::string {
       // Each entry needs something before its last colon and a port of 1..65535 after it. Entries
       // are stored in lower case, so "Mail.Lan:995" becomes "mail.lan:995".
       std::vector<std::string> servers = SplitList(V);
       for (std::string& hp : servers) {
         const size_t colon = hp.rfind(':');
         int64_t port;
         if (colon == std::string::npos || colon == 0 ||
             !WholeNumber(hp.substr(colon + 1), 65535, port) || port == 0)
           return "host:port of mail servers, separated by commas";
         hp = LowerCase(hp);
       }
       return A.Servers = servers, "";
     }},
    {"provider",
     [](TOAuthAccount& A, const std::string& V) -> std::string {
       const std::string p = LowerCase(Trim(V));
       if (p != "google" && p != "microsoft" && p != "custom") return "google, microsoft or custom";
       return A.Provider = p, "";
     }},
    {"authorize_url",
     [](TOAuthAccount& A, const std::string& V) { return ProviderUrl(V, A.AuthorizeUrl); }},
    {"token_url",
     [](TOAuthAccount& A, const std::string& V) { return ProviderUrl(V, A.TokenUrl); }},
    {"device_url",
     [](TOAuthAccount& A, const std::string& V) { return ProviderUrl(V, A.DeviceUrl); }},
    {"client_id",
     [](TOAuthAccount& A, const std::string& V) -> std::string {
       return A.ClientId = Trim(V), "";
     }},
    {"client_secret",
     [](TOAuthAccount& A, const std::string& V) -> std::string { return A.ClientSecret = V, ""; }},
    {"scopes",
     [](TOAuthAccount& A, const std::string& V) -> std::string { return A.Scopes = Trim(V), ""; }},
    {"mechanism",
     [](TOAuthAccount& A, const std::string& V) -> std::string {
       const std::string m = LowerCase(Trim(V));
       if (m != "xoauth2" && m != "oauthbearer") return "xoauth2 or oauthbearer";
       return A.Mechanism = m, "";
     }},
};

// What an account leaves out, its provider knows.
void CompleteAccount(TOAuthAccount& A) {
  // Only blank fields are filled, so an account's own values win. Example: a microsoft account
  // with only user, servers and client_id gains all three URLs and the POP and SMTP scopes.
  for (const TProviderProfile& p : kProviders) {
    if (A.Provider != p.Name) continue;
    if (A.AuthorizeUrl.empty()) A.AuthorizeUrl = p.AuthorizeUrl;
    if (A.TokenUrl.empty()) A.TokenUrl = p.TokenUrl;
    if (A.DeviceUrl.empty()) A.DeviceUrl = p.DeviceUrl;
    if (A.Scopes.empty()) A.Scopes = p.Scopes;
    if (A.Mechanism.empty()) A.Mechanism = p.Mechanism;
  }
  // An unknown provider, "custom" or no provider at all matches no profile and gets only the
  // xoauth2 mechanism.
  if (A.Mechanism.empty()) A.Mechanism = "xoauth2";
}

// The keys a complete account still lacks, separated by commas ("" when none).
std::string MissingOf(const TOAuthAccount& A) {
  std::string missing;
  // device_url, scopes and client_secret are never required. The list follows this fixed order,
  // for example "client_id, token_url".
  const std::pair<const char*, bool> needs[] = {{"user", A.User.empty()},
                                                {"servers", A.Servers.empty()},
                                                {"client_id", A.ClientId.empty()},
                                                {"authorize_url", A.AuthorizeUrl.empty()},
                                                {"token_url", A.TokenUrl.empty()}};
  for (const auto& [key, absent] : needs)
    if (absent) missing += std::string(missing.empty() ? "" : ", ") + key;
  return missing;
}

// Account names match in any case, so [account Work] and [account work] fill one account, which
// keeps the first spelling it was given.
TOAuthAccount& AccountNamed(TGatewaySettings& Settings, const std::string& Name) {
  for (TOAuthAccount& a : Settings.OAuthAccounts)
    if (LowerCase(a.Name) == LowerCase(Name)) return a;
  // A new name appends an account. Because of the push_back, a reference returned earlier may not
  // outlive the next new account.
  Settings.OAuthAccounts.push_back(TOAuthAccount{});
  Settings.OAuthAccounts.back().Name = Name;
  return Settings.OAuthAccounts.back();
}

// The match is exact and case-sensitive. Rows that exist only in the file have no option and are
// skipped.
const TSetting* ByOption(const std::string& Name) {
  for (const TSetting& s : kSettings)
    if (s.Option && Name == s.Option) return &s;
  return nullptr;
}

}  // namespace

// Settings keeps what it already held for every key the file leaves out. A value a setter refuses
// becomes an Error. Anything left alone (stray lines, unknown sections or keys, repeated keys, a
// secret others may read) becomes a Warning, in line order.
void ReadSettingsFile(const std::string& FileName, TSettingsReader Reader,
                      TGatewaySettings& Settings, TSettingsProblems& Problems) {
  std::vector<int> strays;
  const std::vector<TIniEntry> entries = ReadIniEntries(FileName, &strays);
  // Warnings are told in the file's order, so the lines they name read downwards.
  std::vector<std::pair<int, std::string>> warnings;
  for (int line : strays)
    warnings.emplace_back(
        line, FileName + ":" + std::to_string(line) + ": not a setting (key = value); left alone");
  // seen holds section and key joined by a newline, one entry per pair. unknownSections lets each
  // unknown section be reported only once.
  std::set<std::string> seen, unknownSections;
  bool secretTold = false;
  for (const TIniEntry& e : entries) {
    const std::string where = FileName + ":" + std::to_string(e.Line) + ": ";
    const std::string section = LowerCase(e.Section), key = LowerCase(e.Key);
    // The secret warning is given once per file, at the first non-empty secret value, and only
    // when the file is readable by other users.
    if (!secretTold && !e.Value.empty() && SecretKey(section, key) && ReadableByOthers(FileName)) {
      secretTold = true;
      warnings.emplace_back(e.Line, where + "'" + e.Key +
                                        "' is a secret, and other users of this machine may read "
                                        "this file: " +
                                        MakePrivateCommand(FileName));
    }
    if (section.rfind("account ", 0) == 0) {
      // The account name is what follows "account " in the section as written, trimmed, so its
      // case is kept.
      const std::string name = Trim(e.Section.substr(8));
      TAccountSetter set = nullptr;
      for (const auto& [k, s] : kAccountKeys)
        if (key == k) set = s;
      if (!set) {
        warnings.emplace_back(
            e.Line, where + "unknown key '" + e.Key + "' in [" + e.Section + "]; left alone");
      } else if (!seen.insert("account " + LowerCase(name) + "\n" + key).second) {
        warnings.emplace_back(
            e.Line, where + "'" + e.Key + "' again in [" + e.Section + "]; the first one counts");
      } else if (const std::string allowed = set(AccountNamed(Settings, name), e.Value);
                 !allowed.empty()) {
        Problems.Errors.push_back(where +
                                  Refusal("[" + e.Section + "] " + e.Key, e.Value, allowed));
      }
      continue;
    }
    const TSetting* setting = nullptr;
    bool sectionKnown = false;
    // Any row of the section makes it known, so a wrong key in a known section warns about the key
    // and not about the section.
    for (const TSetting& s : kSettings) {
      if (!s.Section || section != s.Section) continue;
      sectionKnown = true;
      if (key == s.Key) setting = &s;
    }
    if (!setting) {
      if (!sectionKnown && unknownSections.insert(section).second)
        warnings.emplace_back(e.Line, where + "unknown section [" + e.Section + "]; left alone");
      else if (sectionKnown)
        warnings.emplace_back(
            e.Line, where + "unknown key '" + e.Key + "' in [" + e.Section + "]; left alone");
      continue;
    }
    // The profile reader takes a key's first line; a second one would be silently ignored.
    if (!seen.insert(section + "\n" + key).second) {
      warnings.emplace_back(
          e.Line, where + "'" + e.Key + "' again in [" + e.Section + "]; the first one counts");
      continue;
    }
    // An empty value is the setting's default (a settings editor leaves a cleared field so),
    // except for the separator, where nothing means no separator.
    if (!setting->Set || (e.Value.empty() && key != "delim")) continue;
    // The window applies only rBoth rows; the console applies rBoth and rConsole rows. A skipped
    // key has already been marked as seen and raises no warning.
    if (Reader == TSettingsReader::Window && (setting->Readers != rBoth)) continue;
    if (Reader == TSettingsReader::Console && setting->Readers == rWindowOnly) continue;
    if (const std::string allowed = setting->Set(Settings, e.Value); !allowed.empty())
      Problems.Errors.push_back(where + Refusal("[" + e.Section + "] " + e.Key, e.Value, allowed));
  }
  // Pairs sort by line number first, which puts the stray-line warnings among the others in file
  // order.
  std::sort(warnings.begin(), warnings.end());
  for (auto& [line, text] : warnings) Problems.Warnings.push_back(std::move(text));
  // Completion waits for the whole file, so a provider may come after the URLs it supplies.
  // Accounts that were in Settings before this call are completed too.
  for (TOAuthAccount& a : Settings.OAuthAccounts) CompleteAccount(a);
}

// Checks one value as the file would give it, without touching real settings: the matching setter
// runs on a scratch account or a scratch TGatewaySettings. Empty values are checked too. Unknown
// keys, rows without a setter and unknown account keys all get "is not a setting".
std::string CheckSettingValue(const std::string& Section, const std::string& Key,
                              const std::string& Value) {
  if (LowerCase(Section).rfind("account ", 0) == 0) {
    for (const auto& [key, set] : kAccountKeys) {
      if (LowerCase(Key) != key) continue;
      TOAuthAccount scratch;
      const std::string verdict = set(scratch, Value);
      return verdict.empty() ? "" : Refusal("[" + Section + "] " + Key, Value, verdict);
    }
  }
  for (const TSetting& s : kSettings) {
    if (!s.Section || LowerCase(Section) != s.Section || LowerCase(Key) != s.Key || !s.Set)
      continue;
    TGatewaySettings scratch;
    const std::string verdict = s.Set(scratch, Value);
    return verdict.empty() ? "" : Refusal("[" + Section + "] " + Key, Value, verdict);
  }
  return "[" + Section + "] " + Key + " is not a setting";
}

// Builds an account from an editor's fields as the file would, but skips empty values as cleared
// fields. Each bad value is reported and left out. Then the provider fills in its defaults, and
// any required key still missing is reported in one line. Example: provider google with only user
// and servers gives "[account N] needs client_id".
std::vector<std::string> CheckAccount(
    const std::string& Name, const std::vector<std::pair<std::string, std::string>>& Fields) {
  std::vector<std::string> problems;
  TOAuthAccount account;
  account.Name = Name;
  for (const auto& [key, value] : Fields) {
    if (value.empty()) continue;
    if (const std::string refusal = CheckSettingValue("account " + Name, key, value);
        !refusal.empty()) {
      problems.push_back(refusal);
      continue;
    }
    for (const auto& [k, set] : kAccountKeys)
      if (LowerCase(key) == k) set(account, value);
  }
  CompleteAccount(account);
  if (const std::string missing = MissingOf(account); !missing.empty())
    problems.push_back("[account " + Name + "] needs " + missing);
  return problems;
}

// True for options that take the next argument. Options with a fixed value, and unknown names,
// take none.
bool OptionTakesValue(const std::string& Name) {
  const TSetting* s = ByOption(Name);
  return s && !s->Fixed;
}

// Returns false only for an unknown option; every known option returns true, with any refusal put
// in Problems. Value must be non-null for an option without a fixed value.
bool ApplyOption(const std::string& Name, const std::string* Value, TGatewaySettings& Settings,
                 TSettingsProblems& Problems) {
  const TSetting* s = ByOption(Name);
  if (!s) return false;
  if (s->Fixed && Value) {
    Problems.Errors.push_back("option '" + Name + "' takes no value");
    return true;
  }
  // A fixed option given a value has already returned, so here Value is used only by options that
  // need one.
  const std::string value = s->Fixed ? s->Fixed : *Value;
  // The destination rules add up over several options, as lists on one line do.
  std::vector<std::string>* list = Name == "--allow-dest"         ? &Settings.AllowDest
                                   : Name == "--deny-dest"        ? &Settings.DenyDest
                                   : Name == "--allow-plain-dest" ? &Settings.AllowPlainDest
                                                                  : nullptr;
  // The list setters replace their list, so the old items are saved and later put back in front.
  // "--deny-dest a --deny-dest b" gives {a, b}, and items from the file stay ahead of option
  // items. --allow is not in this group and replaces its list.
  std::vector<std::string> before = list ? *list : std::vector<std::string>();
  if (const std::string allowed = s->Set(Settings, value); !allowed.empty()) {
    Problems.Errors.push_back(Refusal(Name, value, allowed));
    return true;
  }
  // "--allow ," leaves AllowClients empty, which would mean the default networks; on the command
  // line that is an error.
  if (Name == "--allow" && Settings.AllowClients.empty())
    Problems.Errors.push_back("--allow needs networks, or any");
  if (list && !before.empty()) list->insert(list->begin(), before.begin(), before.end());
  if (Name == "--socks-password")
    Problems.Warnings.push_back(
        "--socks-password can be read by every user of this machine (in the process "
        "list): --socks-password-file FILE or QUORVEL_SOCKS_PASSWORD keep it out of sight");
  return true;
}

// Adds one error for each broken combination: a SOCKS user without level 5, a certificate without
// its key or a key without its certificate, no separator and no default server, an incomplete
// account, or a port shared by protocol listeners.
void CheckSettings(const TGatewaySettings& S, TSettingsProblems& Problems) {
  if (!S.SocksUser.empty() && S.SocksLevel != "5")
    Problems.Errors.push_back("a SOCKS user needs SOCKS 5");
  if (S.CertFile.empty() != S.KeyFile.empty())
    Problems.Errors.push_back("the certificate and its key go together");
  if (S.DelimChar == '\0' && S.DefMailServer.empty())
    Problems.Errors.push_back("without a separator every login needs a default server");
  for (const TOAuthAccount& a : S.OAuthAccounts)
    if (const std::string missing = MissingOf(a); !missing.empty())
      Problems.Errors.push_back("[account " + a.Name + "] needs " + missing);
  const std::vector<std::string> listeners = {S.Pop3Port, S.SmtpPort, S.ImapPort};
  // Empty and "0" ports are not compared. Ports are compared as text, so "110" and "pop3" do not
  // clash. Three equal ports give three errors, one per pair.
  for (size_t i = 0; i < listeners.size(); ++i)
    for (size_t j = i + 1; j < listeners.size(); ++j)
      if (!listeners[i].empty() && listeners[i] != "0" && listeners[i] == listeners[j])
        Problems.Errors.push_back("two listeners on port " + listeners[i]);
}

// The gateway type is changed only when it differs, and before the other fields. An empty default
// port leaves the gateway's own value. Options() receives all of S.
void ApplySettings(const TGatewaySettings& S, TMailGateway& Gateway) {
  if (Gateway.GatewayType() != S.Protocol) Gateway.SetGatewayType(S.Protocol);
  Gateway.Addr = S.Addr;
  Gateway.Port = S.Port;
  Gateway.MaxClients = S.MaxClients;
  Gateway.DefMailServer = S.DefMailServer;
  if (!S.DefMailSrvPort.empty()) Gateway.DefMailSrvPort = S.DefMailSrvPort;
  Gateway.DelimChar = S.DelimChar;
  Gateway.Options() = S;
  // An IMAP gateway with no idle timeout from the file or an option gets kImapIdleTimeout in place
  // of the 600-second default.
  if (S.Protocol == gtImap && !S.IdleTimeoutGiven) Gateway.IdleTimeout = kImapIdleTimeout;
  // With client TLS on and no certificate named, the gateway gets the self-signed pair.
  // EnsureGatewayCertificate may create files, and it raises Exception when it cannot.
  if (S.ClientTls && S.CertFile.empty()) {
    const TCertificateFiles files = EnsureGatewayCertificate();
    Gateway.CertFile = files.Cert;
    Gateway.KeyFile = files.Key;
  }
}

// The settings file shared with the window, in the user's settings folder; nothing here checks
// that it exists.
std::string SharedSettingsFile() { return UserConfigDir() + "/quorvelapp.ini"; }

}  // namespace qv
