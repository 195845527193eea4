// Public header (included through WSocket.h). TCustomWSocket: one non-blocking IPv4 socket
// (TCP stream, UDP datagram or raw) that never waits. The platform reports the readiness of its
// handle as messages to the socket's own hidden window; the socket turns them into events.
//
// Threads: a socket lives on the thread that created it and is driven by that thread's loop.
// Lifetime: a handler may Close, CloseDelayed or Release the socket that fired it; it must not
// delete it. Release frees the object from a posted message, after the handler has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Component.h"
#include "base/Exceptions.h"
#include "base/Set.h"
#include "net/SendBuffer.h"
#include "net/WSocketResolve.h"
#include "platform/MessageLoop.h"
#include "platform/RelayPipe.h"
#include "platform/Types.h"

namespace qv {

enum TSocketState : uint8_t {
  wsInvalidState,
  wsOpened,
  wsBound,
  wsConnecting,
  wsConnected,
  wsAccepting,
  wsListening,
  wsClosed,
};

enum TWSocketOption { wsoNoReceiveLoop, wsoTcpNoDelay };
using TWSocketOptions = TSet<TWSocketOption>;

// Whose close InternalClose carries out (see there).
enum TCloseKind { ckLocal, ckPeer, ckReset };

enum TSocketSendFlags { wsSendNormal, wsSendUrgent };
enum TSocketLingerOnOff { wsLingerOff, wsLingerOn, wsLingerNoSet };

using TChangeState =
    std::function<void(TObject* Sender, TSocketState OldState, TSocketState NewState)>;
using TSessionConnected = std::function<void(TObject* Sender, uint16_t Error)>;
using TSessionAvailable = std::function<void(TObject* Sender, uint16_t Error)>;
using TSessionClosed = std::function<void(TObject* Sender, uint16_t Error)>;
using TDataAvailable = std::function<void(TObject* Sender, uint16_t Error)>;
using TDataSent = std::function<void(TObject* Sender, uint16_t Error)>;
using TSendData = std::function<void(TObject* Sender, int BytesSent)>;
using TDnsLookupDone = std::function<void(TObject* Sender, uint16_t Error)>;
using TNotifyEvent = std::function<void(TObject* Sender)>;
using TBgExceptionEvent = std::function<void(TObject* Sender, Exception& E, bool& CanClose)>;

// Messages of a socket's hidden window.
constexpr UINT WM_ASYNCSELECT = WM_USER + 1;
constexpr UINT WM_ASYNCGETHOSTBYNAME = WM_USER + 2;
constexpr UINT WM_ASYNCGETHOSTBYADDR = WM_USER + 3;
constexpr UINT WM_CLOSE_DELAYED = WM_USER + 4;
constexpr UINT WM_WSOCKET_RELEASE = WM_USER + 5;
constexpr UINT WM_TRIGGER_EXCEPTION = WM_USER + 6;

constexpr int WSocketBlockSize = 1460;

// Live socket objects in the process.
int WSocketCount();
// Stops the socket layer; runs when the last socket object goes and at program end.
void ReleaseWinsock();

class TCustomWSocket : public TComponent, public IWindowTarget {
 public:
  explicit TCustomWSocket(TComponent* AOwner);
  ~TCustomWSocket() override;

  // The socket types as the system designed for numbers them (the type a socket resolved).
  static constexpr int kSockStream = 1, kSockDgram = 2, kSockRaw = 3;

  // --- events ---
  TChangeState OnChangeState;
  TSessionConnected OnSessionConnected;
  TSessionAvailable OnSessionAvailable;
  TSessionClosed OnSessionClosed;
  TDataAvailable OnDataAvailable;
  TDataSent OnDataSent;
  TSendData OnSendData;
  TDnsLookupDone OnDnsLookupDone;
  TNotifyEvent OnError;
  TBgExceptionEvent OnBgException;

  // --- plain properties ---
  bool MultiThreaded = false;
  bool MultiCast = false;
  std::string MultiCastAddrStr;
  int MultiCastIpTTL = 1;
  bool ReuseAddr = false;
  TWSocketOptions ComponentOptions;
  int FlushTimeout = 60;
  TSocketLingerOnOff LingerOnOff = wsLingerOn;
  int LingerTimeout = 0;
  // A listener on an IPv6 address ("::") takes IPv4 clients too, unless this is set.
  bool Ipv6Only = false;
  // Connections the kernel queues for Listen before they are accepted.
  int ListenBacklog = 5;
  // The most the system queues (a listener under load asks for this).
  static int MaxListenBacklog();

