// TCustomWSocket: addresses, connecting, listening, accepting and the closing family.
#include <cstring>

#include "base/Strings.h"
#include "net/CustomWSocket.h"
#include "platform/AsyncLookup.h"
#include "platform/NameService.h"
#include "platform/SocketCalls.h"
#include "platform/WsaErrors.h"

namespace qv {

namespace {

// The reports a connecting socket asks for. Connect also uses it for datagram sockets, which never
// call connect_.
constexpr int kConnectMask = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;  // 59
// The reports Listen asks for. It lacks FD_CONNECT because a listener never connects.
constexpr int kListenMask = FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE;                // 43
// The reports Dup asks for. It lacks FD_ACCEPT because Dup leaves the new handle connected, never
// listening.
constexpr int kDupMask = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;                  // 51
constexpr int kOptionOn = -1;  // boolean options are set with all bits on
constexpr int kProtoTcp = 6;
constexpr int kProtoUdp = 17;

// Maps the model's type numbers to the platform's. Any value other than stream or datagram becomes
// raw.
int PlatformType(int Type) {
  return Type == TCustomWSocket::kSockStream  ? TSockOpt::SockStream
         : Type == TCustomWSocket::kSockDgram ? TSockOpt::SockDgram
                                              : TSockOpt::SockRaw;
}

}  // namespace

int TCustomWSocket::MaxListenBacklog() { return TSockOpt::MaxListenBacklog; }

// --- defaults and address properties ---

const TCustomWSocket::TAddressText& TCustomWSocket::TextOrDefaults() const {
  // Built once and shared by every object that has no FText, so the const getters never allocate.
  static const TAddressText kDefaults;
  return FText ? *FText : kDefaults;
}

// After a close, the next Connect or Listen resolves protocol, port, local port and address again
// because every resolved flag is cleared. Addr and Port keep their text but count as unassigned,
// so both must be set again before another Connect or Listen. Setting the same value works,
// because AssignWhileClosed skips only an assigned one.
void TCustomWSocket::ResetDefaults() {
  FSin.sin_family = AF_INET;
  FPortAssigned = false;
  FAddrAssigned = false;
  FAddrResolved = false;
  FPortResolved = false;
  FProtoResolved = false;
  FLocalPortResolved = false;
  FProtoAssigned = true;
  FProto = kProtoTcp;
  FType = kSockStream;
  // FText is kept rather than freed. Only its protocol and local fields go back to the defaults of
  // TAddressText.
  if (FText) {  // the given Addr and Port stay
    const TAddressText defaults;
    FText->Proto = defaults.Proto;
    FText->LocalPort = defaults.LocalPort;
    FText->LocalAddr = defaults.LocalAddr;
  }
  LingerOnOff = wsLingerOn;
  LingerTimeout = 0;
  FHSocket = INVALID_SOCKET;
  FSelectEvent = 0;
  FState = wsClosed;
  FAllSent = true;
  FPaused = false;
  FReadCount = 0;
  FCloseInvoked = false;
  FlushTimeout = 60;
}

bool TCustomWSocket::RefusedUnlessClosed(const char* Refusal) {
  if (FState == wsClosed) return false;
  ReportError(Refusal);
  return true;
}

// Repeating the current value is accepted silently even while open. The comparison uses the
// untrimmed Value against the trimmed Text. Example: with Addr "host" and the socket connected,
// SetAddr("host") returns quietly, while SetAddr(" host") or SetAddr("other") is refused.
void TCustomWSocket::AssignWhileClosed(const std::string& Value, const char* Refusal,
                                       std::string& Text, bool& Assigned, bool& Resolved) {
  if (Assigned && Value == Text) return;
  if (RefusedUnlessClosed(Refusal)) return;
  Text = Trim(Value);
  // An empty value leaves the property unassigned; a new one must be resolved again.
  Assigned = !Text.empty();
  if (Assigned) Resolved = false;
}

void TCustomWSocket::SetAddr(const std::string& Value) {
  AssignWhileClosed(Value, "Cannot change Addr if not closed", Text().Addr, FAddrAssigned,
                    FAddrResolved);
}

void TCustomWSocket::SetPort(const std::string& Value) {
  AssignWhileClosed(Value, "Cannot change Port if not closed", Text().Port, FPortAssigned,
                    FPortResolved);
}

void TCustomWSocket::SetProto(const std::string& Value) {
  AssignWhileClosed(Value, "Cannot change Proto if not closed", Text().Proto, FProtoAssigned,
                    FProtoResolved);
}

void TCustomWSocket::SetLocalAddr(const std::string& Value) {
  if (RefusedUnlessClosed("Cannot change LocalAddr if not closed")) return;
  Text().LocalAddr = Value.empty() ? std::string("0.0.0.0") : Value;
}

// Marks the local port unresolved, so the next Connect parses the new text. The text is stored
// untrimmed.
void TCustomWSocket::SetLocalPort(const std::string& Value) {
  if (RefusedUnlessClosed("Cannot change LocalPort if not closed")) return;
  Text().LocalPort = Value;
  FLocalPortResolved = false;
}

// --- connect ---

bool TCustomWSocket::ResolveForConnect(const char* Prefix, bool ForListen) {
  // Each part is resolved once and then kept until ResetDefaults clears its flag. Any Exception
  // from a resolver becomes one ReportError carrying Prefix, and the result is false.
  try {
    if (!FProtoResolved) {
      FProto = WSocketResolveProto(Proto());
      // A listener is datagram for UDP and stream otherwise. A connect is stream for TCP, datagram
      // for UDP and raw for any other protocol number.
      if (ForListen)
        FType = FProto == kProtoUdp ? kSockDgram : kSockStream;
      else
        FType = FProto == kProtoTcp ? kSockStream : FProto == kProtoUdp ? kSockDgram : kSockRaw;
      FProtoResolved = true;
    }
    if (!FPortResolved) {
      FPortNum = WSocketResolvePort(Port(), Proto());
      FSin.sin_port = HostToNet16(FPortNum);
      FPortResolved = true;
    }
    // Only Connect uses a local port; Listen binds FSin itself.
    if (!ForListen && !FLocalPortResolved) {
      FLocalPortNum = WSocketResolvePort(LocalPort(), Proto());
      FLocalPortResolved = true;
    }
    // The address comes last because ResolveAddr reads FType and FLocalPortNum, which the steps
    // above have just set.
    if (!FAddrResolved) {
      ResolveAddr(ForListen);
      FAddrResolved = true;
    }
  } catch (Exception& E) {
    ReportError(std::string(Prefix) + E.Message());
    return false;
  }
  return true;
}

void TCustomWSocket::ResolveAddr(bool ForListen) {
  // Drops an other-family address left by an earlier resolution, so a new Connect never races a
  // stale one.
  if (FRare) FRare->HasAlternate = false;
  const std::string name = Trim(Addr());
  // Addresses as text, listeners, datagrams and sockets bound to a local address resolve as
  // they always did; a TCP connect to a name gets the name's addresses of both families.
  if (ForListen || FType != kSockStream || WSocketIsDottedAddr(name) || LooksLikeIpv6(name) ||
      FLocalPortNum != 0 || LocalAddr() != "0.0.0.0") {
    WSocketResolveHostAddr(Addr(), FSin);
    return;
  }
  // The hosts file is asked first; the system lookup runs only when it gives nothing.
  std::vector<TSockAddrIn> addrs = HostsFileAddresses(name);
  if (addrs.empty()) addrs = GetHostAddresses(name);
  if (addrs.empty()) {
    WSocketResolveHostAddr(Addr(), FSin);  // its report, as the name gives no address
    return;
  }
  // The port was set in FSin before this runs, and copying a looked-up address over FSin would
  // overwrite it.
  const uint16_t port = FSin.sin_port;
  FSin = addrs.front();
  FSin.sin_port = port;
  // The first address whose family differs from the first address becomes the alternate, and later
  // ones are ignored. Example: a list of v6 a, v6 b, v4 c gives FSin = a and Alternate = c.
  for (const TSockAddrIn& a : addrs) {
    if (a.sin_family == FSin.sin_family) continue;
    Rare().Alternate = a;
    FRare->Alternate.sin_port = port;
    FRare->HasAlternate = true;
    break;
  }
}

// The mask is stored before the call, even if the call fails, so that Resume requests the same
// set.
bool TCustomWSocket::SelectEvents(int Mask, const char* Label) {
  FSelectEvent = Mask;
  if (WSAAsyncSelect(FHSocket, FWindowHandle, WM_ASYNCSELECT, FSelectEvent) != 0) {
    ReportSocketError(Label);
    return false;
  }
  return true;
}

void TCustomWSocket::Connect() {
  // Refused only while a handle exists and the state is not closed.
  if (FHSocket != INVALID_SOCKET && FState != wsClosed) {
    ReportError("Connect: Socket already in use");
    return;
  }
  if (!FPortAssigned) {
    ReportError("Connect: No Port Specified");
    return;
  }
  if (!FAddrAssigned) {
    ReportError("Connect: No IP Address Specified");
    return;
  }
  if (!FProtoAssigned) {
    ReportError("Connect: No Protocol Specified");
    return;
  }
  if (!ResolveForConnect("connect: ", false)) return;

  // The old queue is dropped before the new handle, so no bytes meant for an earlier peer are sent
  // to this one.
  ClearSendQueue();
  FHSocket = socket_(FSin.sin_family, PlatformType(FType), FProto);
  // The epoch advances even when socket_ fails, so code after an earlier handler sees the old
  // connection as gone.
  BeginConnection();
  if (FHSocket == INVALID_SOCKET) {
    ReportSocketError("Connect (socket)");
    return;
  }
  SetState(wsOpened);
  // An OnChangeState handler may have closed or reopened the socket; Connect stops rather than
  // configure a handle it no longer holds.
  if (FState != wsOpened) {
    WSASetLastError(WSAEINVAL);
    ReportSocketError("Connect (Invalid operation in OnChangeState)");
    return;
  }

  // A datagram socket is always bound to LocalAddr and the local port (0 lets the system choose).
  // A stream socket binds only when one of them was given.
  if (FType == kSockDgram) {
    Bind();
    if (MultiCast) {
      if (MultiCastIpTTL != 1) {
        int ttl = MultiCastIpTTL;
        if (setsockopt_(FHSocket, TSockOpt::IpProtoIp, TSockOpt::MulticastTtl, &ttl, sizeof ttl) !=
            0) {
          ReportSocketError("setsockopt(IP_MULTICAST_TTL)");
          return;
        }
      }
      if (LocalAddr() != "0.0.0.0") {
        in_addr iface{};
        iface.s_addr = WSocketResolveHost(LocalAddr());
        if (setsockopt_(FHSocket, TSockOpt::IpProtoIp, TSockOpt::MulticastIf, &iface,
                        sizeof iface) != 0) {
          ReportSocketError("setsockopt(IP_MULTICAST_IF)");
          return;
        }
      }
    }
    // A destination equal to INADDR_NONE_ needs SO_BROADCAST before anything can be sent to it.
    if (FSin.sin_family == AF_INET && FSin.sin_addr.s_addr == INADDR_NONE_) {
      int on = 1;
      if (setsockopt_(FHSocket, TSockOpt::SolSocket, TSockOpt::Broadcast, &on, sizeof on) != 0) {
        ReportSocketError("setsockopt(SO_BROADCAST)");
        return;
      }
    }
  } else {
    int on = kOptionOn;
    if (setsockopt_(FHSocket, TSockOpt::SolSocket, TSockOpt::ReuseAddr, &on, sizeof on) != 0) {
      ReportSocketError("setsockopt(SO_REUSEADDR)");
      return;
    }
    if (ComponentOptions.Contains(wsoTcpNoDelay) &&
        setsockopt_(FHSocket, TSockOpt::IpProtoTcp, TSockOpt::TcpNoDelay, &on, sizeof on) != 0) {
      ReportSocketError("setsockopt(IPPROTO_TCP, TCP_NODELAY)");
      return;
    }
    // ApplyLinger reports its own failure, but Connect carries on.
    ApplyLinger();
    if (setsockopt_(FHSocket, TSockOpt::SolSocket, TSockOpt::KeepAlive, &on, sizeof on) != 0) {
      ReportSocketError("setsockopt(SO_KEEPALIVE)");
      return;
    }
    if (FLocalPortNum != 0 || LocalAddr() != "0.0.0.0") Bind();
  }

  // Reports are requested before connect_, so the completion of a pending connect reaches the
  // window as FD_CONNECT.
  if (!SelectEvents(kConnectMask, "WSAAsyncSelect")) return;

  // A datagram socket makes no connect call: it is connected at once, and OnSessionConnected fires
  // before Connect returns.
  if (FType == kSockDgram) {
    SetState(wsConnected);
    FireSessionConnected(0);
    return;
  }
  // WSAEWOULDBLOCK is the usual answer of a non-blocking connect; the outcome arrives later as an
  // FD_CONNECT report.
  if (connect_(FHSocket, FSin) != 0) {
    const int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) {
      FLastError = e;
      ReportSocketError("Connect");
      return;
    }
  }
  SetState(wsConnecting);
  // The timer is armed only if no state-change handler moved the socket away from wsConnecting.
  if (FRare && FRare->HasAlternate && FState == wsConnecting)
    SetTimer(FWindowHandle, kEyeballsTimer, kEyeballsMs);
}

