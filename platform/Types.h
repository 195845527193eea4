// Public header. The handful of Windows-shaped types and constants that the socket layer is
// written against. Their values are those the layer above relies on; their meaning on Linux is
// given by the platform/ functions that take them.
// On Windows the socket types, the error numbers and the socket event numbers are the system's
// own (its socket headers define them); windows.h's user part stays out (NOUSER from the
// build), except in the few files of platform/ that take windows.h whole before anything else
// (WindowsUser.h), so that its macros (SendMessage, PostMessage, MessageBox...) do not rename
// the functions declared here.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
// (inet_pton and inet_ntop, which ws2tcpip.h gives on Windows)
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstdint>

namespace qv {

using HWND = uint64_t;  // hidden-window handle; never reused within the process
using UINT = uint32_t;
using WPARAM = uint64_t;
using LPARAM = int64_t;
using LRESULT = int64_t;
#ifdef _WIN32
using TSocket = SOCKET;  // a socket handle
#else
using TSocket = int;
#endif
// A socket address: the IPv4 record the layer above is written against, with room behind it for
// an IPv6 one. sin_family tells which it holds; the port sits at the same place in both.
struct TSockAddrIn : sockaddr_in {
  uint8_t Ipv6Room[sizeof(sockaddr_in6) - sizeof(sockaddr_in)];
};
static_assert(sizeof(TSockAddrIn) == sizeof(sockaddr_in6));

constexpr uint32_t INADDR_NONE_ = 0xFFFFFFFFu;

#ifndef _WIN32
constexpr TSocket INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// Event bits of a readiness report.
constexpr int FD_READ = 1;
constexpr int FD_WRITE = 2;
constexpr int FD_OOB = 4;
constexpr int FD_ACCEPT = 8;
constexpr int FD_CONNECT = 16;
constexpr int FD_CLOSE = 32;
#endif

// Messages (windows.h's user part, where platform/ takes it in, has them with these numbers).
#ifndef WM_QUIT
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
#endif

struct TMessage {
  HWND Hwnd = 0;
  UINT Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
};

// The low and high 16 bits of a report's lParam: the event, and the error.
inline int WSAGetSelectEvent(LPARAM L) { return static_cast<int>(L & 0xFFFF); }
inline int WSAGetSelectError(LPARAM L) { return static_cast<int>((L >> 16) & 0xFFFF); }
inline LPARAM WSAMakeSelectReply(int Event, int Error) {
  return static_cast<LPARAM>((static_cast<uint32_t>(Error & 0xFFFF) << 16) |
                             static_cast<uint32_t>(Event & 0xFFFF));
}

}  // namespace qv
