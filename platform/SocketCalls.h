// Public header. The socket calls of the system, shaped after their Windows Sockets
// counterparts: a failure returns SOCKET_ERROR (or INVALID_SOCKET) and leaves a Windows Sockets
// number in WSAGetLastError(). Every handle is non-blocking. The calls that consume or produce
// readiness (recv, send, accept, connect, FIONREAD) re-arm the reports of WSAAsyncSelect as
// their Windows counterparts do; closesocket drops every report still queued for the handle.
//
// REQUIRES: a selected handle is used only on the thread that selected it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Types.h"

namespace qv {

// One-time start-up of the socket layer (idempotent); WSACleanup undoes it.
int WSAStartup();
int WSACleanup();
bool WSAStarted();

TSocket socket_(int Af, int Type, int Protocol);
int closesocket(TSocket S);
int shutdown_(TSocket S, int How);
int bind_(TSocket S, const TSockAddrIn& Addr);
int listen_(TSocket S, int Backlog);
// A connect that is under way returns SOCKET_ERROR with WSAEWOULDBLOCK; its outcome is the
// FD_CONNECT report.
int connect_(TSocket S, const TSockAddrIn& Addr);
TSocket accept_(TSocket S, TSockAddrIn* Addr);
// Extra flag for send_: more data follows at once, let the kernel coalesce.
constexpr int kSendMore = 0x40000000;
long send_(TSocket S, const void* Buf, size_t Len, int Flags);
long sendto_(TSocket S, const void* Buf, size_t Len, int Flags, const void* To, int ToLen);
long recv_(TSocket S, void* Buf, size_t Len, int Flags);
long recvfrom_(TSocket S, void* Buf, size_t Len, int Flags, void* From, int* FromLen);
// FIONREAD: bytes ready to read, or SOCKET_ERROR. For a datagram socket it is the size of the
// next datagram only, so 0 may also mean an empty datagram: see ReadableNow.
long PendingCount(TSocket S);
// True when a read would not block (data, an empty datagram, or the peer's close).
bool ReadableNow(TSocket S);
// For a caller that served a read from bytes of its own in place of recv: re-enables FD_READ
// as recv would, and reports again at once when bytes are already waiting.
void RearmReadReport(TSocket S);
int setsockopt_(TSocket S, int Level, int Name, const void* Value, int Len);
int getsockname_(TSocket S, void* Name, int* NameLen);
int getpeername_(TSocket S, void* Name, int* NameLen);
// Requests readiness reports for S as messages Msg to Window; Mask 0 stops them.
int WSAAsyncSelect(TSocket S, HWND Window, UINT Msg, int Mask);

// Option names, levels and flags as the socket layer uses them.
struct TSockOpt {
  static const int SolSocket, IpProtoIp, IpProtoTcp, IpProtoIpv6;
  static const int ReuseAddr, KeepAlive, Linger, Broadcast, TcpNoDelay;
  // What a listening TCP port is set with, so that it can be had again at once after a stop
  // but never shared with another listener: SO_REUSEADDR on Linux (where it never lets two
  // listeners share a port), SO_EXCLUSIVEADDRUSE on Windows (where SO_REUSEADDR would let
  // another program take over the port, and a port in TIME_WAIT can be had without it).
  static const int ListenerPort;
  static const char* const ListenerPortName;
  static const int MulticastTtl, MulticastIf, AddMembership;
  static const int Ipv6Only;
  static const int MsgOob;
  static const int SockStream, SockDgram, SockRaw;
  // The largest listen backlog the system takes.
  static const int MaxListenBacklog;
};

}  // namespace qv

namespace qv {
// SO_LINGER with the two fields of the platform's linger record.
int SetLingerOption(TSocket S, int OnOff, int Seconds);
// IP_ADD_MEMBERSHIP: joins Group (network order) on the interface Interface (network order).
int JoinMulticastGroup(TSocket S, uint32_t Group, uint32_t Interface);
}  // namespace qv