// --- listen, accept, dup, bind ---

void TCustomWSocket::DropUnboundHandle() {
  // closesocket may overwrite the last error, so it is saved and restored for the report that
  // follows.
  const int e = WSAGetLastError();
  closesocket(FHSocket);
  ForgetHandle();
  WSASetLastError(e);
}

void TCustomWSocket::Listen() {
  // Unlike Connect, a missing part is reported through the socket-error path, with WSAEINVAL set
  // first.
  const char* missing = !FPortAssigned    ? "listen: port not assigned"
                        : !FProtoAssigned ? "listen: protocol not assigned"
                        : !FAddrAssigned  ? "listen: address not assigned"
                                          : nullptr;
  if (missing) {
    WSASetLastError(WSAEINVAL);
    ReportSocketError(missing);
    return;
  }
  if (!ResolveForConnect("listen: ", true)) return;

  ClearSendQueue();
  FHSocket = socket_(FSin.sin_family, PlatformType(FType), FProto);
  BeginConnection();
  if (FHSocket == INVALID_SOCKET) {
    ReportSocketError("socket");
    return;
  }
  // "::" takes IPv4 clients as well (whatever the system's default), unless asked not to.
  if (FSin.sin_family == AF_INET6) {
    int only = Ipv6Only ? 1 : 0;
    if (setsockopt_(FHSocket, TSockOpt::IpProtoIpv6, TSockOpt::Ipv6Only, &only, sizeof only) != 0) {
      DropUnboundHandle();
      ReportSocketError("setsockopt(IPV6_V6ONLY)");
      return;
    }
  }
  // Until the handle is bound the socket is still wsClosed and nothing else would ever close
  // the handle, so a failure here closes it before it is reported.
  // A listening TCP port must be usable again at once after a stop, although connections it
  // accepted may still hold it in TIME_WAIT (Linux refuses that bind without SO_REUSEADDR;
  // there, the option never lets two listeners share a port).
  if ((FType == kSockDgram && ReuseAddr) || FType == kSockStream) {
    // A stream listener sets the platform's listener-port option (named by ListenerPortName). A
    // datagram socket sets SO_REUSEADDR only when ReuseAddr asks for it.
    int on = kOptionOn;
    const bool listener = FType == kSockStream;
    if (setsockopt_(FHSocket, TSockOpt::SolSocket,
                    listener ? TSockOpt::ListenerPort : TSockOpt::ReuseAddr, &on, sizeof on) != 0) {
      DropUnboundHandle();
      ReportSocketError(std::string("setsockopt(") +
                        (listener ? TSockOpt::ListenerPortName : "SO_REUSEADDR") + ")");
      return;
    }
  }
  if (bind_(FHSocket, FSin) != 0) {
    DropUnboundHandle();
    ReportSocketError("Bind");
    return;
  }
  SetState(wsBound);

  // The group text is converted by InetAddr and joined on the interface of the bound address.
  if (FType == kSockDgram && MultiCast) {
    uint32_t group = InetAddr(MultiCastAddrStr);
    if (JoinMulticastGroup(FHSocket, group, FSin.sin_addr.s_addr) != 0) {
      ReportSocketError("setsockopt(IP MULTICAST)");
      return;
    }
  }

  // A stream socket starts listening with ListenBacklog. A datagram or raw socket passes through
  // wsListening to wsConnected and fires OnSessionConnected, so it can receive at once.
  if (FType == kSockStream) {
    if (listen_(FHSocket, ListenBacklog) != 0) {
      ReportSocketError("Listen");
      return;
    }
    SetState(wsListening);
  } else if (FType == kSockDgram || FType == kSockRaw) {
    SetState(wsListening);
    SetState(wsConnected);
    FireSessionConnected(0);
  } else {
    ReportSocketError("Listen: unexpected protocol.");
    return;
  }
  // Reports are requested last, after the state changes and any OnSessionConnected handler have
  // run.
  SelectEvents(kListenMask, "WSAASyncSelect");
}

