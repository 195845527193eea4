// TCustomWSocket: construction, the hidden window and its messages, readiness dispatch, events
// and error reports.
#include "net/CustomWSocket.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/Scope.h"
#include "base/Strings.h"
#include "platform/HiddenWindow.h"
#include "platform/SocketCalls.h"
#include "platform/WsaErrors.h"

namespace qv {

namespace {

std::atomic<int> gSocketCount{0};
const char* const kWindowClass = "XSocketWindowClass";

}  // namespace

int WSocketCount() { return gSocketCount.load(); }

void ReleaseWinsock() {
  if (WSAStarted()) WSACleanup();
  gSocketCount = 0;
}

TCustomWSocket::TCustomWSocket(TComponent* AOwner) : TComponent(AOwner) {
  WSAStartup();
  AllocateSocketHWnd();
  FBufSize = WSocketBlockSize;
  MultiCastIpTTL = 1;
  TCustomWSocket::ResetDefaults();
  ++gSocketCount;
}

TCustomWSocket::~TCustomWSocket() {
#ifndef NDEBUG
  // A handler's caller goes on with this object once the handler returns.
  if (FFiringDepth > 0) {
    std::fprintf(stderr,
                 "socket deleted inside its %s handler: Release frees it after the handler\n",
                 FHandlerName);
    std::abort();
  }
#endif
  MarkDestroying();
  try {
    CancelLookup();
  } catch (...) {
  }
  if (FState != wsClosed) {
    try {
      Close();  // no OnSessionClosed: the object is being destroyed
    } catch (...) {
    }
  }
  if (--gSocketCount <= 0) ReleaseWinsock();
  FBufList.clear();
  DeallocateSocketHWnd();
  if (gSocketCount < 1) UnregisterWindowClass(kWindowClass);
}

// --- hidden window ---

void TCustomWSocket::AllocateSocketHWnd() {
  if (!IsWindowClassRegistered(kWindowClass)) RegisterWindowClass(kWindowClass);
  FWindowHandle = AllocateHWnd(this);
  if (FWindowHandle == 0) ReportError("Cannot create a hidden window for TWSocket");
}

void TCustomWSocket::DeallocateSocketHWnd() {
  if (FWindowHandle == 0) return;
  if (DeallocateHWnd(FWindowHandle)) FWindowHandle = 0;
}

void TCustomWSocket::WindowProc(TMessage& Msg) {
  try {
    WndProc(Msg);
  } catch (Exception& E) {
    HandleBgException(E);
  }
}

void TCustomWSocket::WndProc(TMessage& MsgRec) {
  switch (MsgRec.Msg) {
    case WM_ASYNCSELECT: {
      // Whatever becomes of it, the drained-queue report posted by Send has come back.
      if (WSAGetSelectEvent(MsgRec.LParam) & FD_WRITE) FSentReportPosted = false;
      // A report left over from an earlier handle, or one that arrives while paused, is stale.
      if (RaceReport(static_cast<TSocket>(MsgRec.WParam), WSAGetSelectEvent(MsgRec.LParam),
                     static_cast<uint16_t>(WSAGetSelectError(MsgRec.LParam))))
        return;
      if (static_cast<TSocket>(MsgRec.WParam) != FHSocket || FHSocket == INVALID_SOCKET) return;
      if (FPaused) return;
      const uint64_t epoch = FEpoch;
      const int events = WSAGetSelectEvent(MsgRec.LParam);
      const auto error = static_cast<uint16_t>(WSAGetSelectError(MsgRec.LParam));
      // Each bit on its own; a handler that closed the socket ends the report.
      if (events & FD_CONNECT) Do_FD_CONNECT(error);
      if ((events & FD_READ) && SameConnection(epoch)) Do_FD_READ(error);
      if ((events & FD_WRITE) && SameConnection(epoch)) Do_FD_WRITE(error);
      if ((events & FD_ACCEPT) && SameConnection(epoch)) Do_FD_ACCEPT(error);
      if ((events & FD_CLOSE) && SameConnection(epoch)) Do_FD_CLOSE(error);
      return;
    }
    case WM_ASYNCGETHOSTBYNAME:
      WMAsyncGetHostByName(MsgRec);
      return;
    case WM_ASYNCGETHOSTBYADDR:
      WMAsyncGetHostByAddr(MsgRec);
      return;
    case WM_CLOSE_DELAYED:
      Close();
      return;
    case WM_WSOCKET_RELEASE:
      delete this;  // nothing may touch the object after this line
      return;
    case WM_TRIGGER_EXCEPTION:
      throw ESocketException("Test exception in WSocket");
    case WM_TIMER:
      if (MsgRec.WParam == kEyeballsTimer) StartAlternate();
      return;
    default:
      return;  // the default window procedure does nothing for a hidden window
  }
}

void TCustomWSocket::Do_FD_CONNECT(uint16_t Error) {
  if (FState == wsConnected) return;
  if (Error != 0 && FState == wsConnecting && Racing()) {
    // This family failed; the other one goes on as the connection attempt (at once, if it had
    // not started yet).
    if (FRare->RaceSocket == INVALID_SOCKET) StartAlternate();
    if (FRare->RaceSocket != INVALID_SOCKET) {
      closesocket(FHSocket);
      FHSocket = std::exchange(FRare->RaceSocket, INVALID_SOCKET);
      FSin = FRare->Alternate;
      return;
    }
  }
  DropRace();
  SetState(wsConnected);
  FireSessionConnected(Error);
  if (Error != 0 && FState != wsClosed) Close();
}

// A handler may close the socket; whatever the report had left to do belonged to the
// connection that is gone, so each step below stops once the handle was closed or replaced
// (a new connection may well get the same handle number).

void TCustomWSocket::ForgetHandle() {
  FHSocket = INVALID_SOCKET;
  FSentReportPosted = false;  // a report for the old handle is dropped, not dispatched
  ++FEpoch;
  DropRace();
}

void TCustomWSocket::DropRace() {
  if (!Racing()) return;
  KillTimer(FWindowHandle, kEyeballsTimer);
  FRare->HasAlternate = false;
  if (FRare->RaceSocket != INVALID_SOCKET)
    closesocket(std::exchange(FRare->RaceSocket, INVALID_SOCKET));
}

void TCustomWSocket::StartAlternate() {
  KillTimer(FWindowHandle, kEyeballsTimer);
  if (!FRare || !FRare->HasAlternate || FState != wsConnecting) return;
  FRare->HasAlternate = false;
  const TSocket s = socket_(FRare->Alternate.sin_family, TSockOpt::SockStream, FProto);
  if (s == INVALID_SOCKET) return;
  int on = 1;
  bool ok = setsockopt_(s, TSockOpt::SolSocket, TSockOpt::KeepAlive, &on, sizeof on) == 0;
  if (ok && ComponentOptions.Contains(wsoTcpNoDelay))
    ok = setsockopt_(s, TSockOpt::IpProtoTcp, TSockOpt::TcpNoDelay, &on, sizeof on) == 0;
  if (ok && LingerOnOff != wsLingerNoSet)
    ok = SetLingerOption(s, LingerOnOff == wsLingerOn ? 1 : 0,
                         static_cast<uint16_t>(LingerTimeout)) == 0;
  ok = ok && WSAAsyncSelect(s, FWindowHandle, WM_ASYNCSELECT, FSelectEvent) == 0;
  if (ok && connect_(s, FRare->Alternate) != 0) ok = WSAGetLastError() == WSAEWOULDBLOCK;
  if (!ok) {
    closesocket(s);  // the first family's attempt goes on alone
    return;
  }
  FRare->RaceSocket = s;
}

bool TCustomWSocket::RaceReport(TSocket Handle, int Events, uint16_t Error) {
  if (!FRare || FRare->RaceSocket == INVALID_SOCKET || Handle != FRare->RaceSocket) return false;
  if (!(Events & FD_CONNECT)) return true;     // nothing else counts before it has won
  if (Error != 0 || FState != wsConnecting) {  // lost, or the first family has won meanwhile
    closesocket(std::exchange(FRare->RaceSocket, INVALID_SOCKET));
    return true;
  }
  // The other family connected first: it is the connection; the slower attempt goes quietly.
  closesocket(FHSocket);
  FHSocket = std::exchange(FRare->RaceSocket, INVALID_SOCKET);
  FSin = FRare->Alternate;
  Do_FD_CONNECT(0);
  return true;
}

void TCustomWSocket::Do_FD_READ(uint16_t Error) {
  const uint64_t epoch = FEpoch;
  if (FState != wsConnected) {
    DropRace();  // data before the connect report: this family has won
    SetState(wsConnected);
    FireSessionConnected(Error);
    if (!SameConnection(epoch)) return;
  }
  ASyncReceive(Error, ComponentOptions);
}

void TCustomWSocket::Do_FD_WRITE(uint16_t Error) {
  const uint64_t epoch = FEpoch;
  if (!FlushTransport() || !SameConnection(epoch)) return;
  TryToSend();
  if (FAllSent && SameConnection(epoch)) FireDataSent(Error);
}

void TCustomWSocket::Do_FD_ACCEPT(uint16_t Error) { FireSessionAvailable(Error); }

void TCustomWSocket::Do_FD_CLOSE(uint16_t Error) {
  if (FState == wsConnecting) return;
  const uint64_t epoch = FEpoch;
  // Deliver everything still pending before the close is announced.
  ASyncReceive(0, ComponentOptions - wsoNoReceiveLoop);
  if (!SameConnection(epoch)) return;  // a data handler closed it, and that close was announced
  // A data handler paused it with bytes perhaps still unread: the close is reported again,
  // after them, once it resumes.
  if (FPaused) return;
  InternalClose(true, Error, ckPeer);
}

void TCustomWSocket::PumpMessages() {
  TMessageLoop& loop = TMessageLoop::Current();
  if (!MultiThreaded) {
    loop.ProcessMessages();  // a quit marks the application as terminated
  } else if (loop.ProcessMessages()) {
    FTerminated = true;
  }
}

// --- state and events ---

void TCustomWSocket::SetState(TSocketState NewState) {
  TSocketState old = FState;
  FState = NewState;
  // A socket being destroyed closes without events: its handlers may belong to objects that
  // are already gone, and its derived parts certainly are.
  if (!Destroying()) FireChangeState(old, NewState);
}

void TCustomWSocket::FireChangeState(TSocketState OldState, TSocketState NewState) {
  Fire("OnChangeState", OnChangeState, this, OldState, NewState);
}
void TCustomWSocket::FireSessionConnected(uint16_t Error) {
  Fire("OnSessionConnected", OnSessionConnected, this, Error);
}
void TCustomWSocket::FireSessionAvailable(uint16_t Error) {
  Fire("OnSessionAvailable", OnSessionAvailable, this, Error);
}
void TCustomWSocket::FireSessionClosed(uint16_t Error) {
  Fire("OnSessionClosed", OnSessionClosed, this, Error);
}
void TCustomWSocket::FireDataSent(uint16_t Error) { Fire("OnDataSent", OnDataSent, this, Error); }
void TCustomWSocket::FireDnsLookupDone(uint16_t Error) {
  Fire("OnDnsLookupDone", OnDnsLookupDone, this, Error);
}
void TCustomWSocket::FireError() { Fire("OnError", OnError, this); }
void TCustomWSocket::FireSendData(int BytesSent) {
  TScopedDepth inHandler(FSendDataDepth);
  Fire("OnSendData", OnSendData, this, BytesSent);
}
bool TCustomWSocket::FireDataAvailable(uint16_t Error) {
  return Fire("OnDataAvailable", OnDataAvailable, this, Error);
}

// --- failure reports ---

void TCustomWSocket::ReportError(const std::string& Msg) {
  if (OnError)
    FireError();
  else
    throw ESocketException(Msg);
}

void TCustomWSocket::ReportErrorFmt(const char* Fmt, ...) {
  va_list args;
  va_start(args, Fmt);
  std::string msg = FormatV(Fmt, args);
  va_end(args);
  ReportError(msg);
}

void TCustomWSocket::ReportSocketError(const std::string& FunctionLabel) {
  const int e = WSAGetLastError();
  std::string msg =
      "Error " + IntToStr(e) + " in function " + FunctionLabel + "\r\n" + WSocketErrorText(e);
  if (e == WSAECONNRESET || e == WSAENOTCONN)
    InternalClose(false, static_cast<uint16_t>(e), ckReset);
  FLastError = e;
  ReportError(msg);
}

void TCustomWSocket::HandleBgException(Exception& E) {
  bool canClose = true;
  if (OnBgException) {
    try {
      OnBgException(this, E, canClose);
    } catch (...) {
    }
  }
  if (canClose) {
    try {
      Abort();
    } catch (...) {
    }
  }
}

}  // namespace qv
