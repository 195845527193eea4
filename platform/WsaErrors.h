// Public header. Windows Sockets error numbers: the one table that maps Linux errno values and
// getaddrinfo results onto them, their texts, and the per-thread last error. On Windows the
// numbers are the system's own (the last error is still kept here).
#pragma once

#include <string>

#include "platform/Types.h"

namespace qv {

#ifndef _WIN32
enum : int {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEPFNOSUPPORT = 10046,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETOOMANYREFS = 10059,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAELOOP = 10062,
  WSAENAMETOOLONG = 10063,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065,
  WSAENOTEMPTY = 10066,
  WSAEPROCLIM = 10067,
  WSAEUSERS = 10068,
  WSAEDQUOT = 10069,
  WSAESTALE = 10070,
  WSAEREMOTE = 10071,
  WSASYSNOTREADY = 10091,
  WSAVERNOTSUPPORTED = 10092,
  WSANOTINITIALISED = 10093,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
};

// errno → Windows Sockets number. 0 stays 0; an errno with no counterpart becomes WSAEINVAL.
int WsaErrorFromErrno(int Errno);
#endif
// getaddrinfo result (EAI_*) → 11001..11004 (on Windows they are those numbers already).
int WsaErrorFromEai(int Eai);
// The text of a Windows Sockets number, or "Not a WinSock error".
std::string WsaErrorText(int Code);

int WSAGetLastError();
void WSASetLastError(int Code);
#ifndef _WIN32
// Stores WsaErrorFromErrno(errno) as the last error and returns it.
int WsaSetLastErrorFromErrno();
#endif

}  // namespace qv