// FSin is overwritten with the accepted peer's address. The returned handle is meant for another
// socket's Dup; this object keeps only a copy in FASocket.
TSocket TCustomWSocket::Accept() {
  if (FState != wsListening) {
    WSASetLastError(WSAEINVAL);
    ReportSocketError("not a listening socket");
    return INVALID_SOCKET;
  }
  FASocket = accept_(FHSocket, &FSin);
  if (FASocket == INVALID_SOCKET) {
    ReportSocketError("Accept");
    return INVALID_SOCKET;
  }
  return FASocket;
}

// Handle 0 is rejected like INVALID_SOCKET.
void TCustomWSocket::Dup(TSocket NewHSocket) {
  if (NewHSocket == 0 || NewHSocket == INVALID_SOCKET) {
    WSASetLastError(WSAEINVAL);
    ReportSocketError("Dup");
    return;
  }
  // An open old handle is closed and the state set to wsClosed directly, without going through
  // InternalClose, so that connection gets no OnSessionClosed.
  if (FState != wsClosed) {
    int r = closesocket(FHSocket);
    ForgetHandle();
    if (r != 0) {
      ReportSocketError("Dup (closesocket)");
      return;
    }
    SetState(wsClosed);
  }
  FHSocket = NewHSocket;
  BeginConnection();
  // Uses the current LingerOnOff. With wsLingerNoSet the system's setting stays.
  ApplyLinger();
  // An accepted handle gets the option that Connect gives an outgoing one.
  if (ComponentOptions.Contains(wsoTcpNoDelay)) {
    int on = kOptionOn;
    if (setsockopt_(FHSocket, TSockOpt::IpProtoTcp, TSockOpt::TcpNoDelay, &on, sizeof on) != 0) {
      ReportSocketError("setsockopt(IPPROTO_TCP, TCP_NODELAY)");
      return;
    }
  }
  if (!SelectEvents(kDupMask, "WSAAsyncSelect")) return;
  SetState(wsConnected);
}