  // --- read-only properties ---
  TSocketState State() const { return FState; }
  int LastError() const { return FLastError; }
  int ReadCount() const { return FReadCount; }
  TSocket HSocket() const { return FHSocket; }
  // A relay's pipe filled from this socket or drained into it without a copy (splice), so that
  // no one else needs the socket's handle; they count as a read and a send for its reports.
  TRelayPipe::TFill SpliceInto(TRelayPipe& Pipe, int64_t Limit) {
    return Pipe.Fill(FHSocket, Limit);
  }
  bool SpliceFrom(TRelayPipe& Pipe, bool MoreFollows) { return Pipe.Drain(FHSocket, MoreFollows); }
  HWND Handle() const { return FWindowHandle; }
  bool AllSent() const { return FAllSent; }
  bool Paused() const { return FPaused; }
  // Bytes queued by Send that have not reached the network yet.
  int64_t SendQueueSize() const { return FQueuedBytes; }
  bool Terminated() const { return FTerminated; }
  const std::vector<std::string>& DnsResultList() const;
  const std::string& DnsResult() const;
  virtual int RcvdCount();

  // --- address properties: they change only while the socket is closed ---
  const std::string& Addr() const { return TextOrDefaults().Addr; }
  void SetAddr(const std::string& Value);
  const std::string& Port() const { return TextOrDefaults().Port; }
  virtual void SetPort(const std::string& Value);
  const std::string& Proto() const { return TextOrDefaults().Proto; }
  virtual void SetProto(const std::string& Value);
  const std::string& LocalAddr() const { return TextOrDefaults().LocalAddr; }
  void SetLocalAddr(const std::string& Value);
  const std::string& LocalPort() const { return TextOrDefaults().LocalPort; }
  void SetLocalPort(const std::string& Value);

  TSocketSendFlags SendFlags();
  void SetSendFlags(TSocketSendFlags Value);

  // --- connecting, listening, closing ---
  virtual void Connect();
  virtual void Listen();
  virtual TSocket Accept();
  virtual void Dup(TSocket NewHSocket);
  virtual void Bind();
  void ApplyLinger();
  virtual void Close();
  virtual void CloseDelayed();
  virtual void Release();
  virtual void Abort();
  virtual void Shutdown(int How);
  virtual void Pause();
  virtual void Resume();
  virtual void WaitUntilClosed();

  // --- data path ---
  virtual int Send(const void* Data, int Len);
  virtual int SendText(const std::string& Str);
  virtual int SendTo(const TSockAddrIn& Dest, int DestLen, const void* Data, int Len);
  virtual void Flush();
  virtual int Receive(void* Buffer, int BufferSize);
  virtual std::string ReceiveText();
  virtual int ReceiveFrom(void* Buffer, int BufferSize, TSockAddrIn& From, int& FromLen);

  // Background lookups; the outcome is OnDnsLookupDone on this socket's thread.
  virtual void DnsLookup(const std::string& HostName);
  virtual void ReverseDnsLookup(const std::string& HostAddr);
  virtual void CancelLookup();

  // --- the two ends of the connection ("error" when they cannot be told) ---
  virtual std::string PeerAddr();
  virtual std::string PeerPort();
  virtual int GetPeerName(TSockAddrIn& Name, int NameLen);
  virtual int GetSockName(TSockAddrIn& Name, int& NameLen);
  virtual std::string GetSockPort();
  virtual std::string GetSockAddr();
  virtual void PumpMessages();

  // Number of blocks in the send queue and bytes not yet sent (for tests and diagnostics).
  int TEST_BlockCount() const { return static_cast<int>(FBufList.size()); }
  int64_t TEST_QueuedBytes() const;

 protected:
  // The window procedure of the hidden window: exceptions of the Exception family that escape
  // the handling of a message go to HandleBgException.
  void WindowProc(TMessage& Msg) final;
  virtual void WndProc(TMessage& MsgRec);
  virtual void AllocateSocketHWnd();
  virtual void DeallocateSocketHWnd();
  virtual void ResetDefaults();
  // Every close goes through here, whatever asked for it, so that the state, the close event and
  // the layers' resets come in one order. Kind tells whose close it is: a local one (Close,
  // Abort, a failed send, a failed negotiation) changes the state and then tells it; the
  // peer's (the close report) is told first, while the socket still looks connected; a reset
  // met by an error report is told first too and keeps the defaults.
  virtual void InternalClose(bool bShut, uint16_t Error, TCloseKind Kind = ckLocal);
  virtual int RawSend(const void* Data, int Len);
  // One send call on the handle (sendto for a datagram socket), without the event.
  virtual int SendCall(const void* Data, int Len);
  // Sends what a transport layer below the queue still holds (TLS records the network
  // refused); true when nothing waits. The write report runs it before the queue.
  virtual bool FlushTransport() { return true; }
  // Makes a read report come again for bytes a reader has been owed: as a recv would re-arm it
  // for what the kernel holds, and (in a transport layer) for what the layer itself holds.
  virtual void RearmRead();
  virtual int RawReceive(void* Buffer, int BufferSize, int Flags);
  virtual int RawReceiveFrom(void* Buffer, int BufferSize, int Flags, TSockAddrIn& From,
                             int& FromLen);

