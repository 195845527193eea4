// The IMAP dialog with the client before the login, on text: the gateway's own commands, LOGIN
// with atoms, quoted strings and literals, AUTHENTICATE PLAIN with and without an initial
// response, and what it refuses.
#include "gateway/ImapDialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/OAuthCrypto.h"

namespace qv {
namespace {

using A = TImapStep;

// One exchange of a dialogue: Data is handed to ClientData as one call, and the step it returns
// must match Action, Line, User and Password.
struct TLine {
  std::string Data;  // what the client sent (a line, or a literal's bytes and what follows)
  A::TAction Action;
  std::string Line;  // what goes to the client
  // Both default to empty and are compared on every step, so only a step whose Action is Login
  // needs to give them.
  std::string User = "", Password = "";
};

TEST(ImapDialogTest, WholeDialogues) {
  // A SASL PLAIN response with an empty authorization identity: NUL, the user (20 bytes), NUL, the
  // password (7 bytes), 1 + 20 + 1 + 7 = 29. The length is passed explicitly so the string keeps
  // the NUL bytes; built from the bare literal it would stop at the first NUL.
  const std::string plain = Base64(std::string("\0alice#mx.example:993\0s3cr\"t\\", 29));
  const struct {
    const char* Name;
    // OffersStartTls goes into TImapRules, while ClientTls is passed with each step. STARTTLS is
    // both advertised and accepted only in the first dialogue, where it is offered and the client
    // is not yet on TLS.
    bool OffersStartTls, ClientTls;
    std::vector<TLine> Lines;
    // The state expected after the last line. Every dialogue here ends in isLogin, even one whose
    // last step is a Login or an End.
    TImapState End;
  } dialogues[] = {
      {"the gateway's own commands",
       true,
       false,
       {{"a1 CAPABILITY\r\n", A::Answer,
         "* CAPABILITY IMAP4rev1 LITERAL+ SASL-IR ID AUTH=PLAIN STARTTLS\r\na1 OK CAPABILITY "
         "completed"},
        {"a2 noop\r\n", A::Answer, "a2 OK NOOP completed"},
        {"a3 ID (\"name\" \"mutt\")\r\n", A::Answer, "* ID NIL\r\na3 OK ID completed"},
        {"a4 SELECT INBOX\r\n", A::Answer, "a4 BAD SELECT is not possible before the login"},
        {"a5 STARTTLS\r\n", A::StartTls, "a5 OK Begin TLS negotiation now"},
        {"a6 LOGOUT\r\n", A::End, "* BYE logging out\r\na6 OK LOGOUT completed"}},
       isLogin},
      {"TLS already, or none to offer",
       false,
       true,
       {{"a1 CAPABILITY\r\n", A::Answer,
         "* CAPABILITY IMAP4rev1 LITERAL+ SASL-IR ID AUTH=PLAIN\r\na1 OK CAPABILITY completed"},
        {"a2 STARTTLS\r\n", A::Answer, "a2 BAD STARTTLS is not possible before the login"}},
       isLogin},
      {"LOGIN with atoms",
       false,
       false,
       {{"a1 LOGIN alice#mx.example secret\r\n", A::Login, "", "alice#mx.example", "secret"}},
       isLogin},
      {"LOGIN with quoted strings and their escapes",
       false,
       false,
       {{"x LOGIN \"alice smith#mx\" \"a \\\"b\\\" \\\\c\"\r\n", A::Login, "", "alice smith#mx",
         "a \"b\" \\c"}},
       isLogin},
      {"LOGIN with a synchronising literal for each, line ends inside the password",
       false,
       false,
       {{"a1 LOGIN {10}\r\n", A::Answer, "+ Ready for literal data"},
        {"bob#mx:143", A::Nothing, ""},
        {" {7}\r\n", A::Answer, "+ Ready for literal data"},
        {"p\r\nw\"\\d", A::Nothing, ""},
        {"\r\n", A::Login, "", "bob#mx:143", "p\r\nw\"\\d"}},
       isLogin},
      {"LOGIN with non-synchronising literals: no invitation",
       false,
       false,
       {{"a1 LOGIN {6+}\r\n", A::Nothing, ""},
        {"bob#mx {3+}\r\n", A::Nothing, ""},
        {"pw!\r\n", A::Login, "", "bob#mx", "pw!"}},
       isLogin},
      {"AUTHENTICATE PLAIN with an initial response",
       false,
       false,
       {{"a1 AUTHENTICATE PLAIN " + plain + "\r\n", A::Login, "", "alice#mx.example:993",
         "s3cr\"t\\"}},
       isLogin},
      {"AUTHENTICATE PLAIN after the invitation, cancelled, then again",
       false,
       false,
       {{"a1 authenticate plain\r\n", A::Answer, "+ "},
        {"*\r\n", A::Answer, "a1 BAD AUTHENTICATE cancelled"},
        {"a2 AUTHENTICATE PLAIN\r\n", A::Answer, "+ "},
        {plain + "\r\n", A::Login, "", "alice#mx.example:993", "s3cr\"t\\"}},
       isLogin},
      {"refusals",
       false,
       false,
       {{"a1 AUTHENTICATE CRAM-MD5\r\n", A::Answer,
         "a1 NO [CANNOT] the gateway takes AUTHENTICATE PLAIN only"},
        {"a2 AUTHENTICATE PLAIN !!!\r\n", A::Answer, "a2 BAD not a PLAIN response in Base64"},
        {"a3 LOGIN alice\r\n", A::Answer, "a3 BAD LOGIN takes a user name and a password"},
        {"a4 LOGIN \"alice\r\n", A::Answer, "a4 BAD unterminated quoted string"},
        {"+a LOGIN a b\r\n", A::Answer, "* BAD no tag, or not a tag"},
        {"\r\n", A::Answer, "* BAD no tag, or not a tag"},
        {"a5\r\n", A::Answer, "* BAD no command"},
        // Refused before its bytes are asked for: the client never sends them.
        {"a6 LOGIN {8193}\r\n", A::Answer,
         "a6 BAD literal too long: at most 8192 bytes before the login"},
        {"a7 NOOP\r\n", A::Answer, "a7 OK NOOP completed"},
        // One that comes unasked cannot be told from commands: the session ends.
        {"a8 LOGIN {2147483648+}\r\n", A::End,
         "* BYE literal of 2147483648 bytes before the login"}},
       isLogin},
  };
  for (const auto& d : dialogues) {
    SCOPED_TRACE(d.Name);
    // A fresh dialog for each dialogue, so a half-read literal or a pending AUTHENTICATE cannot
    // carry over. Within one dialogue the same object holds that state from line to line.
    TImapDialog dialog;
    const TImapRules rules{d.OffersStartTls};
    for (const TLine& l : d.Lines) {
      SCOPED_TRACE(l.Data);
      // Each call gets exactly one chunk as the client sent it. After a literal's announcement,
      // the chunk is exactly the literal's announced bytes and then whatever follows them.
      const TImapStep step = dialog.ClientData(l.Data, rules, d.ClientTls);
      EXPECT_EQ(step.Action, l.Action);
      EXPECT_EQ(step.Line, l.Line);
      EXPECT_EQ(step.User, l.User);
      EXPECT_EQ(step.Password, l.Password);
    }
    EXPECT_EQ(dialog.State(), d.End);
  }
}

TEST(ImapDialogTest, TheTagGoesWithTheLoginAndACommandIsBounded) {
  TImapDialog dialog;
  // Empty rules offer no STARTTLS. The tag comes back with the Login step so the server's tagged
  // answer can later be matched to it.
  TImapStep step = dialog.ClientData("tag.7 LOGIN a#b c\r\n", {}, false);
  EXPECT_EQ(step.Tag, "tag.7");
  EXPECT_FALSE(step.Plain);
  step = dialog.ClientData(
      "p AUTHENTICATE PLAIN " + Base64(std::string("admin\0u#h\0pw", 12)) + "\r\n", {}, false);
  EXPECT_EQ(step.Tag, "p");
  EXPECT_TRUE(step.Plain);
  EXPECT_EQ(step.AuthzId, "admin");
  // Literals of the greatest size one after the other: the command ends before it holds more
  // than a login can need.
  TImapDialog greedy;
  A::TAction last = A::Nothing;
  // At most 8 rounds of an announcement and 8192 bytes each, 64 KiB in all, stopping at the first
  // End. Either the announcement or the bytes may be the step that ends the session.
  for (int i = 0; i < 8 && last != A::End; ++i) {
    last = greedy.ClientData(i == 0 ? "a1 LOGIN {8192+}\r\n" : " {8192+}\r\n", {}, false).Action;
    if (last != A::End) last = greedy.ClientData(std::string(8192, 'x'), {}, false).Action;
  }
  // End must come within the rounds: the command as a whole is bounded, not just each literal.
  EXPECT_EQ(last, A::End);
}

TEST(ImapDialogTest, TheServersTaggedAnswerIsTheVerdictOnTheLogin) {
  const struct {
    std::vector<std::string> Blocks;
    TImapVerdict Verdict;
    std::string Line;
  } cases[] = {
      {{"a1 OK [CAPABILITY IMAP4rev1 IDLE] Logged in\r\n"},
       ivAccepted,
       "a1 OK [CAPABILITY IMAP4rev1 IDLE] Logged in"},
      {{"* CAPABILITY IMAP4rev1\r\na1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"},
       ivRefused,
       "a1 NO [AUTHENTICATIONFAILED] Authentication failed."},
      // Cut anywhere, the tag and its status are read whole; another tag's line is none.
      {{"a10 OK other\r\n* OK still\r\na", "1 B", "AD no\r\n"}, ivRefused, "a1 BAD no"},
      {{"a1", " OK", "\r\n"}, ivAccepted, "a1 OK"},
  };
  for (const auto& c : cases) {
    TImapDialog dialog;
    // Only the tagged line carrying exactly this tag decides the verdict. Untagged lines are
    // passed over, and so is "a10", whose tag merely starts with "a1".
    dialog.LoginSent("a1");
    TImapVerdict got = ivNone;
    std::string line;
    for (const std::string& b : c.Blocks) {
      // Still none before each block, so the verdict can come only once the block completing the
      // tagged line has been read.
      EXPECT_EQ(got, ivNone) << b;
      // Receives the tagged line without its CRLF, read whole even when it is split across blocks
      // such as "a", "1 B", "AD no".
      got = dialog.ServerReply(b, &line);
    }
    EXPECT_EQ(got, c.Verdict) << c.Line;
    EXPECT_EQ(line, c.Line);
    // The login is over whatever the verdict, accepted or refused.
    EXPECT_EQ(dialog.State(), isLoggedIn);
    // After the verdict, no further reply decides anything.
    EXPECT_EQ(dialog.ServerReply("a1 NO again\r\n"), ivNone);  // the login is over
  }
}

TEST(ImapDialogTest, ArgumentsAreWrittenForTheServerAsTheyMustBe) {
  const struct {
    std::string Value;
    // Whether the server takes non-synchronising literals. Atoms go as they are, and an empty
    // value or one with spaces, quotes, backslashes or parentheses goes quoted with escapes.
    // Non-ASCII bytes or a line end force a literal: "p\xc3\xa4ss" is 5 bytes and goes as {5+},
    // while "line\r\nend" is 9 bytes and goes as a synchronising {9}.
    bool LiteralPlus;
    std::string Written;
  } cases[] = {
      {"alice", false, "alice"},
      {"alice@example.com", false, "alice@example.com"},
      {"", false, "\"\""},
      {"two words", false, "\"two words\""},
      {"q\"b\\s", false, "\"q\\\"b\\\\s\""},
      {"(x)", false, "\"(x)\""},
      {"p\xc3\xa4ss", true, "{5+}\r\np\xc3\xa4ss"},
      {"line\r\nend", false, "{9}\r\nline\r\nend"},
  };
  // Astring is static: how a value is written depends only on the value and the LiteralPlus flag,
  // not on any dialog's state.
  for (const auto& c : cases)
    EXPECT_EQ(TImapDialog::Astring(c.Value, c.LiteralPlus), c.Written) << c.Value;
}

}  // namespace
}  // namespace qv