// After binding, it reads back the port the system chose and stores it in FLocalPortNum and the
// LocalPort text. Example: a local port of 0 bound to system port 50123 leaves LocalPort "50123".
// Failures are only reported; the caller carries on.
void TCustomWSocket::Bind() {
  TSockAddrIn local{};
  // The local address is of the remote one's family; "any" is written the IPv4 way.
  if (FSin.sin_family == AF_INET6 && LocalAddr() == "0.0.0.0")
    TextToSockAddr("::", local);
  else
    WSocketResolveHostAddr(LocalAddr(), local);
  local.sin_port = HostToNet16(FLocalPortNum);
  if (bind_(FHSocket, local) != 0) {
    ReportErrorFmt("winsock.bind failed, error #%d", WSAGetLastError());
    return;
  }
  int len = sizeof local;
  if (getsockname_(FHSocket, &local, &len) != 0) {
    ReportErrorFmt("winsock.getsockname failed, error #%d", WSAGetLastError());
    return;
  }
  FLocalPortNum = NetToHost16(local.sin_port);
  Text().LocalPort = IntToStr(FLocalPortNum);
}

void TCustomWSocket::ApplyLinger() {
  if (LingerOnOff == wsLingerNoSet) return;
  if (FHSocket == INVALID_SOCKET) {
    ReportError("Cannot set linger option at this time");
    return;
  }
  // The fields are 16 bits wide in the model; wider platform fields take the same values.
  const int onOff = LingerOnOff == wsLingerOn ? 1 : 0;
  // Truncated to 16 bits: 70000 becomes 4464.
  const int seconds = static_cast<uint16_t>(LingerTimeout);
  if (SetLingerOption(FHSocket, onOff, seconds) != 0) ReportSocketError("setsockopt(SO_LINGER)");
}

