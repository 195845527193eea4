// What a finished session was: who, to where, over what, how much, how long, and how it ended;
// told as one log line, in words or as a JSON object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "gateway/Words.h"

namespace qv {

enum TSessionEnd : uint8_t {
  seClientClosed,  // the client left (or the gateway stopped while nothing had failed)
  seServerClosed,  // the mail server closed while relaying
  seRejected,      // the first command could not be relayed (its reason says why)
  seNotFound,      // the mail server's name is not known
  seRefused,       // the mail server refused the connection
  seUnreachable,   // no route to the mail server's network or host
  seTimeout,       // the mail server did not get as far as the relay in time
  seServerGone,    // the mail server closed before the relay began
  seTlsFailed,     // TLS with the mail server or with the client failed (reason)
  seNoTls,         // the mail server offers no TLS and TLS is required
  seCertChanged,   // a pinned mail server showed another certificate
  seBusy,          // turned away: too many clients
  seStopped,       // the gateway stopped
  seIdle,          // a relayed session where neither side said anything for too long
  seNotAllowed,    // the client's address may not use the gateway
  seDenied,        // the destination is not allowed
  seLoginRefused,  // an OAuth account's login failed: local password, provider or server
  seTlsGone,       // a mail server that has spoken TLS offers none now: no login in clear
};
// How many ends there are: every table of their words has this many (checked where it stands).
constexpr size_t kSessionEnds = seTlsGone + 1;

struct TSessionReport {
  std::string Client;  // host:port of the client
  std::string User;    // the user name (POP3) or client name (SMTP) of the first command
  std::string Server;  // host:port of the mail server, empty when none was tried
  bool ClientTls = false;
  bool ServerTls = false;
  uint64_t BytesUp = 0;    // client to mail server, after the login command
  uint64_t BytesDown = 0;  // mail server to client, after its greeting
  uint64_t DurationMs = 0;
  TSessionEnd End = seClientClosed;
  TWords Reason;  // what the client was told, for the failures
};

// "closed by client", "refused", ...
const char* SessionEndText(TSessionEnd End);
// "client-closed", "refused", ...: the JSON form's value.
const char* SessionEndKey(TSessionEnd End);
// The words of a session-end line (after the time stamp).
std::string SessionReportText(const TSessionReport& R);
// One JSON object with Time and the same fields (strings as JSON strings).
std::string SessionReportJson(const TSessionReport& R, const std::string& Time);
// A value of a text log line that a client or server chose, such that it can never read as more
// fields or another line: as it is when it is printable ASCII without a blank, '=', '"' or '\';
// otherwise in double quotes, with \" and \\ for those two, UTF-8 letters as they are and every
// other byte (control characters, bytes that are no UTF-8) as \xHH.
std::string LogValue(const std::string& Text);
// The same escapes without the quotes, for free text at the end of a line (a reason).
std::string LogText(const std::string& Text);
// A JSON string literal for Text: valid UTF-8 as it is, control characters as \u00XX, a byte
// that is no UTF-8 as \u00XX of its value.
std::string JsonString(const std::string& Text);

}  // namespace qv
