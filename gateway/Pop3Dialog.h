// POP3 as the gateway speaks it with its client, as a dialog: the commands it answers itself
// before the login (CAPA, STLS, QUIT), the USER that names the mail server, an OAuth account's
// PASS that the gateway takes itself, and the credentials after a relayed USER that end the
// login. A pure state machine: it touches no socket; the session acts on its steps.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

enum TPop3State : uint8_t {
  psLogin,           // no USER taken: CAPA, STLS and QUIT are the gateway's, USER names the server
  psPassDue,         // an OAuth account's USER was answered by the gateway: its PASS is due
  psCredentialsDue,  // USER went to the mail server: its PASS, APOP or AUTH ends the login
  psVerdictDue,      // the credentials went: the server's answer says whether it took them
  psLoggedIn,        // the login is through: lines pass unread
};

// What a reply of the mail server said of the login (psVerdictDue).
enum TPop3Verdict : uint8_t { pvNone, pvAccepted, pvRefused };

struct TPop3Step {
  enum TAction : uint8_t {
    FirstCommand,  // the line is the login's first command (or something else to be refused)
    Answer,        // Line to the client
    StartTls,      // Line to the client, then TLS with it
    End,           // Line to the client, then the session ends
    Refuse,        // the error line with Line as its reason
    Password,      // an OAuth account's local password (in Line)
    Relay,         // the line goes to the mail server as it came
  } Action = FirstCommand;
  std::string Line;
};

class TPop3Dialog {
 public:
  TPop3State State() const { return FState; }

  // One line of the client (with its line end). OffersStls: the gateway has TLS for its
  // clients; ClientTls: the client's connection is TLS already.
  TPop3Step ClientLine(const std::string& Line, bool OffersStls, bool ClientTls);
  // The session answered an OAuth account's USER itself.
  void PassDue() { FState = psPassDue; }
  // USER (and any lines behind it) went to the mail server; Lines: those lines, which may hold
  // the credentials already. True when they did (the verdict is due).
  bool UserSent(const std::string& Lines);
  // Bytes of the mail server before the login is through: its verdict on the credentials when
  // they hold the status line that answers them (a SASL challenge "+ ..." is none). Refused: the
  // client may give others (psCredentialsDue again).
  // Line: the status line that was the verdict (as far as this block holds it).
  TPop3Verdict ServerReply(const std::string& Data, std::string* Line = nullptr);
  // The credentials went or have been answered: the login's time limit is over either way.
  bool CredentialsGiven() const { return FState == psVerdictDue || FState == psLoggedIn; }
  // The attempt failed (an OAuth account's token refused, say): the client is at its login again.
  void AttemptFailed() { FState = psLogin; }

 private:
  TPop3State FState = psLogin;
  // Relayed commands whose status line has not come, and how many of them come before the
  // credentials'; whether the server's next byte begins a line, and a line's first bytes.
  uint32_t FPending = 0;
  uint32_t FSkip = 0;
  bool FAtLineStart = true;
  char FLineStart[3] = {};  // a client object carries this dialog: no allocation for it
  uint8_t FLineStartLength = 0;
};

}  // namespace qv
