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
       psLoggedIn},
      {"APOP and AUTH are credentials too",
       false,
       false,
       psCredentialsDue,
       {{"AUTH PLAIN\r\n", A::Relay, ""}},
       psLoggedIn},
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

TEST(Pop3DialogTest, CredentialsAmongTheLinesSentWithUserEndTheLogin) {
  TPop3Dialog dialog;
  EXPECT_FALSE(dialog.UserSent("USER pass\r\n"));  // the USER itself is no PASS
  EXPECT_EQ(dialog.State(), psCredentialsDue);
  TPop3Dialog pipelined;
  EXPECT_TRUE(pipelined.UserSent("USER alice\r\nPASS secret\r\nSTAT\r\n"));
  EXPECT_EQ(pipelined.State(), psLoggedIn);
  pipelined.AttemptFailed();
  EXPECT_EQ(pipelined.State(), psLogin);
}

}  // namespace
}  // namespace qv