  virtual void ReportError(const std::string& Msg);
  void ReportErrorFmt(const char* Fmt, ...) __attribute__((format(printf, 2, 3)));
  void ReportSocketError(const std::string& FunctionLabel);
  virtual void HandleBgException(Exception& E);

  virtual bool FireDataAvailable(uint16_t Error);
  virtual void FireSessionAvailable(uint16_t Error);
  virtual void FireSessionConnected(uint16_t Error);
  virtual void FireSessionClosed(uint16_t Error);
  virtual void FireDataSent(uint16_t Error);
  virtual void FireChangeState(TSocketState OldState, TSocketState NewState);
  virtual void FireDnsLookupDone(uint16_t Error);
  virtual void FireError();
  void FireSendData(int BytesSent);

  void SetState(TSocketState NewState);
  // The rule of every setter that works only while the socket is closed: otherwise Refusal is
  // reported and true returned.
  bool RefusedUnlessClosed(const char* Refusal);
  void TryToSend();
  // TryToSend's loop: sends the queue until it is drained or the network refuses; returns the
  // error of a refused send (0 when none).
  int SendQueue();
  void QueueData(const void* Data, int Len);
  void ClearSendQueue();
  // One turn of the loop that may sleep up to TimeoutMs when there is nothing to do; used by
  // the waits (Flush, WaitUntilClosed) so that they do not spin.
  void WaitForMessages(int TimeoutMs);
  // The receive loop run for a read report and, once more, for a close report.
  void ASyncReceive(uint16_t Error, TWSocketOptions MySocketOptions);

  // Every handler call goes through here. While the handler runs the socket is marked as in
  // it (a debug build stops a delete meanwhile, naming the handler: Release is the way), and
  // the code after the call asks SameConnection(the epoch read before it) whether it still
  // holds the connection it had. False when no handler is assigned.
  template <typename THandler, typename... TArgs>
  bool Fire(const char* Name, const THandler& Handler, TArgs&&... Args) {
    if (!Handler) return false;
    TFiringScope scope(*this, Name);
    Handler(std::forward<TArgs>(Args)...);
    return true;
  }
  // True while the connection of Epoch (a value of FEpoch read earlier) is still the one held.
  bool SameConnection(uint64_t Epoch) const { return FEpoch == Epoch; }
  // True while the connection of Epoch is the last one this object had: still open, or closed
  // with nothing opened since (news about it, such as why it failed, is still worth telling).
  bool LastConnection(uint64_t Epoch) const {
    return FEpoch == Epoch || (FEpoch == Epoch + 1 && FHSocket == INVALID_SOCKET);
  }
  // The handle was closed (or given up): forgotten, and the connection epoch moves on.
  // A new handle (Connect, Listen, Dup): a new connection, not yet told closed.
  void BeginConnection() {
    ++FEpoch;
    FCloseInvoked = false;
  }
  void ForgetHandle();
  // Happy Eyeballs (a name with addresses of both families): the other family's attempt starts
  // when the first has not connected within kEyeballsMs, or at once when it fails; the first
  // to connect is the connection and the other goes quietly.
  static constexpr unsigned kEyeballsMs = 250;
  static constexpr WPARAM kEyeballsTimer = 1;  // the window timer that starts it
  void StartAlternate();
  // A report for the other family's handle while it races; true when it was one.
  bool RaceReport(TSocket Handle, int Events, uint16_t Error);
  void DropRace();
  bool Racing() const {
    return FRare && (FRare->HasAlternate || FRare->RaceSocket != INVALID_SOCKET);
  }
  // Readiness report handlers, in the order the bits are served.
  void Do_FD_CONNECT(uint16_t Error);
  void Do_FD_READ(uint16_t Error);
  void Do_FD_WRITE(uint16_t Error);
  void Do_FD_ACCEPT(uint16_t Error);
  void Do_FD_CLOSE(uint16_t Error);

  TSocket FHSocket = INVALID_SOCKET;
  // The connection epoch: moves on at every close (its announcement included), Dup and
  // re-open, so that what follows a handler can tell that the connection it served is gone,
  // even when a new one got the same handle number.
  uint64_t FEpoch = 1;
  HWND FWindowHandle = 0;
  TSockAddrIn FSin{};
  TSocketState FState = wsClosed;
  int FLastError = 0;

