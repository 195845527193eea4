// The settings both programs read: the file with its line numbers, the options over it.
#include "gateway/GatewaySettings.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "gateway/MailGW.h"
#include "platform/Files.h"
#include "tests/support/ScratchDir.h"

namespace qv {
namespace {

// Lines end in CRLF, and the warnings below depend on line numbers. 5 is colour, 13 is MailSrvTls,
// 14 is "just words", and 20 is the key under [colours]. Also exercised: blanks around '=', a
// value in upper case, and a quoted number.
const char* const kFile =
    "[config]\r\n"
    "autorun=1\r\n"
    "maxi=7\r\n"
    "pop3=2110\r\n"
    "colour=blue\r\n"
    "; a comment\r\n"
    "[gateway]\r\n"
    "protocol = SMTP\r\n"
    "defaultserver = mail.example.org\r\n"
    "[tls]\r\n"
    "mailsrvtls=require\r\n"
    "pinning=0x100\r\n"
    "MailSrvTls=off\r\n"
    "just words\r\n"
    "[access]\r\n"
    "allow=10.0.0.0/8, fd00::/8\r\n"
    "socks=[::1]:9050\r\n"
    "idletimeout=\"30\"\r\n"
    "[colours]\r\n"
    "background=blue\r\n";

TEST(GatewaySettings, TheConsoleReadsEveryKnownKeyAndNamesTheLinesItLeavesAlone) {
  test::TScratchDir dir;
  dir.Write("s.ini", kFile);
  const std::string file = dir.File("s.ini");
  TGatewaySettings s;
  TSettingsProblems p;
  ReadSettingsFile(file, TSettingsReader::Console, s, p);
  EXPECT_EQ(p.Errors, std::vector<std::string>{});
  // The unknown section is reported at its key's line, 20, not at its header on 19. Key names
  // match without regard to case, so MailSrvTls repeats mailsrvtls, and the earlier value,
  // require, is kept.
  EXPECT_EQ(p.Warnings, (std::vector<std::string>{
                            file + ":5: unknown key 'colour' in [config]; left alone",
                            file + ":13: 'MailSrvTls' again in [tls]; the first one counts",
                            file + ":14: not a setting (key = value); left alone",
                            file + ":20: unknown section [colours]; left alone",
                        }));
  EXPECT_EQ(s.Protocol, gtSmtp);
  EXPECT_EQ(s.Port, "2110");
  EXPECT_EQ(s.MaxClients, 7);
  EXPECT_EQ(s.DefMailServer, "mail.example.org");
  EXPECT_EQ(s.MailSrvTls, mtRequire);
  EXPECT_FALSE(s.PinLocalServers);  // the low byte of 0x100, as the window reads its flags
  EXPECT_EQ(s.AllowClients, (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
  // A bracketed IPv6 address with a port splits into the host ::1 and the port 9050.
  EXPECT_EQ(s.SocksServer, "::1");
  EXPECT_EQ(s.SocksPort, "9050");
  EXPECT_EQ(s.IdleTimeout, 30u);

  // The window keeps its own section and is a POP3 gateway; the rest it takes alike.
  TGatewaySettings w;
  TSettingsProblems wp;
  ReadSettingsFile(file, TSettingsReader::Window, w, wp);
  EXPECT_EQ(w.Protocol, gtPop3);
  EXPECT_EQ(w.Port, "1110");
  EXPECT_EQ(w.MaxClients, 50);
  EXPECT_EQ(w.MailSrvTls, mtRequire);
  EXPECT_EQ(w.DefMailServer, "mail.example.org");
}

// The google provider fills in the token address, scopes and mechanism. The lab account names no
// provider, so every field is its own. A value it refuses counts as missing, which is why the
// final error, reported without a line, asks for token_url as well as client_id.
TEST(GatewaySettings, OAuthAccountsTakeWhatTheirProviderKnowsAndMustBeComplete) {
  test::TScratchDir dir;
  dir.Write("s.ini",
            "[account work]\n"
            "user=alice@example.com\n"
            "servers=pop.gmail.com:995, smtp.gmail.com:465\n"
            "provider=google\n"
            "client_id=123.apps\n"
            "[account lab]\n"
            "user=bob\n"
            "servers=127.0.0.1:1110\n"
            "authorize_url=http://127.0.0.1:8080/authorize\n"
            "token_url=http://mail.example.org/token\n"
            "mechanism=sasl\n"
            "colour=red\n");
  const std::string file = dir.File("s.ini");
  TGatewaySettings s;
  TSettingsProblems p;
  ReadSettingsFile(file, TSettingsReader::Console, s, p);
  CheckSettings(s, p);
  ASSERT_EQ(s.OAuthAccounts.size(), 2u);
  const TOAuthAccount& work = s.OAuthAccounts[0];
  EXPECT_EQ(work.Name, "work");
  EXPECT_EQ(work.Servers, (std::vector<std::string>{"pop.gmail.com:995", "smtp.gmail.com:465"}));
  EXPECT_EQ(work.TokenUrl, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(work.Scopes, "https://mail.google.com/");
  EXPECT_EQ(work.Mechanism, "xoauth2");
  EXPECT_EQ(s.OAuthAccounts[1].AuthorizeUrl,
            "http://127.0.0.1:8080/authorize");  // http on this machine only
  EXPECT_EQ(p.Warnings, std::vector<std::string>{
                            file + ":12: unknown key 'colour' in [account lab]; left alone"});
  EXPECT_EQ(
      p.Errors,
      (std::vector<std::string>{
          file + ":10: [account lab] token_url takes an https address (http only on this machine), "
                 "not 'http://mail.example.org/token'",
          file + ":11: [account lab] mechanism takes xoauth2 or oauthbearer, not 'sasl'",
          "[account lab] needs client_id, token_url",
      }));
}

// The system's words for a file that is not there (Windows' differ, and Wine's from Windows').
std::string MissingFileWords() {
  // Reads a path that does not exist to get the system's own reason text, so the expected messages
  // need not spell it out.
  std::string bytes, why;
  ReadWholeFile("/nonexistent", bytes, &why);
  return why;
}

TEST(GatewaySettings, AValueThatCannotBeUsedNamesTheKeyTheValueAndWhatIsAllowed) {
  test::TScratchDir dir;
  const std::string file = dir.File("s.ini");
  const struct {
    const char* Line;
    std::string Error;
  } cases[] = {
      {"[config]\npop3=70000",
       "[config] pop3 takes a port from 0 to 65535 or a service name, not '70000'"},
      {"[config]\nmaxi=abc", "[config] maxi takes a whole number from 0, not 'abc'"},
      {"[gateway]\nprotocol=nntp", "[gateway] protocol takes pop3, smtp or imap, not 'nntp'"},
      {"[gateway]\nimapport=nosuchservice",
       "[gateway] imapport takes a port from 0 to 65535 or a service name, not 'nosuchservice'"},
      {"[gateway]\ndelim=##",
       "[gateway] delim takes one character, or nothing for no separator, not '##'"},
      {"[tls]\npinning=maybe", "[tls] pinning takes 1 or 0 (yes or no), not 'maybe'"},
      {"[tls]\ncert=/nonexistent", "cannot read [tls] cert /nonexistent: " + MissingFileWords()},
      {"[access]\nallow=10.0.0.1, 10.0.0.0/33",
       "[access] allow takes networks (10.0.0.0/8, fd00::/8, an address) or any ('10.0.0.0/33' is "
       "none), "
       "not '10.0.0.1, 10.0.0.0/33'"},
      {"[access]\nlogintimeout=-1",
       "[access] logintimeout takes a whole number of seconds from 0 to 86400, not '-1'"},
      {"[access]\nsocks=proxy:99999", "[access] socks takes HOST or HOST:PORT, not 'proxy:99999'"},
  };
  // Each case is a header plus one line, so every error carries the prefix "file:2:", and a fresh
  // settings object keeps the cases apart.
  for (const auto& c : cases) {
    dir.Write("s.ini", c.Line);
    TGatewaySettings s;
    TSettingsProblems p;
    ReadSettingsFile(file, TSettingsReader::Console, s, p);
    EXPECT_EQ(p.Errors, std::vector<std::string>{file + ":2: " + c.Error}) << c.Line;
  }
}

TEST(GatewaySettings, OptionsOverrideTheFileAndTheWholeIsChecked) {
  test::TScratchDir dir;
  dir.Write("s.ini", "[config]\npop3=2110\n[access]\ndenydest=*.example.org\n");
  TGatewaySettings s;
  TSettingsProblems p;
  ReadSettingsFile(dir.File("s.ini"), TSettingsReader::Console, s, p);
  const std::string port = "pop3", dest = "10.0.0.0/8:25", other = "*.example.net";
  // Options act on top of the file. --port replaces the file's port, while each --deny-dest
  // appends to the file's list.
  EXPECT_TRUE(ApplyOption("--port", &port, s, p));
  EXPECT_TRUE(ApplyOption("--deny-dest", &dest, s, p));
  EXPECT_TRUE(ApplyOption("--deny-dest", &other, s, p));
  EXPECT_TRUE(ApplyOption("--no-pinning", nullptr, s, p));
  // A known flag given a value returns true but is not applied (ClientTls stays true), and it
  // records an error. The unknown --colour returns false and records nothing.
  EXPECT_TRUE(ApplyOption("--no-client-tls", &port, s, p));  // a flag with a value
  EXPECT_FALSE(ApplyOption("--colour", &port, s, p));
  EXPECT_EQ(s.Port, "pop3");
  EXPECT_EQ(s.DenyDest,
            (std::vector<std::string>{"*.example.org", "10.0.0.0/8:25", "*.example.net"}));
  EXPECT_FALSE(s.PinLocalServers);
  EXPECT_TRUE(s.ClientTls);
  EXPECT_EQ(p.Errors, std::vector<std::string>{"option '--no-client-tls' takes no value"});
  EXPECT_TRUE(OptionTakesValue("--port"));
  EXPECT_FALSE(OptionTakesValue("--smtp"));
  EXPECT_TRUE(OptionTakesValue("--imap"));
  EXPECT_FALSE(OptionTakesValue("--colour"));

  // CheckSettings judges the settings as a whole. Given a SOCKS user with level "4a", a
  // certificate without a key, and an empty delimiter with no default server in the file, it
  // reports three errors in that order.
  TSettingsProblems whole;
  const std::string user = "me", level = "4a", empty;
  ApplyOption("--socks-user", &user, s, whole);
  ApplyOption("--socks-level", &level, s, whole);
  ApplyOption("--delim", &empty, s, whole);
  const std::string cert = dir.File("s.ini");
  ApplyOption("--cert", &cert, s, whole);
  CheckSettings(s, whole);
  EXPECT_EQ(whole.Errors,
            (std::vector<std::string>{"a SOCKS user needs SOCKS 5",
                                      "the certificate and its key go together",
                                      "without a separator every login needs a default server"}));
}

// The protocol from the file or an option; an IMAP gateway's idle limit is IMAP's own unless one
// was given.
TEST(GatewaySettings, TheProtocolAndItsIdleLimit) {
  test::TScratchDir dir;
  dir.Write("imap.ini", "[gateway]\nprotocol=IMAP\n");
  dir.Write("bad.ini", "[gateway]\nprotocol=nntp\n");
  TGatewaySettings s;
  TSettingsProblems p;
  // The protocol value matches without regard to case.
  ReadSettingsFile(dir.File("imap.ini"), TSettingsReader::Console, s, p);
  EXPECT_TRUE(p.Empty());
  EXPECT_EQ(s.Protocol, gtImap);
  // The same settings and problems are reused, so the single error shows the first file added
  // none.
  ReadSettingsFile(dir.File("bad.ini"), TSettingsReader::Console, s, p);
  ASSERT_EQ(p.Errors.size(), 1u);
  EXPECT_NE(p.Errors[0].find("[gateway] protocol takes pop3, smtp or imap, not 'nntp'"),
            std::string::npos)
      << p.Errors[0];
  TGatewaySettings smtp;
  EXPECT_TRUE(ApplyOption("--smtp", nullptr, smtp, p));
  EXPECT_EQ(smtp.Protocol, gtSmtp);

  TMailGateway gateway(nullptr);
  s.ClientTls = false;
  // ApplySettings gives an IMAP gateway kImapIdleTimeout when no idle limit was set. Once
  // --idle-timeout sets 300, that value wins.
  ApplySettings(s, gateway);
  EXPECT_EQ(gateway.GatewayType(), gtImap);
  EXPECT_EQ(gateway.IdleTimeout, kImapIdleTimeout);
  const std::string five = "300";
  EXPECT_TRUE(ApplyOption("--idle-timeout", &five, s, p));
  ApplySettings(s, gateway);
  EXPECT_EQ(gateway.IdleTimeout, 300u);

  // Listeners of several protocols, each on a port of its own.
  TGatewaySettings several;
  TSettingsProblems whole;
  // Two listeners on the same port give one error naming the port.
  const std::string p1 = "1110", p2 = "1110";
  ApplyOption("--pop3", &p1, several, whole);
  ApplyOption("--imap", &p2, several, whole);
  CheckSettings(several, whole);
  EXPECT_EQ(whole.Errors, (std::vector<std::string>{"two listeners on port 1110"}));
}

// A secret has no place on a command line or in a file others may read; each is told with the
// way out, and the password file's first line is the password.
TEST(GatewaySettings, SecretsComeFromAFileAndExposedOnesAreWarnedAbout) {
  test::TScratchDir dir;
  // Only the first line of the password file is the password, with its CRLF stripped; "not this"
  // is ignored.
  dir.Write("password", "p\xc3\xa4ss word\r\nnot this\n");
  dir.Write("s.ini",
            "[access]\nsocks=proxy\nsocksuser=me\nsockspassword=hunter2\n[tls]\nallowplain=10.9.0."
            "0/16\n");
  const std::string ini = dir.File("s.ini");
  TGatewaySettings s;
  TSettingsProblems p;
#ifdef _WIN32
  // (Windows: a file of the user's own folder keeps the other users out.)
  WriteWholeFile(ini, dir.Read("s.ini"), TFileAccess::OwnerOnly);
  ReadSettingsFile(ini, TSettingsReader::Console, s, p);
  EXPECT_TRUE(p.Warnings.empty());
#else
  chmod(ini.c_str(), 0644);
  ReadSettingsFile(ini, TSettingsReader::Console, s, p);
  EXPECT_EQ(p.Warnings,
            std::vector<std::string>{ini +
                                     ":4: 'sockspassword' is a secret, and other users of this "
                                     "machine may read this file: chmod 600 " +
                                     ini});
#endif
  // Later counts are measured from here, so they see only the warnings raised by options.
  const size_t told = p.Warnings.size();  // the file's warnings
  EXPECT_EQ(s.AllowPlainDest, std::vector<std::string>{"10.9.0.0/16"});
  const std::string file = dir.File("password"), password = "out in the open",
                    plain = "mail.example.org:110";
  EXPECT_TRUE(ApplyOption("--socks-password-file", &file, s, p));
  EXPECT_EQ(s.SocksPassword, "p\xc3\xa4ss word");
  EXPECT_TRUE(ApplyOption("--allow-plain-dest", &plain, s, p));
  EXPECT_EQ(s.AllowPlainDest, (std::vector<std::string>{"10.9.0.0/16", "mail.example.org:110"}));
  // Neither the password file nor --allow-plain-dest warns, and --allow-plain-dest appends to the
  // file's list.
  EXPECT_EQ(p.Warnings.size(), told);
  // A password given on the command line is accepted and adds exactly one warning.
  EXPECT_TRUE(ApplyOption("--socks-password", &password, s, p));
  ASSERT_EQ(p.Warnings.size(), told + 1);
  EXPECT_EQ(p.Warnings[told].rfind("--socks-password can be read by every user of this machine", 0),
            0u);
  const std::string missing = dir.File("none");
  // An unreadable password file still returns true, because the option is known, and the error
  // uses the system's words.
  EXPECT_TRUE(ApplyOption("--socks-password-file", &missing, s, p));
  EXPECT_EQ(p.Errors, std::vector<std::string>{"cannot read --socks-password-file " + missing +
                                               ": " + MissingFileWords()});
#ifndef _WIN32
  // Its owner's alone: nothing to say.
  chmod(ini.c_str(), 0600);
#endif
  TSettingsProblems quiet;
  // With the file readable only by its owner, a fresh read reports nothing at all.
  ReadSettingsFile(ini, TSettingsReader::Console, s, quiet);
  EXPECT_TRUE(quiet.Empty());
}

}  // namespace
}  // namespace qv
