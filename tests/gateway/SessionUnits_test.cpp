// The parts of a relay session that need no sockets: the first-command parser, the phase
// table, the mail server's reply framing and the negotiation's next step, locality, the report
// and the known-servers file.
#include <gtest/gtest.h>

#include "gateway/AccessPolicy.h"
#include "gateway/FirstCommand.h"
#include "gateway/KnownServers.h"
#include "gateway/SessionPhase.h"
#include "gateway/SessionReport.h"
#include "gateway/Upstream.h"
#include "tests/support/ScratchDir.h"

namespace qv {
namespace {

// Three rule sets are used. The first is plain POP3 with no fallback host. The second is POP3
// whose fourth field supplies the host when the line names none. The third is SMTP, which accepts
// EHLO as well as HELO. The last field is what Port holds when the line gives no port.
TEST(FirstCommandTest, TheTableOfFirstCommands) {
  // Builds the full refusal text for a dotted or all-digit host that is not written as a canonical
  // IPv4 address. This lets the octal, leading-zero, short and single-number rows share one
  // message. The hex rows expect the shorter message without this hint.
  const auto kNotIpv4 = [](const std::string& Host) {
    return "not a host name or address: '" + Host +
           "' (an IPv4 address is four numbers from 0 to 255 without leading zeros)";
  };
  const TFirstCommandRules pop3{gtPop3, "user", '#', "", "pop3"};
  // With a fallback host, both "USER alice" and "USER alice#" relay to default.example. In the
  // second case the rows expect the line to be forwarded as sent, trailing '#' included, rather
  // than stripped.
  const TFirstCommandRules withDefault{gtPop3, "user", '#', "default.example", "pop3"};
  const TFirstCommandRules smtp{gtSmtp, "helo", '#', "", "smtp"};
  // 240 bytes makes "USER " + 240 + "#mail.example\r\n" 260 bytes, which the POP3 rules refuse.
  // The same user under HELO gives a 261-byte line that still relays, so the 255-byte bound holds
  // for the POP3 rules here but not for the SMTP ones.
  const std::string longUser(240, 'a');
  // Upstream is the line to forward with "#host[:port]" cut off. Host and Port are where to
  // connect. An empty Reason is expected both on relay and on a wrong command.
  const struct {
    std::string Line;
    const TFirstCommandRules* Rules;
    TFirstCommandVerdict Verdict;
    std::string Upstream, Host, Port, User, Reason;
  } cases[] = {
      {"USER alice#mail.example\r\n", &pop3, fcRelay, "USER alice\r\n", "mail.example", "pop3",
       "alice", ""},
      {"user Alice#mail.example:1110\r\n", &pop3, fcRelay, "user Alice\r\n", "mail.example", "1110",
       "Alice", ""},
      {"USER alice#[::1]:995\r\n", &pop3, fcRelay, "USER alice\r\n", "::1", "995", "alice", ""},
      {"USER alice#[2001:db8::1]\r\n", &pop3, fcRelay, "USER alice\r\n", "2001:db8::1", "pop3",
       "alice", ""},
      {"USER alice#10.0.0.2:110:junk\r\n", &pop3, fcRefused, "", "", "", "",
       "port '110:junk' is not a number"},
      {"USER alice#host:21111:1\r\n", &pop3, fcRefused, "", "", "", "",
       "port '21111:1' is not a number"},
      {"USER alice#192.168.1.20:110\r\n", &pop3, fcRelay, "USER alice\r\n", "192.168.1.20", "110",
       "alice", ""},
      {"USER alice#0x7f.example\r\n", &pop3, fcRelay, "USER alice\r\n", "0x7f.example", "pop3",
       "alice", ""},
      {"USER alice#3com.example\r\n", &pop3, fcRelay, "USER alice\r\n", "3com.example", "pop3",
       "alice", ""},
      {"USER alice#b#c\r\n", &pop3, fcRelay, "USER alice\r\n", "b", "pop3", "alice",
       ""},  // several
      {"USER al\xe9#mail\r\n", &pop3, fcRelay, "USER al\xe9\r\n", "mail", "pop3", "al\xe9",
       ""},  // 8-bit user
      {"USER alice\r\n", &withDefault, fcRelay, "USER alice\r\n", "default.example", "pop3",
       "alice", ""},
      {"USER alice#\r\n", &withDefault, fcRelay, "USER alice#\r\n", "default.example", "pop3",
       "alice", ""},
      {"HELO me#relay.example:2525\r\n", &smtp, fcRelay, "HELO me\r\n", "relay.example", "2525",
       "me", ""},
      {"EHLO me#relay.example\r\n", &smtp, fcRelay, "EHLO me\r\n", "relay.example", "smtp", "me",
       ""},
      {"LIST\r\n", &pop3, fcWrongCommand, "", "", "", "", ""},
      {"\x80USER a#b\r\n", &pop3, fcWrongCommand, "", "", "", "", ""},
      {"USER alice\r\n", &pop3, fcRefused, "", "", "", "",
       "no mail server in the user name: log in as user#mailhost[:port]"},
      {"USER alice#\r\n", &pop3, fcRefused, "", "", "", "",
       "no mail server in the user name: log in as user#mailhost[:port]"},
      {"HELO me\r\n", &smtp, fcRefused, "", "", "", "",
       "no mail server: say HELO yourname#mailhost[:port]"},
      {"USER #mail.example\r\n", &pop3, fcRefused, "", "", "", "",
       "no user name before #mail.example"},
      {"USER alice#mail:0\r\n", &pop3, fcRefused, "", "", "", "",
       "port out of range: '0' (1 to 65535)"},
      {"USER alice#mail:65536\r\n", &pop3, fcRefused, "", "", "", "",
       "port out of range: '65536' (1 to 65535)"},
      {"USER alice#mail:99999999999\r\n", &pop3, fcRefused, "", "", "", "",
       "port out of range: '99999999999' (1 to 65535)"},
      {"USER alice#mail:-1\r\n", &pop3, fcRefused, "", "", "", "", "port '-1' is not a number"},
      {"USER alice#mail:abc\r\n", &pop3, fcRefused, "", "", "", "", "port 'abc' is not a number"},
      {"USER alice#mail:110abc\r\n", &pop3, fcRefused, "", "", "", "",
       "port '110abc' is not a number"},
      {"USER alice#mail:\r\n", &pop3, fcRefused, "", "", "", "", "no port after ':'"},
      {"USER alice#my host\r\n", &pop3, fcRefused, "", "", "", "",
       "not a host name or address: 'my host'"},
      {"USER alice#a:1\r\n", &pop3, fcRefused, "", "", "", "", "not a host name or address: 'a:1'"},
      {"USER alice#m\xe4il\r\n", &pop3, fcRefused, "", "", "", "", "not a host name or address:"},
      // Every other spelling of an address: octal, leading zeros, short forms, one number, hex.
      {"USER alice#0177.0.0.1:110\r\n", &pop3, fcRefused, "", "", "", "", kNotIpv4("0177.0.0.1")},
      {"USER alice#127.0.0.01\r\n", &pop3, fcRefused, "", "", "", "", kNotIpv4("127.0.0.01")},
      {"USER alice#127.000.000.001\r\n", &pop3, fcRefused, "", "", "", "",
       kNotIpv4("127.000.000.001")},
      {"USER alice#00177.0.0.01\r\n", &pop3, fcRefused, "", "", "", "", kNotIpv4("00177.0.0.01")},
      {"USER alice#0.0.0.00\r\n", &pop3, fcRefused, "", "", "", "", kNotIpv4("0.0.0.00")},
      {"USER alice#000.0.0.0\r\n", &pop3, fcRefused, "", "", "", "", kNotIpv4("000.0.0.0")},
      {"USER alice#010.0199.01.01:110\r\n", &pop3, fcRefused, "", "", "", "",
       kNotIpv4("010.0199.01.01")},
      {"USER alice#127.1\r\n", &pop3, fcRefused, "", "", "", "", kNotIpv4("127.1")},
      {"USER alice#2130706433\r\n", &pop3, fcRefused, "", "", "", "", kNotIpv4("2130706433")},
      {"USER alice#0x7f000001\r\n", &pop3, fcRefused, "", "", "", "",
       "not a host name or address: '0x7f000001'"},
      {"USER alice#0x7f.0.0.1\r\n", &pop3, fcRefused, "", "", "", "",
       "not a host name or address: '0x7f.0.0.1'"},
      {"EHLO me#0177.0.0.1:25\r\n", &smtp, fcRefused, "", "", "", "", kNotIpv4("0177.0.0.1")},
      {"USER alice#::1\r\n", &pop3, fcRefused, "", "", "", "",
       "an IPv6 address goes in brackets: [::1]"},
      {"USER alice#[::1\r\n", &pop3, fcRefused, "", "", "", "", "no ']' after the IPv6 address"},
      {"USER alice#[mail]:110\r\n", &pop3, fcRefused, "", "", "", "",
       "not an IPv6 address in brackets: 'mail'"},
      {std::string("USER alice#host\0.evil\r\n", 23), &pop3, fcRefused, "", "", "", "",
       "control character in the command"},
      {"USER alice\nDELE 1#host\r\n", &pop3, fcRefused, "", "", "", "",
       "control character in the command"},
      {"USER alice\rDELE 1#host\r\n", &pop3, fcRefused, "", "", "", "",
       "control character in the command"},
      {"USER al\tice#host\r\n", &pop3, fcRefused, "", "", "", "",
       "control character in the command"},
      {"USER al\x7f"
       "ice#host\r\n",
       &pop3, fcRefused, "", "", "", "", "control character in the command"},
      {"USER " + longUser + "#mail.example\r\n", &pop3, fcRefused, "", "", "", "",
       "command too long: at most 255 bytes"},
      {"USER " + std::string(65536, 'a') + "#mail\r\n", &pop3, fcRefused, "", "", "", "",
       "command too long: at most 255 bytes"},
      {"HELO " + longUser + "#relay.example\r\n", &smtp, fcRelay, "HELO " + longUser + "\r\n",
       "relay.example", "smtp", longUser, ""},
      {"USER alice#" + std::string(64, 'a') + ".example\r\n", &pop3, fcRefused, "", "", "", "",
       "not a host name or address:"},
  };
  for (const auto& c : cases) {
    // Only the first 60 bytes are traced, so the 65536-byte row does not flood the failure output.
    SCOPED_TRACE(c.Line.substr(0, 60));
    const TFirstCommand got = ParseFirstCommand(c.Line, *c.Rules);
    EXPECT_EQ(got.Verdict, c.Verdict);
    // The match is exact. So the 8-bit host and the 64-letter label rows, the latter one over the
    // 63 bytes a DNS label may hold, expect the reason to stop at "not a host name or address:"
    // without quoting the host, unlike "my host".
    EXPECT_EQ(English(got.Reason), c.Reason);
    EXPECT_EQ(got.Upstream, c.Upstream);
    EXPECT_EQ(got.Host, c.Host);
    EXPECT_EQ(got.Port, c.Port);
    // User is checked only on relay, because refused rows carry an empty user and leave what the
    // parser puts there unchecked.
    if (c.Verdict == fcRelay) {
      EXPECT_EQ(got.User, c.User);
    }
  }
  // The longest POP3 command there may be is taken, one more byte is not.
  const std::string fits = "USER " + std::string(255 - 5 - 7, 'u') + "#hh:1\r\n";
  // "USER " (5) + 243 'u' + "#hh:1\r\n" (7) = 255 bytes, exactly the bound.
  ASSERT_EQ(fits.size(), 255u);
  EXPECT_EQ(ParseFirstCommand(fits, pop3).Verdict, fcRelay);
  EXPECT_EQ(ParseFirstCommand("USER u" + fits.substr(5), pop3).Verdict, fcRefused);
}

// peEnd lands in spRelayEnding after relaying began, but in spEnding from spLogin or spHeld.
// peFailed returns a session to where peConnect or peLookup is accepted again, as the retry lives
// show.
TEST(SessionPhaseTest, WholeLivesOfASessionAndTheMovesThatCannotHappen) {
  // Sessions as they live, from the login: every move must be taken, in order, and end where
  // the session is then. A table that lost or bent a move breaks one of these lives.
  const struct {
    const char* Name;
    // Events are fed in order. Each must be accepted from the phase the previous one produced.
    std::vector<TPhaseEvent> Events;
    TSessionPhase End;
  } lives[] = {
      {"POP3 in clear",
       {peLookup, peConnect, peConnected, peAskCapa, peRelay, peEnd},
       spRelayEnding},
      {"POP3 with STLS",
       {peConnect, peConnected, peAskCapa, peUpgrade, peHandshake, peRelay},
       spRelaying},
      {"SMTP with STARTTLS",
       {peConnect, peConnected, peAskEhlo, peUpgrade, peHandshake, peRelay},
       spRelaying},
      {"implicit TLS", {peConnect, peTlsFirst, peSecured, peRelay}, spRelaying},
      {"a silent server tried with TLS",
       {peConnect, peConnected, peSilent, peTlsFirst, peSecured, peRelay},
       spRelaying},
      {"an OAuth account",
       {peConnect, peTlsFirst, peSecured, peAskCapa, peAwaitPass, peFetchToken, peAuthenticate,
        peRelay},
       spRelaying},
      {"a failure and a second attempt",
       {peLookup, peFailed, peConnect, peConnected, peFailed, peConnect, peConnected, peRelay},
       spRelaying},
      {"a QUIT before any login", {peEnd}, spEnding},
      {"a failure answered late, then an attempt held by the brake",
       {peConnect, peFailed, peHold, peHoldOver, peHold, peHoldOver, peLookup, peConnect,
        peConnected, peRelay},
       spRelaying},
      {"a QUIT while held", {peHold, peEnd}, spEnding},
  };
  for (const auto& life : lives) {
    SCOPED_TRACE(life.Name);
    // Every life starts at spLogin, the phase a session has before any server is chosen.
    TSessionPhase at = spLogin;
    for (const TPhaseEvent e : life.Events) {
      TSessionPhase next = at;
      // ASSERT stops this life at the first refused event, so later events are never applied to a
      // wrong phase.
      ASSERT_TRUE(NextPhase(at, e, next)) << PhaseName(at) << " refused event " << int(e);
      at = next;
    }
    // The end phase is checked as well, so a table that accepts every move but leads elsewhere
    // still fails.
    EXPECT_EQ(at, life.End) << PhaseName(at);
  }
  // These pairs must be refused. Among them, spHeld takes neither peLookup nor peConnect, although
  // the brake life reaches peLookup once peHoldOver has moved it out.
  const struct {
    TSessionPhase From;
    TPhaseEvent Event;
  } illegal[] = {
      {spLogin, peRelay},       {spLookup, peRelay},
      {spConnecting, peRelay},  // no login before a server
      {spRelaying, peAskCapa},  {spRelaying, peHandshake},
      {spRelaying, peFailed},  // no way back
      {spEnding, peEnd},        {spEnding, peRelay},
      {spLogin, peFailed},      {spRelayEnding, peEnd},
      {spRelayEnding, peRelay}, {spRelayEnding, peFailed},
      {spCapa, peHandshake},    {spGreeting, peHandshake},
      {spLookup, peSilent},     {spHeld, peLookup},
      {spHeld, peConnect},  // nothing starts while held
      {spHeld, peFailed},       {spHeld, peHold},
      {spRelaying, peHold},     {spLogin, peHoldOver},
  };
  for (const auto& m : illegal) {
    TSessionPhase to = spLogin;
    EXPECT_FALSE(NextPhase(m.From, m.Event, to)) << PhaseName(m.From) << " " << int(m.Event);
    EXPECT_EQ(to, spLogin);
  }
}

TEST(UpstreamTest, RepliesAreFramedWholeAndCapabilitiesFound) {
  // The length counts the complete first reply including its CRLF: "+OK hi\r\n" is 8. 0 means the
  // reply is not whole yet, as for "+OK hi" with no line end.
  EXPECT_EQ(GreetingLength("+OK hi\r\nmore", gtPop3), 8u);
  EXPECT_EQ(GreetingLength("+OK hi", gtPop3), 0u);
  // An SMTP greeting with '-' after the code continues. It is whole only at a line with a space
  // after the code: 7 + 7 = 14 bytes, leaving "X".
  EXPECT_EQ(GreetingLength("220-a\r\n220-b\r\n", gtSmtp), 0u);
  EXPECT_EQ(GreetingLength("220-a\r\n220 b\r\nX", gtSmtp), 14u);
  // In the CAPA phase a +OK reply is multi-line and ends only at ".\r\n": 5 + 6 + 3 = 14. A -ERR
  // reply is one line, 9 bytes.
  EXPECT_EQ(ReplyLength("+OK\r\nSTLS\r\n", spCapa, gtPop3), 0u);
  EXPECT_EQ(ReplyLength("+OK\r\nSTLS\r\n.\r\nafter", spCapa, gtPop3), 14u);
  EXPECT_EQ(ReplyLength("+OK\r\n.\r\n", spCapa, gtPop3), 8u);
  EXPECT_EQ(ReplyLength("-ERR no\r\n", spCapa, gtPop3), 9u);
  // "250-x\r\n" (7) plus "250 STARTTLS\r\n" (14) makes 21 for the EHLO reply.
  EXPECT_EQ(ReplyLength("250-x\r\n250 STARTTLS\r\n", spEhlo, gtSmtp), 21u);
  // A capability is matched case-insensitively ("stls" counts for STLS) and as a whole line:
  // "STLSX" does not count.
  EXPECT_TRUE(Offers("+OK\r\nUSER\r\nstls\r\n.\r\n", "STLS", false));
  EXPECT_FALSE(Offers("+OK\r\nSTLSX\r\n.\r\n", "STLS", false));
  EXPECT_TRUE(Offers("250-mx\r\n250 STARTTLS\r\n", "STARTTLS", true));
  // With the SMTP form, a line that merely begins with the keyword does not offer it.
  EXPECT_FALSE(Offers("250-STARTTLS is not here\r\n250 OK\r\n", "STARTTLS", true));
  // With the second argument false, the STARTTLS line is removed and the remaining lines keep
  // their marks, the last with a space.
  EXPECT_EQ(RewriteEhloReply("250-mx\r\n250-STARTTLS\r\n250 SIZE 10\r\n", false),
            "250-mx\r\n250 SIZE 10\r\n");
  // With it true, STARTTLS is put first as a continuation line and the old one is removed, so "mx"
  // becomes the final "250 " line.
  EXPECT_EQ(RewriteEhloReply("250-mx\r\n250 STARTTLS\r\n", true), "250-STARTTLS\r\n250 mx\r\n");
  EXPECT_EQ(RewriteEhloReply("250 mx\r\n", true), "250-STARTTLS\r\n250 mx\r\n");
  // A reply that is not 250 is passed through unchanged, even when STARTTLS would be added.
  EXPECT_EQ(RewriteEhloReply("554 no\r\n", true), "554 no\r\n");
  // A server of an OAuth account: PLAIN and LOGIN offered too, which the gateway turns into its
  // token.
  EXPECT_EQ(RewriteEhloReply("250-mx\r\n250 AUTH XOAUTH2\r\n", false, true),
            "250-mx\r\n250 AUTH XOAUTH2 PLAIN LOGIN\r\n");
  // When the server lists no AUTH, a new "AUTH PLAIN LOGIN" line is inserted after the first line.
  // When AUTH already names LOGIN and PLAIN (360), nothing is added.
  EXPECT_EQ(RewriteEhloReply("250-mx\r\n250 SIZE 10\r\n", false, true),
            "250-mx\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 10\r\n");
  EXPECT_EQ(RewriteEhloReply("250-mx\r\n250 AUTH LOGIN PLAIN\r\n", false, true),
            "250-mx\r\n250 AUTH LOGIN PLAIN\r\n");
  // IMAP: the greeting is one line; an answer ends with the line of the gateway's own tag.
  EXPECT_EQ(GreetingLength("* OK [CAPABILITY IMAP4rev1] hi\r\nx", gtImap), 32u);
  const std::string capability = "* CAPABILITY IMAP4rev1 starttls\r\nqv1 OK done\r\n";
  EXPECT_EQ(ReplyLength(capability + "more", spCapa, gtImap), capability.size());
  // A tagged line without its CRLF is not whole yet, so the length is 0.
  EXPECT_EQ(ReplyLength("* CAPABILITY IMAP4rev1\r\nqv1 OK", spCapa, gtImap), 0u);
  EXPECT_EQ(ReplyLength("* OK x\r\nqv2 OK go\r\n", spStls, gtImap), 19u);
  EXPECT_TRUE(ImapOffers(capability, "STARTTLS"));
  // A capability in the greeting's bracketed CAPABILITY code counts. The same word outside the
  // brackets (370) or with extra letters (371) does not.
  EXPECT_TRUE(ImapOffers("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n", "STARTTLS"));
  EXPECT_FALSE(ImapOffers("* OK [CAPABILITY IMAP4rev1] STARTTLS\r\n", "STARTTLS"));
  EXPECT_FALSE(ImapOffers("* CAPABILITY IMAP4rev1 STARTTLSX\r\nqv1 OK\r\n", "STARTTLS"));
}

// Each row gives one reply in one phase and checks what the gateway does next. Each non-refused
// step must also be a move the phase table accepts.
TEST(UpstreamTest, TheNextStepOfTheNegotiation) {
  using S = TUpstreamStep;
  const struct {
    TSessionPhase Phase;
    std::string Reply;
    TGatewayType Type;
    TMailSrvTls Mode;
    bool Secure;
    S::TAction Action;
    std::string Command;
  } cases[] = {
      {spGreeting, "+OK\r\n", gtPop3, mtAuto, false, S::Send, "CAPA\r\n"},
      {spGreeting, "+OK\r\n", gtPop3, mtAuto, true, S::Relay, ""},
      {spGreeting, "+OK\r\n", gtPop3, mtOff, false, S::Relay, ""},
      {spGreeting, "220 mx\r\n", gtSmtp, mtAuto, false, S::Send, "EHLO me\r\n"},
      {spCapa, "+OK\r\nSTLS\r\n.\r\n", gtPop3, mtAuto, false, S::Send, "STLS\r\n"},
      {spCapa, "+OK\r\nUSER\r\n.\r\n", gtPop3, mtAuto, false, S::Relay, ""},
      {spCapa, "-ERR no CAPA\r\n", gtPop3, mtAuto, false, S::Relay, ""},
      {spCapa, "+OK\r\nUSER\r\n.\r\n", gtPop3, mtRequire, false, S::Refuse, ""},
      {spStls, "+OK go\r\n", gtPop3, mtAuto, false, S::StartTls, ""},
      {spStls, "-ERR not now\r\n", gtPop3, mtRequire, false, S::Refuse, ""},
      {spEhlo, "250-mx\r\n250 STARTTLS\r\n", gtSmtp, mtAuto, false, S::Send, "STARTTLS\r\n"},
      {spEhlo, "502 what\r\n", gtSmtp, mtAuto, false, S::Relay, ""},
      {spStarttls, "220 go\r\n", gtSmtp, mtAuto, false, S::StartTls, ""},
      {spGreeting, "* OK hi\r\n", gtImap, mtAuto, false, S::Send, "qv1 CAPABILITY\r\n"},
      {spCapa, "* CAPABILITY IMAP4rev1 STARTTLS\r\nqv1 OK done\r\n", gtImap, mtAuto, false, S::Send,
       "qv2 STARTTLS\r\n"},
      {spCapa, "* CAPABILITY IMAP4rev1\r\nqv1 OK done\r\n", gtImap, mtAuto, false, S::Relay, ""},
      {spCapa, "* CAPABILITY IMAP4rev1\r\nqv1 OK done\r\n", gtImap, mtRequire, false, S::Refuse,
       ""},
      {spStls, "qv2 OK Begin TLS negotiation now\r\n", gtImap, mtAuto, false, S::StartTls, ""},
      {spStls, "qv2 BAD no\r\n", gtImap, mtRequire, false, S::Refuse, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(PhaseName(c.Phase)) + " " + c.Reply);
    const S step =
        NextUpstreamStep(c.Phase, c.Reply, c.Type, c.Mode, c.Secure, "HELO me\r\n", "mx");
    // An already-secure link or mtOff relays straight from the greeting without asking CAPA. Under
    // mtAuto, a missing STLS or a -ERR to CAPA relays in clear. Under mtRequire the same replies
    // refuse.
    EXPECT_EQ(step.Action, c.Action);
    EXPECT_EQ(step.Command, c.Command);
    if (step.Action == S::Refuse) {
      EXPECT_EQ(English(step.Reason), "the mail server mx offers no TLS");
    }
    // What the step asks for is a move the session can make from there.
    TSessionPhase next;
    // A refused step ends the negotiation, so its Event is not tested against the phase table.
    if (step.Action != S::Refuse) {
      EXPECT_TRUE(NextPhase(c.Phase, step.Event, next));
    }
  }
}

TEST(UpstreamTest, ServersOnTheLocalNetwork) {
  const struct {
    const char* Name;
    const char* Address;
    bool Local;
  } cases[] = {
      {"mail.example.com", "127.0.0.1", true},
      {"mail.example.com", "10.1.2.3", true},
      {"mail.example.com", "172.16.0.1", true},
      {"mail.example.com", "172.31.255.1", true},
      {"mail.example.com", "172.32.0.1", false},
      {"mail.example.com", "192.168.1.5", true},
      {"mail.example.com", "169.254.3.4", true},
      {"mail.example.com", "::1", true},
      {"mail.example.com", "fd12::5", true},
      {"mail.example.com", "fe80::1", true},
      {"mail.example.com", "::ffff:192.168.0.2", true},
      {"mail.example.com", "2001:db8::1", false},
      {"mail.example.com", "8.8.8.8", false},
      {"nas.local", "8.8.8.8", true},
      {"nas.lan", "8.8.8.8", true},
      {"box.home.arpa.", "8.8.8.8", true},
      {"mailhost", "8.8.8.8", true},
      {"8.8.8.8", "8.8.8.8", false},
      {"evil.local.example.com", "8.8.8.8", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsLocalServer(c.Name, c.Address), c.Local) << c.Name << " " << c.Address;
}

TEST(SessionReportTest, TextAndJsonLines) {
  TSessionReport r;
  r.Client = "127.0.0.1:46370";
  r.User = "al\"ice\x01";
  r.Server = "mail.example:995";
  r.ServerTls = true;
  r.BytesUp = 34;
  r.BytesDown = 1048610;
  // 1234 ms is written as time=1.234s in text and kept as 1234 in JSON. Byte counts appear
  // unscaled in both.
  r.DurationMs = 1234;
  r.End = seServerClosed;
  EXPECT_EQ(SessionReportText(r),
            "session 127.0.0.1:46370 user=\"al\\\"ice\\x01\" server=mail.example:995 tls=server "
            "up=34 down=1048610 "
            "time=1.234s: closed by server");
  EXPECT_EQ(
      SessionReportJson(r, "2026-12-13 10:00:00"),
      "{\"time\":\"2026-12-13 10:00:00\",\"event\":\"session-end\",\"client\":\"127.0.0.1:46370\","
      "\"user\":\"al\\\"ice\\u0001\",\"server\":\"mail.example:995\",\"client_tls\":false,"
      "\"server_tls\":true,\"bytes_up\":34,\"bytes_down\":1048610,\"duration_ms\":1234,"
      "\"end\":\"server-closed\",\"reason\":\"\"}");
  r.End = seRefused;
  // A refusal's reason is rendered in parentheses after "refused", with its part filled in.
  r.Reason = TWords(TSay::ConnectionRefused, {"mail.example:995"});
  EXPECT_NE(SessionReportText(r).find(": refused (connection refused by mail.example:995)"),
            std::string::npos);

  // What a client chose can never read as fields of its own; names keep their letters.
  const struct {
    std::string User, Text, Json;
  } users[] = {
      {"a server=forged.example tls=both up=0: closed by admin",
       "user=\"a server=forged.example tls=both up=0: closed by admin\" server=", ""},
      {"j\xc3\xbcrgen", "user=\"j\xc3\xbcrgen\" server=", "\"user\":\"j\xc3\xbcrgen\""},
      {"\xe7\x8e\x8b\xe5\xb0\x8f\xe6\x98\x8e",
       "user=\"\xe7\x8e\x8b\xe5\xb0\x8f\xe6\x98\x8e\" server=",
       "\"user\":\"\xe7\x8e\x8b\xe5\xb0\x8f\xe6\x98\x8e\""},
      {"al\xe9", "user=\"al\\xe9\" server=", "\"user\":\"al\\u00e9\""},  // Latin-1, no UTF-8
      {"a\xc2\x85"
       "b",
       "user=\"a\\xc2\\x85b\" server=", "\"user\":\"a\\u0085b\""},  // a C1 control
      {"\xc0\xafx",
       "user=\"\\xc0\\xafx\" server=", "\"user\":\"\\u00c0\\u00afx\""},  // overlong '/'
      {"back\\slash", "user=\"back\\\\slash\" server=", "\"user\":\"back\\\\slash\""},
      {"plain.user@example.org", "user=plain.user@example.org server=", ""},
  };
  for (const auto& u : users) {
    r.User = u.User;
    EXPECT_NE(SessionReportText(r).find(u.Text), std::string::npos) << SessionReportText(r);
    if (!u.Json.empty()) {
      EXPECT_NE(SessionReportJson(r, "t").find(u.Json), std::string::npos)
          << SessionReportJson(r, "t");
    }
  }
}

TEST(KnownServersTest, PinsPortsAndTlsSurviveUnderEveryKeyAndCommentsStay) {
  test::TScratchDir dir;
  dir.Write("known", "# mine\nold.example:995 SHA256:AA implicit-tls\n");
  {
    TKnownServers k(dir.File("known"));
    EXPECT_EQ(k.Pin("old.example:995"), "SHA256:AA");
    // ImplicitTls takes several keys for one server and is true if any of them carries the flag.
    EXPECT_TRUE(k.ImplicitTls({"10.0.0.9:995", "old.example:995"}));
    EXPECT_EQ(k.LineOf("old.example:995"), 2);
    // A pin or implicit TLS is TLS spoken too.
    EXPECT_EQ(k.SpokeTls({"10.0.0.9:995", "old.example:995"}), "old.example:995");
    // A pin is stored under every key given, so the address and the name each get a line.
    k.SetPin({"192.168.1.9:995", "nas.lan:995"}, "SHA256:BB");
    k.SetImplicitTls({"nas.lan:10995"});
    // nas.lan:995 already has a pin, so no separate "tls" line is written for it. The expected
    // file shows only its pin line.
    k.SetTls({"192.168.1.9:110", "nas.lan:110", "nas.lan:995"});  // a pin says so already
  }
  EXPECT_EQ(
      dir.Read("known"),
      "# mine\n192.168.1.9:110 - tls\n192.168.1.9:995 SHA256:BB\nnas.lan:10995 - implicit-tls\n"
      "nas.lan:110 - tls\nnas.lan:995 SHA256:BB\nold.example:995 SHA256:AA implicit-tls\n");
  TKnownServers again(dir.File("known"));
  EXPECT_EQ(again.Pin("nas.lan:995"), "SHA256:BB");
  EXPECT_EQ(again.Pin("192.168.1.9:995"), "SHA256:BB");
  // An entry whose pin column is "-" reads back as an empty pin.
  EXPECT_EQ(again.Pin("nas.lan:10995"), "");
  EXPECT_TRUE(again.ImplicitTls({"nas.lan:10995"}));
  // Flags belong to one host:port, so nas.lan:995 does not inherit the implicit TLS of
  // nas.lan:10995.
  EXPECT_FALSE(again.ImplicitTls({"nas.lan:995"}));
  EXPECT_EQ(again.SpokeTls({"192.168.1.9:110"}), "192.168.1.9:110");
  EXPECT_EQ(again.SpokeTls({"192.168.1.10:110", "other.lan:110"}), "");
  EXPECT_EQ(again.LineOf("old.example:995"), 7);
  // A missing file reads as empty. The first SetPin creates both the folder and the file.
  TKnownServers none(dir.File("missing/known"));
  EXPECT_EQ(none.Pin("x:1"), "");
  none.SetPin({"x:1"}, "SHA256:CC");  // the folder is made
  EXPECT_NE(dir.Read("missing/known").find("x:1 SHA256:CC\n"), std::string::npos);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(AccessPolicyTest, NetworksAndPatterns) {
  const struct {
    const char* Net;
    const char* Address;
    bool In;
  } nets[] = {
      {"10.0.0.0/8", "10.200.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "::ffff:192.168.1.7", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1/32", "127.0.0.2", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"::/0", "2001:db8::1", true},
      {"172.16.0.0/12", "172.31.9.9", true},
      {"172.16.0.0/12", "172.32.0.1", false},
      {"10.0.0.0/8", "not an address", false},
  };
  for (const auto& c : nets) {
    TNetwork n;
    ASSERT_TRUE(ParseNetwork(c.Net, n)) << c.Net;
    // A v4-mapped IPv6 address matches an IPv4 network. Text that is not an address matches
    // nothing.
    EXPECT_EQ(InNetwork(n, c.Address), c.In) << c.Net << " " << c.Address;
  }
  TNetwork n;
  // These are refused: prefixes over 32 or 128, an empty or trailing-junk prefix, a host name, and
  // an empty string.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "mail.example", "10.0.0.0/8x", ""})
    EXPECT_FALSE(ParseNetwork(bad, n)) << bad;

  // The brakes count an IPv4 address as itself and an IPv6 one by its /64.
  for (const auto& [address, key] : std::vector<std::pair<std::string, std::string>>{
           {"192.168.1.20", "192.168.1.20"},
           {"::ffff:192.168.1.20", "192.168.1.20"},
           {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
           {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
           {"fe80::1", "fe80::/64"},
           {"::1", "::/64"}})
    EXPECT_EQ(BrakeKey(address), key) << address;

  TDestPattern p;
  // The host is lowercased with the wildcard kept, and the port is split off.
  ASSERT_TRUE(ParseDestPattern("*.Example.org:995", p));
  EXPECT_EQ(p.Host, "*.example.org");
  EXPECT_EQ(p.Port, 995);
  // A bracketed network leaves Host empty.
  ASSERT_TRUE(ParseDestPattern("[fd00::/8]:110", p));
  EXPECT_TRUE(p.Host.empty());
  EXPECT_EQ(p.Port, 110);
  ASSERT_TRUE(ParseDestPattern("10.0.0.0/8", p));
  EXPECT_EQ(p.Port, 0);
  for (const char* bad : {"host:0", "host:65536", "host:x", "[::1", "bad host", ""})
    EXPECT_FALSE(ParseDestPattern(bad, p)) << bad;
}

TEST(AccessPolicyTest, WhereAClientMayGo) {
  TDestPolicy policy;
  // A destination at one of these addresses, a loopback or fe80:: address, is refused as "this
  // machine" unless the client itself is one of them. An own address on a listening port is
  // refused as "this gateway itself" even for local clients.
  policy.OwnAddresses = {"127.0.0.1", "192.168.1.5", "::1"};
  policy.ListeningPorts = {1110};
  TDestPattern p;
  // Return values are not checked here, since each pattern was shown to parse in the previous
  // test.
  ParseDestPattern("*.blocked.example", p);
  policy.Deny.push_back(p);
  ParseDestPattern("10.9.0.0/16:25", p);
  policy.Deny.push_back(p);
  ParseDestPattern("127.0.0.1:2110", p);
  policy.Allow.push_back(p);
  const struct {
    const char* Client;
    const char* Name;
    const char* Address;
    int Port;
    const char* Refusal;
  } cases[] = {
      {"127.0.0.1", "mail.example.org", "203.0.113.5", 110, ""},
      {"192.168.1.20", "mail.example.org", "203.0.113.5", 110, ""},
      {"127.0.0.1", "localhost", "127.0.0.1", 110, ""},  // this machine's own programs may
      {"192.168.1.5", "localhost", "127.0.0.1", 110,
       ""},  // a client of this machine, by its LAN address
      {"192.168.1.20", "localhost", "127.0.0.1", 110,
       "destination localhost:110 is this machine, which only its own programs may reach"},
      {"192.168.1.20", "sneaky.example.org", "127.0.0.1", 22,  // a name that leads to loopback
       "destination sneaky.example.org:22 is this machine, which only its own programs may reach"},
      {"192.168.1.20", "nas", "192.168.1.5", 995,
       "destination nas:995 is this machine, which only its own programs may reach"},
      {"192.168.1.20", "router", "fe80::1", 110,
       "destination router:110 is this machine, which only its own programs may reach"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", 1110,
       "destination 127.0.0.1:1110 is this gateway itself"},
      {"127.0.0.1", "me", "192.168.1.5", 1110, "destination me:1110 is this gateway itself"},
      {"127.0.0.1", "::", "::", 1110, "destination [::]:1110 is this gateway itself"},
      {"127.0.0.1", "::ffff:127.0.0.2", "::ffff:127.0.0.2", 1110,
       "destination [::ffff:127.0.0.2]:1110 is this gateway itself"},
      {"127.0.0.1", "0.0.0.0", "0.0.0.0", 1110, "destination 0.0.0.0:1110 is this gateway itself"},
      {"127.0.0.1", "gw", "::ffff:192.168.1.5", 1110, "destination gw:1110 is this gateway itself"},
      {"127.0.0.1", "mx.blocked.example", "203.0.113.9", 25,
       "destination mx.blocked.example:25 is not allowed"},
      {"127.0.0.1", "relay", "10.9.3.3", 25, "destination relay:25 is not allowed"},
      {"127.0.0.1", "relay", "10.9.3.3", 587, ""},
      {"192.168.1.20", "127.0.0.1", "127.0.0.1", 2110, ""},  // allowed by a rule of the user's
      {"192.168.1.20", "mail.example.org", "", 110, ""},     // a proxy resolves: the name only
  };
  // An empty refusal means the client may go. An empty address, as when a proxy resolves, is
  // judged by name alone.
  for (const auto& c : cases)
    EXPECT_EQ(English(DestinationRefusal(policy, c.Client, c.Name, c.Address, c.Port)), c.Refusal)
        << c.Client << " " << c.Name << " " << c.Address << ":" << c.Port;
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Every text of the gateway's own reads in both languages with the same parts in it: the
// Chinese one has no English left, the English one no other letters; a part that one leaves out
// would be a fact the other reader never sees.
TEST(WordsTest, EveryTextHasBothLanguagesWithTheSameParts) {
  // Casts every integer from 1 up to TSay::ListenerRunning, so each text is checked.
  for (int i = 1; i <= static_cast<int>(TSay::ListenerRunning); ++i) {
    SCOPED_TRACE(i);
    // Five distinct control bytes stand as parts, so each one can be found in the output to see
    // whether it was placed.
    const TWords w(static_cast<TSay>(i), {"\x01", "\x02", "\x03", "\x04", "\x05"});
    const std::string en = English(w), zh = Chinese(w);
    // Each part must appear in both renderings or in neither.
    for (const char part : std::string("\x01\x02\x03\x04\x05"))
      EXPECT_EQ(en.find(part) == std::string::npos, zh.find(part) == std::string::npos)
          << en << " | " << zh;
    // The English text must be pure ASCII, while the Chinese one must contain at least one byte
    // with the high bit set.
    EXPECT_TRUE(std::all_of(en.begin(), en.end(), [](char c) { return (c & 0x80) == 0; })) << en;
    EXPECT_TRUE(std::any_of(zh.begin(), zh.end(), [](char c) { return (c & 0x80) != 0; })) << zh;
    EXPECT_EQ(en.find('{'), std::string::npos) << en;
    EXPECT_EQ(zh.find('{'), std::string::npos) << zh;
  }
  // Parts are words of their own, rendered in the same language; words from outside stay.
  const TWords nested(TSay::TlsWith, {"mx", TWords(TSay::NoAnswerWithin, {"mx:995", "60"})});
  // The inner words are rendered in the same language as the outer ones, with "60" placed as
  // given.
  EXPECT_EQ(English(nested), "TLS with mx: no answer from mx:995 within 60 s");
  EXPECT_EQ(Chinese(nested), "与 mx 的 TLS：mx:995 在 60 秒内没有回答");
  // Words built from a plain string are printed verbatim in either language.
  EXPECT_EQ(Chinese(TWords("-ERR [AUTH] no")), "-ERR [AUTH] no");
  EXPECT_TRUE(TWords().Empty());
  // A TSay with no parts is still not empty; only default-built words are.
  EXPECT_FALSE(TWords(TSay::NoMailServer, {}).Empty());
}

}  // namespace
}  // namespace qv