  // The address properties as text: made when one is given, so that a server's accepted
  // clients, which are given none, carry one pointer for them (the getters answer the
  // defaults meanwhile).
  struct TAddressText {
    std::string Addr;
    std::string Port;
    std::string Proto = "tcp";
    std::string LocalAddr = "0.0.0.0";
    std::string LocalPort = "0";
  };
  std::unique_ptr<TAddressText> FText;
  TAddressText& Text() {
    if (!FText) FText = std::make_unique<TAddressText>();
    return *FText;
  }
  // The socket's own text once a property was given, the defaults before.
  const TAddressText& TextOrDefaults() const;
  bool FAddrAssigned = false;
  bool FAddrResolved = false;
  bool FPortAssigned = false;
  bool FPortResolved = false;
  uint16_t FPortNum = 0;
  bool FProtoAssigned = true;
  bool FProtoResolved = false;
  int FProto = 6;
  int FType = 1;
  bool FLocalPortResolved = false;
  uint16_t FLocalPortNum = 0;

  int FSelectEvent = 0;
  TSocket FASocket = INVALID_SOCKET;
  bool FAllSent = true;
  // A write report announcing the drained queue is on its way: Sends that drain it again before
  // it is dispatched need no report of their own (a burst of small replies posts one).
  bool FSentReportPosted = false;
  bool FPaused = false;
  bool FCloseInvoked = false;
  bool FTerminated = false;
  int FReadCount = 0;
  void CountRead(int Bytes);
  int FSendFlags = 0;

  // A list, not a deque: an empty one holds no memory, and most sockets spend most of their
  // life with nothing queued.
  std::list<std::unique_ptr<TBuffer>> FBufList;
  int FBufSize = WSocketBlockSize;
  int64_t FQueuedBytes = 0;
  // Something was queued or sent since the queue was last cleared.
  bool FHasSent = false;
  // OnSendData handlers running (nested through message pumps).
  int FSendDataDepth = 0;
  // Set by TryToSend around a block that is followed at once by more queued bytes.
  bool FMoreToSend = false;
  // TryToSend's loop running (it does not run again inside itself).
  int FSendLoopDepth = 0;

  // Name lookups and the other family's connection attempt: made by the first that needs them
  // and kept, so that the accepted clients of a server, which never look anything up, carry
  // one pointer for them.
  struct TRare {
    std::string DnsResult;
    std::vector<std::string> DnsResultList;
    uintptr_t DnsLookupHandle = 0;
    // A name-lookup completion that came before its request handle was stored.
    bool DnsLookupEarly = false;
    TMessage DnsLookupEarlyMsg{};
    bool HasAlternate = false;  // an address of the other family waits to be tried
    TSockAddrIn Alternate{};
    TSocket RaceSocket = INVALID_SOCKET;
  };
  std::unique_ptr<TRare> FRare;
  TRare& Rare() {
    if (!FRare) FRare = std::make_unique<TRare>();
    return *FRare;
  }

 private:
  class TFiringScope {
   public:
    TFiringScope(TCustomWSocket& S, const char* Name) : FSocket(S), FOuter(S.FHandlerName) {
      ++S.FFiringDepth;
      S.FHandlerName = Name;
    }
    ~TFiringScope() {
      --FSocket.FFiringDepth;
      FSocket.FHandlerName = FOuter;
    }
    TFiringScope(const TFiringScope&) = delete;
    TFiringScope& operator=(const TFiringScope&) = delete;

   private:
    TCustomWSocket& FSocket;
    const char* FOuter;
  };
  int FFiringDepth = 0;
  const char* FHandlerName = nullptr;  // the innermost handler running

  // An address property (Addr, Port, Proto): trimmed, and set only while closed.
  void AssignWhileClosed(const std::string& Value, const char* Refusal, std::string& Text,
                         bool& Assigned, bool& Resolved);
  // Resolves Addr into FSin (and, for a TCP connect to a name of both families, the other family's
  // address).
  void ResolveAddr(bool ForListen);
  // Resolves what Connect and Listen need; reports and returns false on failure.
  bool ResolveForConnect(const char* Prefix, bool ForListen);
  // Requests reports with the stored mask; returns false (after the report) on failure.
  bool SelectEvents(int Mask, const char* Label);
  void WMAsyncGetHostByName(TMessage& Msg);
  void WMAsyncGetHostByAddr(TMessage& Msg);
  // getpeername/getsockname in the states where they mean something; false otherwise.
  bool QueryPeer(TSockAddrIn& Peer, const char* Label);
  bool QueryLocal(TSockAddrIn& Local);
  // Closes a handle that Listen created but could not bind, keeping the last error.
  void DropUnboundHandle();
};

}  // namespace qv
