/*
 * Decides every phase change of a relay session: peFailed and peEnd are judged by rule from any
 * phase that allows them, every other event by a lookup in a table of allowed moves. A false
 * result leaves To untouched, so the caller keeps its current phase.
 */
#include "gateway/SessionPhase.h"

namespace qv {

namespace {

// One allowed move: Event, when it happens in From, leads to To.
struct TMove {
  TPhaseEvent Event;
  TSessionPhase From;
  TSessionPhase To;
};

// Searched in order by NextPhase, first matching row winning; a pair of Event and From missing
// here is a move that cannot happen.
constexpr TMove kMoves[] = {
    {peLookup, spLogin, spLookup},
    {peConnect, spLogin, spConnecting},
    {peConnect, spLookup, spConnecting},
    {peConnected, spConnecting, spGreeting},
    {peTlsFirst, spConnecting, spTlsHandshake},
    {peSilent, spGreeting, spConnecting},
    {peAskCapa, spGreeting, spCapa},
    {peAskEhlo, spGreeting, spEhlo},
    {peUpgrade, spCapa, spStls},
    {peUpgrade, spEhlo, spStarttls},
    {peHandshake, spStls, spTlsHandshake},
    {peHandshake, spStarttls, spTlsHandshake},
    {peSecured, spTlsHandshake, spGreeting},
    {peRelay, spGreeting, spRelaying},
    {peRelay, spCapa, spRelaying},
    {peRelay, spStls, spRelaying},
    {peRelay, spEhlo, spRelaying},
    {peRelay, spStarttls, spRelaying},
    {peRelay, spTlsHandshake, spRelaying},
    // An OAuth account (POP3): the gateway takes the password itself and logs in with a token.
    {peAwaitPass, spGreeting, spOAuthPass},
    {peAwaitPass, spCapa, spOAuthPass},
    {peAwaitPass, spStls, spOAuthPass},
    {peAwaitPass, spTlsHandshake, spOAuthPass},
    {peFetchToken, spOAuthPass, spOAuthToken},
    {peFetchToken, spOAuthAuth, spOAuthToken},  // the server refused a token: once more, fresh
    {peAuthenticate, spOAuthPass, spOAuthAuth},
    {peAuthenticate, spOAuthToken, spOAuthAuth},
    {peRelay, spOAuthAuth, spRelaying},
    {peHold, spLogin, spHeld},
    {peHoldOver, spHeld, spLogin},
};

}  // namespace

// True for spLookup through spOAuthAuth; login, held, relaying and both ending phases lie outside
// negotiation.
bool Negotiating(TSessionPhase Phase) {
  return Phase != spLogin && Phase != spHeld && Phase != spRelaying && !Ending(Phase);
}

bool NextPhase(TSessionPhase From, TPhaseEvent Event, TSessionPhase& To) {
  // A failure sends any negotiating phase back to spLogin; from login, held, relaying or an ending
  // phase it is refused.
  if (Event == peFailed) {
    if (!Negotiating(From)) return false;
    To = spLogin;
    return true;
  }
  // spRelaying goes to spRelayEnding, any other phase not yet ending (spHeld included) to
  // spEnding; a phase already ending gives false.
  if (Event == peEnd) {
    if (Ending(From)) return false;
    To = From == spRelaying ? spRelayEnding : spEnding;
    return true;
  }
  for (const TMove& m : kMoves)
    if (m.Event == Event && m.From == From) {
      To = m.To;
      return true;
    }
  return false;
}

const char* PhaseName(TSessionPhase Phase) {
  // Listed in enum order, since Phase indexes it directly.
  static const char* const kNames[] = {"login",         "lookup",     "connecting",   "greeting",
                                       "capa",          "stls",       "ehlo",         "starttls",
                                       "tls-handshake", "oauth-pass", "oauth-token",  "oauth-auth",
                                       "relaying",      "ending",     "relay-ending", "held"};
  // Only the count is checked; the order must match the enum by hand.
  static_assert(sizeof kNames / sizeof kNames[0] == spHeld + 1, "every phase has its name");
  // A value past spHeld reads as "?" instead of indexing past the array.
  return Phase <= spHeld ? kNames[Phase] : "?";
}

}  // namespace qv
