// TCustomWSocket: the peer's and the local address and port of a handle.
#include "base/Strings.h"
#include "net/CustomWSocket.h"
#include "platform/NameService.h"
#include "platform/SocketCalls.h"

namespace qv {

namespace {
const char* const kError = "error";
}

// Asks the system only while the socket is connected; a failed call is reported under Label.
bool TCustomWSocket::QueryPeer(TSockAddrIn& Peer, const char* Label) {
  if (FState != wsConnected) return false;
  int len = sizeof Peer;
  if (getpeername_(FHSocket, &Peer, &len) == 0) return true;
  ReportSocketError(Label);
  return false;
}

// Works in the bound, connected and listening states; a failed call returns false without any
// report.
bool TCustomWSocket::QueryLocal(TSockAddrIn& Local) {
  if (FState != wsBound && FState != wsConnected && FState != wsListening) return false;
  int len = sizeof Local;
  return getsockname_(FHSocket, &Local, &len) == 0;
}

// Failure yields the text "error" rather than an exception, so callers must compare against that
// text.
std::string TCustomWSocket::PeerAddr() {
  TSockAddrIn peer{};
  return QueryPeer(peer, "GetPeerName") ? SockAddrText(peer) : kError;
}

std::string TCustomWSocket::PeerPort() {
  TSockAddrIn peer{};
  // The port is converted from network byte order; for example, bytes 0x1F 0x90 give "8080".
  return QueryPeer(peer, "GetPeerPort") ? IntToStr(NetToHost16(peer.sin_port)) : kError;
}

// When not connected, returns SOCKET_ERROR without setting an error code. NameLen is taken by
// value, so the caller never sees the updated length.
int TCustomWSocket::GetPeerName(TSockAddrIn& Name, int NameLen) {
  if (FState != wsConnected) return SOCKET_ERROR;
  return getpeername_(FHSocket, &Name, &NameLen);
}

// No state check is made here; the system call decides.
int TCustomWSocket::GetSockName(TSockAddrIn& Name, int& NameLen) {
  return getsockname_(FHSocket, &Name, &NameLen);
}

std::string TCustomWSocket::GetSockPort() {
  TSockAddrIn local{};
  return QueryLocal(local) ? IntToStr(NetToHost16(local.sin_port)) : kError;
}

std::string TCustomWSocket::GetSockAddr() {
  TSockAddrIn local{};
  return QueryLocal(local) ? SockAddrText(local) : kError;
}

}  // namespace qv
