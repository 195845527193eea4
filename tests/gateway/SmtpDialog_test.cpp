// The SMTP dialog once relaying, on text: whole dialogues of client lines and server replies, and
// what the session is told to do with each.
#include "gateway/SmtpDialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// One event of a dialogue: a client line (with the step it must give), a reply of the server,
// raw chunk bytes, or a mark of the gateway's own token login.
struct TEvent {
  enum TKind {
    Client,
    Server,
    Raw,
    TokenStarted,
    TokenSent,
    TokenVerdict,
    TokenOver
  } Kind = Client;
  std::string Text = "";  // the line, or the reply
  TSmtpStep::TAction Action = TSmtpStep::Relay;
  std::string Line = "";  // the step's line ("": the client's line unchanged)
  std::string User = "", Password = "";
  uint64_t Bytes = 0;
};

TEvent C(std::string Text, TSmtpStep::TAction Action = TSmtpStep::Relay, std::string Line = "") {
  return {TEvent::Client, std::move(Text), Action, std::move(Line)};
}
TEvent S(std::string Text) { return {TEvent::Server, std::move(Text)}; }
TEvent R(uint64_t Bytes) { return {TEvent::Raw, "", TSmtpStep::Relay, "", "", "", Bytes}; }
TEvent Credentials(std::string Text, std::string Line, std::string User, std::string Password) {
  return {TEvent::Client,  std::move(Text), TSmtpStep::Credentials,
          std::move(Line), std::move(User), std::move(Password)};
}

TEST(SmtpDialogTest, WholeDialogues) {
  using A = TSmtpStep;
  const TSmtpRules plain{'#', false, true};
  const TSmtpRules accounts{'#', true, true};
  // "\0alice\0secret" in Base64, and LOGIN's parts.
  const std::string alice = "AGFsaWNlAHNlY3JldA==", user = "YWxpY2U=", password = "c2VjcmV0";
  const struct {
    const char* Name;
    const TSmtpRules* Rules;
    std::vector<TEvent> Events;
    TSmtpState End;
  } dialogues[] = {
      {"a repeated EHLO loses its relay host; STARTTLS is the gateway's",
       &plain,
       {C("EHLO me#relay.example:25\r\n", A::Relay, "EHLO me\r\n"),
        C("STARTTLS\r\n", A::StartTls, "220 Ready to start TLS"),
        C("HELO me#relay.example\r\n", A::Relay, "HELO me\r\n"), C("NOOP\r\n")},
       smCommands},
      {"pipelined commands, DATA and a body of lines that read like commands",
       &plain,
       {C("MAIL FROM:<a@example.org>\r\n"), C("RCPT TO:<b@example.org>\r\n"), C("DATA\r\n"),
        S("250 ok\r\n250 ok\r\n"), S("354 go ahead\r\n"), C("STARTTLS\r\n"),
        C("AUTH PLAIN " + alice + "\r\n"), C("EHLO a#b\r\n"), C("..\r\n"), C(".\r\n"),
        C("EHLO a#b\r\n", A::Relay, "EHLO a\r\n")},
       smCommands},
      {"a refused DATA leaves the client at its commands",
       &plain,
       {C("DATA\r\n"), S("554 no valid recipients\r\n"), C("RSET\r\n"),
        S("354 not an answer to DATA\r\n"),
        C("STARTTLS\r\n", A::StartTls, "220 Ready to start TLS")},
       smCommands},
      {"BDAT chunks across lines, then commands again",
       &plain,
       {C("BDAT 10\r\n"), R(4), R(6), C("BDAT 5 LAST\r\n"), R(5), C("QUIT\r\n")},
       smCommands},
      {"a chunk still coming", &plain, {C("BDAT 8\r\n"), R(3)}, smChunk},
      {"BDAT without a usable size is relayed as a command",
       &plain,
       {C("BDAT x\r\n"), C("BDAT 0\r\n")},
       smCommands},
      {"without accounts AUTH is the server's",
       &plain,
       {C("AUTH PLAIN " + alice + "\r\n"), C("AUTH LOGIN\r\n")},
       smCommands},
      {"AUTH PLAIN with and without its response",
       &accounts,
       {Credentials("auth plain " + alice + "\r\n", "auth plain " + alice + "\r\n", "alice",
                    "secret"),
        C("AUTH PLAIN\r\n", A::Answer, "334 "),
        Credentials(alice + "\r\n", "AUTH PLAIN " + alice + "\r\n", "alice", "secret"),
        C("AUTH PLAIN not-base64!\r\n")},
       smCommands},
      {"AUTH LOGIN, step by step and with its first response",
       &accounts,
       {C("AUTH LOGIN\r\n", A::Answer, "334 VXNlcm5hbWU6"),
        C(user + "\r\n", A::Answer, "334 UGFzc3dvcmQ6"),
        Credentials(password + "\r\n", "AUTH PLAIN " + alice + "\r\n", "alice", "secret"),
        C("AUTH LOGIN " + user + "\r\n", A::Answer, "334 UGFzc3dvcmQ6"),
        Credentials(password + "\r\n", "AUTH PLAIN " + alice + "\r\n", "alice", "secret"),
        C("AUTH LOGIN\r\n", A::Answer, "334 VXNlcm5hbWU6"),
        C("%%%\r\n", A::Answer, "334 UGFzc3dvcmQ6"),
        C(password + "\r\n", A::Answer, "501 5.5.2 Cannot decode the response")},
       smCommands},
      {"the gateway's login with a token: the client waits for the verdict",
       &accounts,
       {Credentials("AUTH PLAIN " + alice + "\r\n", "", "alice", "secret"),
        {TEvent::TokenStarted},
        {TEvent::TokenSent},
        {TEvent::TokenVerdict},
        {TEvent::TokenSent},
        {TEvent::TokenVerdict},
        {TEvent::TokenOver},
        C("MAIL FROM:<a@b>\r\n")},
       smCommands},
  };
  for (const auto& d : dialogues) {
    SCOPED_TRACE(d.Name);
    TSmtpDialog dialog;
    dialog.RelayBegan();
    for (const TEvent& e : d.Events) {
      SCOPED_TRACE(e.Text);
      switch (e.Kind) {
        case TEvent::Client: {
          const TSmtpStep step = dialog.ClientLine(e.Text, *d.Rules, false);
          EXPECT_EQ(step.Action, e.Action);
          EXPECT_EQ(step.Line, e.Line.empty() && e.Action != A::Credentials ? e.Text
                               : e.Line.empty()                             ? step.Line
                                                                            : e.Line);
          EXPECT_EQ(step.User, e.User);
          EXPECT_EQ(step.Password, e.Password);
          break;
        }
        case TEvent::Server:
          dialog.ServerReply(e.Text);
          break;
        case TEvent::Raw:
          ASSERT_EQ(dialog.State(), smChunk);
          dialog.ChunkBytes(e.Bytes);
          break;
        case TEvent::TokenStarted:
          dialog.TokenLoginStarted();
          EXPECT_EQ(dialog.State(), smTokenLogin);
          break;
        case TEvent::TokenSent:
          dialog.TokenSent();
          EXPECT_EQ(dialog.Awaits(), saTokenLogin);
          break;
        case TEvent::TokenVerdict:
          dialog.TokenVerdict();
          EXPECT_EQ(dialog.Awaits(), saNothing);
          break;
        case TEvent::TokenOver:
          dialog.TokenLoginOver();
          break;
      }
    }
    EXPECT_EQ(dialog.State(), d.End);
  }
}

