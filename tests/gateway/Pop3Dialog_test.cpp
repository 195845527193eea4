// The POP3 dialog with the client, on text: what the gateway answers itself before the login,
// an OAuth account's PASS, and the credentials that end a relayed login.
#include "gateway/Pop3Dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

TEST(Pop3DialogTest, WholeDialogues) {
  using A = TPop3Step;
  struct TLine {
    std::string Text;
    A::TAction Action;
    std::string Line;
  };
  const struct {
    const char* Name;
    bool OffersStls, ClientTls;
    TPop3State Start;
    std::vector<TLine> Lines;
    TPop3State End;
  } dialogues[] = {
      {"the gateway's own commands before the login",
       true,
       false,
       psLogin,
       {{"CAPA\r\n", A::Answer, "+OK Capability list follows\r\nUSER\r\nSTLS\r\n."},
        {"stls\r\n", A::StartTls, "+OK Begin TLS negotiation"},
        {"USER alice#mail.example\r\n", A::FirstCommand, ""},
        {"LIST\r\n", A::FirstCommand, ""},  // refused as a first command by the session
        {" QUIT \r\n", A::End, "+OK Bye"}},
       psLogin},
      {"with TLS already, or none to offer",
       false,
       true,
       psLogin,
       {{"CAPA\r\n", A::Answer, "+OK Capability list follows\r\nUSER\r\n."},
        {"STLS\r\n", A::FirstCommand, ""}},
       psLogin},
      {"an OAuth account's PASS, blanks and all",
       false,
       false,
       psPassDue,
       {{"USER bob\r\n", A::Refuse, "this account logs in with PASS and its local password"},
        {"PASS  local secret \r\n", A::Password, " local secret "}},
       psLoggedIn},
      {"QUIT instead of the password",
       false,
       false,
       psPassDue,
       {{"QUIT\r\n", A::End, "+OK Bye"}},
       psPassDue},
      {"a relayed login ends with its credentials",
       false,
       false,
       psCredentialsDue,
       {{"CAPA\r\n", A::Relay, ""},
        {"USER carol\r\n", A::Relay, ""},
        {"pass secret\r\n", A::Relay, ""},
        {"RETR 1\r\n", A::Relay, ""}},
       psVerdictDue},
      {"APOP and AUTH are credentials too",
       false,
       false,
       psCredentialsDue,
       {{"AUTH PLAIN\r\n", A::Relay, ""}},
       psVerdictDue},
      {"no credentials yet",
       false,
       false,
       psCredentialsDue,
       {{"PASSWORD x\r\n", A::Relay, ""}},
       psCredentialsDue},
  };
  for (const auto& d : dialogues) {
    SCOPED_TRACE(d.Name);
    TPop3Dialog dialog;
    if (d.Start == psPassDue) dialog.PassDue();
    if (d.Start == psCredentialsDue) dialog.UserSent("USER dave\r\n");
    ASSERT_EQ(dialog.State(), d.Start);
    for (const TLine& l : d.Lines) {
      SCOPED_TRACE(l.Text);
      const TPop3Step step = dialog.ClientLine(l.Text, d.OffersStls, d.ClientTls);
      EXPECT_EQ(step.Action, l.Action);
      EXPECT_EQ(step.Line, l.Line);
    }
    EXPECT_EQ(dialog.State(), d.End);
  }
}

TEST(Pop3DialogTest, TheServersAnswerToTheCredentialsIsTheVerdict) {
  // Lines relayed after USER (the first of Sent went with USER, pipelined), then the server's
  // blocks: the status line that answers the credentials, not one before it, is the verdict.
  const struct {
    const char* Name;
    std::vector<std::string> Sent;  // Sent[0]: the lines BeginRelay sent; then one a line
    std::vector<std::string> Blocks;
    TPop3Verdict Verdict;
    TPop3State End;
  } cases[] = {
      {"PASS after USER's answer, refused",
       {"USER alice\r\n", "PASS guess\r\n"},
       {"+OK send PASS\r\n", "-ERR [AUTH] Authentication failed.\r\n"},
       pvRefused,
       psCredentialsDue},
      {"pipelined with USER: its +OK is not the verdict",
       {"USER alice\r\nPASS secret\r\n"},
       {"+OK\r\n", "+OK Logged in.\r\n"},
       pvAccepted,
       psLoggedIn},
      {"both answers in one block",
       {"USER alice\r\nPASS guess\r\n"},
       {"+OK\r\n-ERR no\r\n"},
       pvRefused,
       psCredentialsDue},
      {"CAPA's lines are no status lines",
       {"USER alice\r\n", "CAPA\r\n", "PASS secret\r\n"},
       {"+OK\r\n+OK\r\nUSER\r\nSASL PLAIN\r\n.\r\n", "+OK in\r\n"},
       pvAccepted,
       psLoggedIn},
      {"a status word cut between blocks",
       {"USER alice\r\nPASS secret\r\n"},
       {"+OK\r\n-E", "RR no\r\n"},
       pvRefused,
       psCredentialsDue},
      {"a SASL challenge is no verdict yet",
       {"USER alice\r\n", "AUTH PLAIN\r\n"},
       {"+OK\r\n", "+ \r\n"},
       pvNone,
       psVerdictDue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPop3Dialog dialog;
    dialog.UserSent(c.Sent[0]);
    for (size_t i = 1; i < c.Sent.size(); ++i) dialog.ClientLine(c.Sent[i], false, false);
    TPop3Verdict verdict = pvNone;
    for (const std::string& block : c.Blocks)
      if (const TPop3Verdict v = dialog.ServerReply(block); v != pvNone) verdict = v;
    EXPECT_EQ(verdict, c.Verdict);
    EXPECT_EQ(dialog.State(), c.End);
  }
  // A refused login may be tried again: the next credentials await their own verdict.
  TPop3Dialog again;
  again.UserSent("USER alice\r\n");
  again.ClientLine("PASS guess\r\n", false, false);
  std::string line;
  EXPECT_EQ(again.ServerReply("+OK\r\n-ERR no\r\n-ERR not this one\r\n", &line), pvRefused);
  EXPECT_EQ(line, "-ERR no");  // the answer to the credentials, not a later one
  again.ClientLine("PASS secret\r\n", false, false);
  EXPECT_EQ(again.ServerReply("+OK in\r\n"), pvAccepted);
  EXPECT_EQ(again.State(), psLoggedIn);
  again.AttemptFailed();
  EXPECT_EQ(again.State(), psLogin);
}

}  // namespace
}  // namespace qv