// --- closing ---

void TCustomWSocket::Close() { InternalClose(true, 0); }

// The close runs from the window's message, after the current handler has returned.
void TCustomWSocket::CloseDelayed() { PostMessage(FWindowHandle, WM_CLOSE_DELAYED, 0, 0); }

void TCustomWSocket::Release() { PostMessage(FWindowHandle, WM_WSOCKET_RELEASE, 0, 0); }

// The lookup and queued data are dropped first. On a connected TCP socket the object's LingerOnOff
// becomes wsLingerOff until ResetDefaults restores wsLingerOn. Then the handle closes without a
// shutdown.
void TCustomWSocket::Abort() {
  CancelLookup();
  ClearSendQueue();
  if (FState == wsConnected && FProto == kProtoTcp) {
    LingerOnOff = wsLingerOff;
    ApplyLinger();
  }
  InternalClose(false, 0);
}

void TCustomWSocket::Shutdown(int How) {
  // The result is ignored. How is passed through unchanged.
  if (FHSocket != INVALID_SOCKET) shutdown_(FHSocket, How);
}

// A mask of 0 stops all reports. FSelectEvent is kept, so Resume asks for the same set again.
void TCustomWSocket::Pause() {
  FPaused = true;
  WSAAsyncSelect(FHSocket, FWindowHandle, 0, 0);
}

