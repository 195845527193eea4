// Public header. Background name lookups. The completion is posted to a hidden window of the
// requesting thread (wParam the request handle, the high 16 bits of lParam the Windows Sockets
// error, 0 on success). The host entry waits here until the window's owner takes it, so nothing
// is ever written into memory of an object that may be gone by the time the lookup ends.
//
// Who answers: addresses written as text, "localhost" and the hosts file at once, without the
// network or a thread; DNS on the requesting thread's loop (c-ares: its sockets in the loop's
// epoll set, its time-outs on a loop timer; resolv.conf's servers, time-outs, attempts and
// search domains); names that only the machine's other name services know (an nsswitch.conf
// source such as mdns, for ".local" names) the system's resolver on a small pool of workers,
// one run per name however many lookups wait for it, so that a name that hangs holds one
// worker and nothing else.
//
// Threads: a lookup is started on a thread that runs a message loop; cancel and take from any
// thread; completions are only ever posted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/NameService.h"
#include "platform/Types.h"

namespace qv {

using TLookupHandle = uintptr_t;

// Starts a lookup of a host name's addresses; returns its handle (never 0), or 0 (last error
// set) when it cannot be started.
TLookupHandle WSAAsyncGetHostByName(HWND Window, UINT Msg, const std::string& Name);
// Starts a lookup of the name of an IPv4 address (network order).
TLookupHandle WSAAsyncGetHostByAddr(HWND Window, UINT Msg, uint32_t Addr);
// Cancels a lookup that has not been taken: no completion will carry a result any more (one
// already queued still arrives, and finds nothing to take). SOCKET_ERROR with WSAEINVAL for an
// unknown handle.
int WSACancelAsyncRequest(TLookupHandle Handle);
// Takes the host entry of a completed lookup (once); nullopt when it failed or is unknown.
std::optional<THostEntry> TakeAsyncLookupResult(TLookupHandle Handle);
// Lookups started and not yet taken or cancelled (for tests).
size_t PendingAsyncLookups();
// Worker threads made so far for the system's resolver (for tests).
size_t AsyncLookupWorkers();
// The addresses the hosts file gives Name, both families in the file's order (port 0); empty
// when it names none. Connecting sockets read it before the system's resolver, as lookups do.
std::vector<TSockAddrIn> HostsFileAddresses(const std::string& Name);
// Points the resolver at other files (empty: the system's); lookups started afterwards use
// them. For tests: a name server and a hosts file of their own.
void SetResolverFiles(const std::string& ResolvConf, const std::string& Hosts);

}  // namespace qv
