// TCustomWSocket: the peer's and the local address and port of a handle.
#include "base/Strings.h"
#include "net/CustomWSocket.h"
#include "platform/NameService.h"
#include "platform/SocketCalls.h"

namespace qv {

namespace {
// The text the address and port queries below return in place of a value when the socket is in the
// wrong state or the system call fails.
const char* const kError = "error";
}

// Dotted text of the connected peer's IPv4 address; any state other than wsConnected gives kError
// without asking the system.
std::string TCustomWSocket::PeerAddr() {
  if (FState != wsConnected) return kError;
  TSockAddrIn peer{};
  int len = sizeof peer;
  // A failing call is reported under the name GetPeerName, and kError follows if the report
  // returns.
  if (getpeername_(FHSocket, &peer, &len) != 0) {
    ReportSocketError("GetPeerName");
    return kError;
  }
  return InetNtoa(peer.sin_addr.s_addr);
}

std::string TCustomWSocket::PeerPort() {
  if (FState != wsConnected) return kError;
  TSockAddrIn peer{};
  int len = sizeof peer;
  if (getpeername_(FHSocket, &peer, &len) != 0) {
    ReportSocketError("GetPeerPort");
    return kError;
  }
  // sin_port is in network order and is turned to host order before formatting, so a peer on port
  // 80 gives "80".
  return IntToStr(NetToHost16(peer.sin_port));
}

// Unlike the text queries, this returns the raw call result, 0 on success, and NameLen is taken by
// value here, unlike GetSockName.
int TCustomWSocket::GetPeerName(TSockAddrIn& Name, int NameLen) {
  if (FState != wsConnected) return SOCKET_ERROR;
  return getpeername_(FHSocket, &Name, &NameLen);
}

int TCustomWSocket::GetSockName(TSockAddrIn& Name, int& NameLen) {
  return getsockname_(FHSocket, &Name, &NameLen);
}

std::string TCustomWSocket::GetSockPort() {
  // A socket has a local name once bound, so bound, connected and listening sockets are asked; a
  // failing call gives kError without any report.
  if (FState != wsBound && FState != wsConnected && FState != wsListening) return kError;
  TSockAddrIn local{};
  int len = sizeof local;
  if (getsockname_(FHSocket, &local, &len) != 0) return kError;
  return IntToStr(NetToHost16(local.sin_port));
}

std::string TCustomWSocket::GetSockAddr() {
  if (FState != wsBound && FState != wsConnected && FState != wsListening) return kError;
  TSockAddrIn local{};
  int len = sizeof local;
  if (getsockname_(FHSocket, &local, &len) != 0) return kError;
  return InetNtoa(local.sin_addr.s_addr);
}

}  // namespace qv