void TCustomWSocket::Resume() {
  FPaused = false;
  WSAAsyncSelect(FHSocket, FWindowHandle, WM_ASYNCSELECT, FSelectEvent);
}

// Each turn pumps messages, hands pending bytes to the data event, probes the handle with a
// zero-byte receive, then sleeps up to 10 ms. The wait ends when the socket closes, the pending
// count fails, or the probe gives an error other than WSAEWOULDBLOCK.
void TCustomWSocket::WaitUntilClosed() {
  while (FHSocket != INVALID_SOCKET && FState != wsClosed) {
    PumpMessages();
    const long pending = PendingCount(FHSocket);
    if (pending == SOCKET_ERROR) break;
    if (pending > 0) FireDataAvailable(0);
    // A data handler may have closed the socket.
    if (FHSocket == INVALID_SOCKET) break;
    char none;
    if (RawReceive(&none, 0, 0) <= 0) {
      FLastError = WSAGetLastError();
      if (FLastError != WSAEWOULDBLOCK) break;
    }
    WaitForMessages(10);
  }
}

void TCustomWSocket::InternalClose(bool bShut, uint16_t Error, TCloseKind Kind) {
  switch (Kind) {
    case ckPeer:
      // The peer closed: told while the socket still looks connected, then closed as a local
      // close would be, unless the handler closed it itself.
      if (!FCloseInvoked) {
        FCloseInvoked = true;
        FireSessionClosed(Error);
      }
      // Close takes the local path. That path fires no second event, because FCloseInvoked is
      // already set.
      if (FState != wsClosed) Close();
      return;
    case ckReset:
      // A reset met by an error report: the handle goes first, the close is told before the
      // state changes, and the defaults stay (the report that follows still reads them).
      if (FHSocket != INVALID_SOCKET) {
        closesocket(FHSocket);
        ForgetHandle();
      }
      // No ResetDefaults here, so the error report that follows still sees the resolved address
      // and port.
      if (FState != wsClosed) FireSessionClosed(Error);
      SetState(wsClosed);
      return;
    case ckLocal:
      break;
  }
  // There is no handle, so there is nothing to close and no close event: only the state and the
  // defaults change.
  if (FHSocket == INVALID_SOCKET) {
    if (FState != wsClosed) {
      SetState(wsClosed);
      ResetDefaults();
    }
    return;
  }
  if (FState == wsClosed) return;
  // How 1 stops the sending side, so the peer sees the end of the stream before the handle goes.
  if (bShut) Shutdown(1);
  // WSAEWOULDBLOCK is retried after pumping messages. WSANOTINITIALISED counts as closed. Any
  // other error forgets the handle and reports it, with no close event and the state unchanged.
  for (;;) {
    if (closesocket(FHSocket) == 0) break;
    FLastError = WSAGetLastError();
    if (FLastError == WSAEWOULDBLOCK) {
      PumpMessages();
      continue;
    }
    if (FLastError == WSANOTINITIALISED) break;
    ForgetHandle();
    ReportSocketError("Disconnect (closesocket)");
    return;
  }
  ForgetHandle();
  // Read after ForgetHandle has advanced the epoch. If a close handler opens a new connection, the
  // epoch moves again and SameConnection turns false.
  const uint64_t epoch = FEpoch;
  SetState(wsClosed);
  // No event while the object is being destroyed. The flag is set before the handler runs, so a
  // nested close does not announce the connection twice.
  if (!Destroying() && !FCloseInvoked) {
    FCloseInvoked = true;
    FireSessionClosed(Error);
  }
  // A handler that opened a new connection meanwhile keeps it: the defaults are its own now.
  if (!SameConnection(epoch)) return;
  // Exceptions thrown by ResetDefaults are swallowed, so a close never throws from here.
  try {
    ResetDefaults();
  } catch (...) {
  }
}

}  // namespace qv
