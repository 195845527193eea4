// What the three parts of a relay session (MailGWClient.cpp, MailGWUpstream.cpp,
// MailGWRelay.cpp) share: the client window's timers and the session's bounds.
#pragma once

#include <cstdint>

#include "platform/Types.h"

namespace qv {

constexpr uint64_t kPaceTimer = 1;     // a paced read of the mail server is due (PaceOver)
constexpr uint64_t kMailSrvTimer = 2;  // MailSrvTimeout is over (MailSrvTimedOut)
constexpr uint64_t kSilentTimer = 3;   // the connected server said nothing (MailSrvSilent)
constexpr uint64_t kLoginTimer = 4;    // LoginTimeout is over (LoginTimedOut)
constexpr uint64_t kIdleTimer = 5;  // a relayed session may have been silent too long (IdleCheck)
constexpr uint64_t kHoldTimer = 6;  // a held answer or attempt is due (HoldOver)
// Posted to a client's window when the provider has answered for its access token (wParam: the
// request), from the thread that asked.
constexpr UINT WM_OAUTH_TOKEN = WM_USER + 40;

// A failed attempt is answered no sooner than this after it began, so that a scan of ports
// through the gateway is slow.
constexpr unsigned kSlowestFailureMs = 200;
// Failed attempts of one address within a minute before its further attempts wait, and the
// longest such wait.
constexpr size_t kFailuresBeforeDelay = 5;
constexpr unsigned kLongestDelayMs = 30000;
// Failed attempts a second from all addresses together before attempts take turns: a LAN
// machine that rotates its source address (or a whole IPv6 /64) gains nothing beyond it. A
// household's mistyped passwords never come near it.
constexpr size_t kGatewayFailuresPerSecond = 2;

// What one side of a session may have queued for the other before the gateway stops reading
// from it: with the line buffer, it bounds a session's memory whatever the sizes and speeds.
constexpr int64_t kSessionBuffer = 256 * 1024;
// The mail server is read in blocks of this size.
constexpr int kServerBlock = 64 * 1024;
// A read of the mail server this large is part of a bulk transfer (from then on a plain relay
// splices).
constexpr int kBulkRead = 16 * 1024;

// Before the login a client is read only while it reads the gateway's replies: past this many
// unread bytes it is paused until it takes them.
constexpr int64_t kUnreadReplies = 64 * 1024;
// Lines a client may send before its mail server has answered (they wait for the login).
constexpr size_t kEarlyLinesMost = 16;
constexpr size_t kEarlyBytesMost = 8 * 1024;
// The longest line taken before the login (a POP3 command is at most 255 bytes, an SMTP one 512):
// a longer one is answered with the error and dropped as it arrives. While relaying, lines of
// any length pass (raw beyond kRelayLineLimit).
constexpr int32_t kLoginLineLimit = 1024;
constexpr int32_t kRelayLineLimit = 65536;

}  // namespace qv
