// What the three parts of a relay session (MailGWClient.cpp, MailGWUpstream.cpp,
// MailGWRelay.cpp) share: the client window's timers and the session's bounds.
#pragma once

#include <cstdint>

namespace qv {

constexpr uint64_t kPaceTimer = 1;     // a paced read of the mail server is due (PaceOver)
constexpr uint64_t kMailSrvTimer = 2;  // MailSrvTimeout is over (MailSrvTimedOut)
constexpr uint64_t kSilentTimer = 3;   // the connected server said nothing (MailSrvSilent)

// What one side of a session may have queued for the other before the gateway stops reading
// from it: with the line buffer, it bounds a session's memory whatever the sizes and speeds.
constexpr int64_t kSessionBuffer = 256 * 1024;
// The mail server is read in blocks of this size.
constexpr int kServerBlock = 64 * 1024;

}  // namespace qv
