// IMAP as the gateway speaks it with its client before the login, as a dialog: the commands it
// answers itself (CAPABILITY, NOOP, LOGOUT, ID, STARTTLS), LOGIN and AUTHENTICATE PLAIN whose
// user names the mail server, and the literals an argument may come in (a synchronising one is
// invited with "+ " once its size is found acceptable; a non-synchronising one is not). Once the
// login went to the server, bytes pass unread. A pure state machine: it touches no socket; the
// session acts on its steps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

enum TImapState : uint8_t {
  isLogin,       // commands, one after the other
  isLiteral,     // a literal's bytes are due (LiteralLeft)
  isSaslDue,     // AUTHENTICATE PLAIN without an initial response: the client's response is due
  isVerdictDue,  // the login went to the mail server: its tagged answer says whether it took it
  isLoggedIn,    // the login is over: bytes pass unread
};

// What the mail server said of the login (isVerdictDue).
enum TImapVerdict : uint8_t { ivNone, ivAccepted, ivRefused };

struct TImapStep {
  enum TAction : uint8_t {
    Nothing,   // more of the command is due
    Answer,    // Line (CR LF ended lines) to the client
    StartTls,  // Line to the client, then TLS with it; what the client sent after it is dropped
    End,       // Line to the client, then the session ends
    Login,     // the login: Tag, User (with the host part) and Password, by Mechanism
  } Action = Nothing;
  std::string Line;
  std::string Tag;
  std::string User;
  std::string Password;
  std::string AuthzId;  // AUTHENTICATE PLAIN's authorisation identity (often empty)
  bool Plain = false;   // AUTHENTICATE PLAIN (else LOGIN)
};

struct TImapRules {
  bool OffersStartTls = false;  // the gateway has TLS for its clients
  std::string Greeting = "Quorvel IMAP gateway ready";
};

// A literal before the login holds at most this many bytes: a user name or a password.
constexpr uint32_t kImapLiteralMost = 8192;

class TImapDialog {
 public:
  TImapState State() const { return FState; }
  uint32_t LiteralLeft() const { return FLiteralLeft; }

  // The gateway's greeting line (with its capabilities).
  static std::string Greeting(const TImapRules& Rules, bool ClientTls);
  // What the gateway can do before the login: the words after "CAPABILITY".
  static std::string Capabilities(const TImapRules& Rules, bool ClientTls);

  // Bytes of the client: a line with its line end, or (isLiteral) up to LiteralLeft bytes of a
  // literal followed by what comes after it.
  TImapStep ClientData(const std::string& Data, const TImapRules& Rules, bool ClientTls);
  // The login went to the mail server under Tag.
  void LoginSent(const std::string& Tag) {
    FState = isVerdictDue;
    FTag = Tag;
    FLine.clear();
  }
  // Bytes of the mail server after the login went: its verdict once the line with the login's
  // tag has come (Line: that line, without its end); the login is over then.
  TImapVerdict ServerReply(const std::string& Data, std::string* Line = nullptr);
  // The attempt failed: the client is at its login again.
  void AttemptFailed() { Reset(); }

  // An argument as IMAP writes it to a server: an atom where it may be one, else a quoted
  // string, else (line ends, 8-bit bytes, or very long) a literal, non-synchronising when the
  // server allows (LiteralPlus).
  static std::string Astring(const std::string& Value, bool LiteralPlus);

 private:
  struct TPart {
    std::string Text;
    bool Literal = false;
  };
  TImapStep Command(const TImapRules& Rules, bool ClientTls);
  TImapStep SaslResponse(const std::string& Line);
  void Reset();

  TImapState FState = isLogin;
  uint32_t FLiteralLeft = 0;
  std::vector<TPart> FParts;  // the command so far: text, and literals as whole arguments
  std::string FTag;           // AUTHENTICATE's, while its response is due; the login's after
  std::string FLine;          // the start of a server line cut between blocks (isVerdictDue)
};

}  // namespace qv
