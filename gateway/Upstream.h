// The mail server's side of a session before the relay: how long its replies are, what it
// offers, and what the gateway says next. Pure functions, no sockets.
#pragma once

#include <string>

#include "gateway/FirstCommand.h"
#include "gateway/SessionPhase.h"

namespace qv {

// TLS towards the mail server. mtAuto: implicit TLS on the ports made for it (995, 465), an
// upgrade where the server offers one (STLS after CAPA; STARTTLS after EHLO), plain text
// otherwise. mtRequire: as auto, but a server without TLS gets no login at all. mtOff: plain.
enum TMailSrvTls : uint8_t { mtAuto, mtRequire, mtOff };

// Where the mail server's greeting ends in Received: the length of the greeting with its last
// line end, or 0 while it is incomplete. POP3: the first line. SMTP: the line whose code is
// followed by a blank (a "220-" line announces more).
size_t GreetingLength(const std::string& Received, TGatewayType Type);

// The length of the complete reply at the start of Received in Phase, or 0 while it is
// incomplete: a POP3 CAPA answer is "+OK" and lines up to ".", or one "-ERR" line; SMTP replies
// end with the line whose code is followed by a blank; anything else is one line.
size_t ReplyLength(const std::string& Received, TSessionPhase Phase, TGatewayType Type);

// The tag of the gateway's own IMAP login with an OAuth account's token (its answer goes to the
// client under the client's tag).
constexpr const char* kImapAuthTag = "qv3";

// True when an IMAP reply names Word among its capabilities (a "* CAPABILITY" line, or a
// "[CAPABILITY ...]" code of a greeting or a tagged OK), in any case.
bool ImapOffers(const std::string& Reply, const std::string& Word);

// True when a line of Reply is Word (after its "250-"/"250 " for SMTP), in any case.
bool Offers(const std::string& Reply, const std::string& Word, bool Smtp);

// The server's EHLO reply as the client sees it: the server's STARTTLS (its own connection's)
// taken out, the gateway's offered instead when OfferStartTls, the continuation marks redone.
std::string RewriteEhloReply(const std::string& Reply, bool OfferStartTls, bool OfferPlain = false);

// True for a mail server on the user's own network: Name ends in .local, .lan or .home.arpa or
// has no dot (and is no address), or Address (as connected) is loopback, private (RFC 1918),
// link-local, or IPv6 unique local or link-local.
bool IsLocalServer(const std::string& Name, const std::string& Address);

// What the gateway does after a complete reply of the mail server.
struct TUpstreamStep {
  enum TAction : uint8_t { Send, StartTls, Relay, Refuse } Action = Relay;
  TPhaseEvent Event = peRelay;  // the session's move
  std::string Command;          // for Send: the line for the server
  TWords Reason;                // for Refuse
};

// Reply is the greeting (Phase spGreeting) or the answer to what the gateway sent. Secure: the
// connection is TLS already. Helo: the client's HELO/EHLO line (SMTP), whose name is reused.
TUpstreamStep NextUpstreamStep(TSessionPhase Phase, const std::string& Reply, TGatewayType Type,
                               TMailSrvTls Mode, bool Secure, const std::string& Helo,
                               const std::string& Host);

}  // namespace qv
