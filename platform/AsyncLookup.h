// Public header. Background name lookups: a worker thread does the blocking lookup and the
// completion is posted to a hidden window of the requesting thread (wParam the request
// handle, the high 16 bits of lParam the Windows Sockets error, 0 on success). The host entry
// waits here until the window's owner takes it, so nothing is ever written into memory of an
// object that may be gone by the time the lookup ends.
//
// Threads: any thread may start, cancel or take; completions are only ever posted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace qv
