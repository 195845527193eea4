// Where one relay session stands, and the only ways it moves on. The session asks for a move by
// naming what happened; the table decides the next phase, so a session cannot, say, relay
// before its mail server was reached, or negotiate after the relay began.
#pragma once

#include <cstdint>

namespace qv {

enum TSessionPhase : uint8_t {
  spLogin,         // no first command taken yet (again after a failed attempt)
  spLookup,        // the mail server's name is being looked up
  spConnecting,    // the connection to it is being made
  spGreeting,      // connected: its greeting is awaited
  spCapa,          // POP3: CAPA sent, to learn whether STLS is offered
  spStls,          // POP3: STLS sent
  spEhlo,          // SMTP: EHLO sent, to learn whether STARTTLS is offered
  spStarttls,      // SMTP: STARTTLS sent
  spTlsHandshake,  // TLS with the mail server is being negotiated
  spOAuthPass,     // an OAuth account: the gateway answered USER and awaits the local password
  spOAuthToken,    // an OAuth account: an access token is being fetched from the provider
  spOAuthAuth,     // an OAuth account: AUTH with the access token sent to the mail server
  spRelaying,      // the login went out: bytes flow both ways
  spEnding,        // turned away before relaying: closed once its last reply has left
  spRelayEnding,   // the relay is over: the client is closed once what is queued for it has left
  spHeld,          // before the login: a failure's answer, or an attempt of an address that keeps
                   // failing, waits its time; the client's lines wait with it
};

enum TPhaseEvent : uint8_t {
  peLookup,        // a first command named a host to look up
  peConnect,       // the address is known: connect
  peConnected,     // the connection is made (a plain one)
  peTlsFirst,      // the connection is made to a port that speaks TLS from the first byte
  peSilent,        // a connected server said nothing: connect again, with TLS from the first byte
  peAskCapa,       // greeted (POP3): ask for its capabilities
  peAskEhlo,       // greeted (SMTP): say EHLO
  peUpgrade,       // TLS offered: ask for it
  peHandshake,     // the server agreed: negotiate TLS
  peSecured,       // TLS from the first byte is through: now the greeting
  peRelay,         // negotiation over: the login goes out
  peAwaitPass,     // negotiation over for an OAuth account: the client's password is due
  peFetchToken,    // the local password opened the refresh token: an access token is fetched
  peAuthenticate,  // an access token is at hand: AUTH goes to the mail server
  peFailed,        // this attempt failed: the client may try again
  peEnd,           // the session ends once its replies have left
  peHold,          // an answer or an attempt before the login waits its time
  peHoldOver,      // its time is up
};

// The phase that Event leads to from From, or false when Event cannot happen there.
bool NextPhase(TSessionPhase From, TPhaseEvent Event, TSessionPhase& To);
// Between the first command and the relay (what MailSrvTimeout bounds).
bool Negotiating(TSessionPhase Phase);
// The session is over and waits only for its last bytes to leave.
inline bool Ending(TSessionPhase Phase) { return Phase == spEnding || Phase == spRelayEnding; }
const char* PhaseName(TSessionPhase Phase);

}  // namespace qv
