// SMTP as the gateway speaks it with its client, as a dialog: before the relay the commands it
// answers itself (QUIT, STARTTLS) and the HELO or EHLO that names the mail server; once relaying
// what each client line is (a command for the server, one the gateway answers itself, a message
// line, the start of a chunk of raw bytes, a login the gateway may make with an account's token)
// and what each reply of the server is for. A pure state machine: it touches no socket; the
// session acts on its steps.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qv {

// Where the client's side of the dialog stands.
enum TSmtpState : uint8_t {
  smLogin,     // before the relay: QUIT and STARTTLS are the gateway's, HELO/EHLO names the server
  smCommands,  // relaying commands, one a line
  smPlainResponse,  // AUTH PLAIN without a response: the client's answer to the gateway's "334 "
  smLoginUser,      // AUTH LOGIN: the user (Base64) is due
  smLoginPassword,  // AUTH LOGIN: the password (Base64) is due
  smTokenLogin,     // the gateway logs in with an account's token; the client waits for the verdict
  smBody,           // DATA was accepted: message lines up to the line "."
  smChunk,          // BDAT n: the next n bytes are the message's, line ends or not
};

// What the next reply of the server is for.
enum TSmtpAwait : uint8_t {
  saNothing,  // relayed as it comes
  saEhlo,     // the answer to EHLO: collected whole, then rewritten for the client
  saData,  // the answer to DATA (after those to commands pipelined before it): 354 opens the body
  saTokenLogin,  // the server's verdict on the gateway's AUTH with a token
};

// What the session does with one client line.
struct TSmtpStep {
  enum TAction : uint8_t {
    Relay,         // Line to the server (the client's line, or what it became)
    Answer,        // Line (without its line end) to the client; nothing to the server
    StartTls,      // Line to the client, then TLS with it
    Credentials,   // a login with User and Password: the session decides whether it is an
                   // account's (TokenLoginStarted, or refused with Answer), else Line goes on
    End,           // Line to the client, then the session ends
    FirstCommand,  // before the relay: the line is the first command (HELO or EHLO, or refused)
  } Action = Relay;
  std::string Line;
  std::string User, Password;
};

// What the dialog must know of the session beyond the lines.
struct TSmtpRules {
  char Delim = '#';             // the relay host is taken out of a repeated EHLO or HELO
  bool ReadsAuth = false;       // accounts exist: every AUTH PLAIN and LOGIN is read
  bool OffersStartTls = false;  // the gateway has TLS for its clients
};

class TSmtpDialog {
 public:
  TSmtpState State() const { return FState; }
  TSmtpAwait Awaits() const { return FAwait; }
  // Bytes of a chunk still to come (smChunk).
  uint64_t ChunkLeft() const { return FChunkLeft; }

  // One line of the client (with its line end). ClientTls: the client's connection is TLS already.
  TSmtpStep ClientLine(const std::string& Line, const TSmtpRules& Rules, bool ClientTls);
  // The relay began (the client's HELO or EHLO went to the server).
  void RelayBegan() { FState = smCommands; }
  // N raw bytes of a chunk went to the server.
  void ChunkBytes(uint64_t N);
  // A reply of the server that is relayed (Awaits() is saNothing or saData).
  void ServerReply(const std::string& Data);
  // The session's own first command, EHLO, went to the server; its answer has come whole.
  void EhloSent() { FAwait = saEhlo, FEhlo.clear(); }
  // Bytes of the answer to EHLO (saEhlo): true once it is whole (or too long to wait for), with
  // the reply in Reply and what came after it in After; the dialog then awaits nothing.
  bool EhloAnswer(const std::string& Data, std::string& Reply, std::string& After);
  // No AUTH goes to this server (it has no TLS, and is not one that may have passwords in clear):
  // every AUTH is answered with Why.
  void RefuseAuth(std::string Why) { FNoAuth = std::move(Why); }
  // The session makes the login with a token (after Credentials): the client waits.
  void TokenLoginStarted() { FState = smTokenLogin; }
  // The gateway's AUTH with the token went to the server: its verdict is due.
  void TokenSent() { FAwait = saTokenLogin; }
  // The server's verdict came (it may be tried once more with a fresh token: TokenSent again).
  void TokenVerdict() { FAwait = saNothing; }
  // The client has its answer.
  void TokenLoginOver() { FState = smCommands; }

 private:
  TSmtpState FState = smLogin;
  TSmtpAwait FAwait = saNothing;
  uint64_t FChunkLeft = 0;
  std::string FLoginUser;  // AUTH LOGIN's user, in Base64, until the password comes
  std::string FNoAuth;
  std::string FEhlo;  // the answer to EHLO as far as it has come
};

}  // namespace qv