TEST(SmtpDialogTest, WhatTheServerSaysIsForWhatWasAsked) {
  const TSmtpRules rules{'#', false, true};
  TSmtpDialog dialog;
  // Before the relay: QUIT and STARTTLS are the gateway's, anything else the first command's.
  EXPECT_EQ(dialog.ClientLine("quit\r\n", rules, false).Action, TSmtpStep::End);
  EXPECT_EQ(dialog.ClientLine("STARTTLS\r\n", rules, false).Action, TSmtpStep::StartTls);
  EXPECT_EQ(dialog.ClientLine("STARTTLS\r\n", rules, true).Line, "503 TLS is already active");
  EXPECT_EQ(dialog.ClientLine("EHLO me#mx\r\n", rules, false).Action, TSmtpStep::FirstCommand);
  EXPECT_EQ(dialog.ClientLine("AUTH PLAIN x\r\n", rules, false).Action, TSmtpStep::FirstCommand);
  dialog.RelayBegan();
  // The answer to EHLO is taken whole, however it comes, with what follows it.
  dialog.ClientLine("EHLO me#mx\r\n", rules, false);
  EXPECT_EQ(dialog.Awaits(), saEhlo);
  std::string reply, after;
  EXPECT_FALSE(dialog.EhloAnswer("250-mx.example\r\n250-STA", reply, after));
  EXPECT_TRUE(dialog.EhloAnswer("RTTLS\r\n250 SIZE 10\r\n220 next", reply, after));
  EXPECT_EQ(reply, "250-mx.example\r\n250-STARTTLS\r\n250 SIZE 10\r\n");
  EXPECT_EQ(after, "220 next");
  EXPECT_EQ(dialog.Awaits(), saNothing);
  // One that never ends is taken once it is long enough, not waited for.
  dialog.EhloSent();
  EXPECT_TRUE(dialog.EhloAnswer(std::string(65536, 'x'), reply, after));
  EXPECT_EQ(reply.size(), 65536u);
  // HELO instead of a pending EHLO: nothing to rewrite.
  dialog.ClientLine("EHLO me\r\n", rules, false);
  dialog.ClientLine("HELO me\r\n", rules, false);
  EXPECT_EQ(dialog.Awaits(), saNothing);
  // STARTTLS when the client has TLS already, or the gateway has none to offer.
  EXPECT_EQ(dialog.ClientLine("STARTTLS\r\n", rules, true).Line, "503 TLS is already active");
  EXPECT_EQ(dialog.ClientLine("STARTTLS\r\n", TSmtpRules{'#', false, false}, false).Action,
            TSmtpStep::Relay);
  // A server that has no TLS and is not one for passwords in clear: every AUTH answered here.
  dialog.RefuseAuth("AUTH is not sent in clear to mx:25");
  for (const char* line : {"AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n", "auth\r\n", "Auth Login\r\n"}) {
    const TSmtpStep step = dialog.ClientLine(line, rules, false);
    EXPECT_EQ(step.Action, TSmtpStep::Answer) << line;
    EXPECT_EQ(step.Line, "454 4.7.0 TLS not available: AUTH is not sent in clear to mx:25") << line;
  }
  EXPECT_EQ(dialog.ClientLine("AUTHX\r\n", rules, false).Action, TSmtpStep::Relay);
}

}  // namespace
}  // namespace qv
