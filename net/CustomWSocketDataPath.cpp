// TCustomWSocket: the send queue, the send and receive calls and the receive loop.
#include "base/Scope.h"
#include "base/Strings.h"
#include "net/CustomWSocket.h"
#include "platform/NameService.h"
#include "platform/SocketCalls.h"
#include "platform/WsaErrors.h"

namespace qv {

namespace {
constexpr int kDiscardSize = 1024;
constexpr int kDefaultTextRead = 255;
}  // namespace

int64_t TCustomWSocket::TEST_QueuedBytes() const {
  int64_t n = 0;
  for (const auto& b : FBufList) n += b->WrCount() - b->RdCount();
  return n;
}

// --- send queue ---

void TCustomWSocket::QueueData(const void* Data, int Len) {
  if (Len < 1) return;
  FQueuedBytes += Len;
  FHasSent = true;
  if (FBufList.empty()) FBufList.push_back(std::make_unique<TBuffer>(FBufSize));
  TBuffer* target = FBufList.back().get();
  const char* p = static_cast<const char*>(Data);
  for (;;) {
    int32_t n = target->Write(p, Len);
    if (n >= Len) return;
    p += n;
    Len -= n;
    FBufList.push_back(std::make_unique<TBuffer>(FBufSize));
    target = FBufList.back().get();
  }
}

void TCustomWSocket::ClearSendQueue() {
  FBufList.clear();
  FQueuedBytes = 0;
  FHasSent = false;
}

void TCustomWSocket::TryToSend() {
  // OnSendData runs inside the send loop. A Send from it only queues (the loop sends it next, in
  // order); a close or an abort from it ends the loop. The block is brought up to date before
  // the event, so nothing the handler does can make the loop send or free the wrong bytes.
  if (FHSocket == INVALID_SOCKET || FBufList.empty() || FSendLoopDepth > 0) return;
  int error;
  {
    TScopedDepth inLoop(FSendLoopDepth);
    error = SendQueue();
  }
  // Out of the loop: the close below may run handlers that send.
  if (error == 0 || error == WSAEWOULDBLOCK) return;
  if (error == WSAECONNRESET || error == WSAENOTSOCK || error == WSAENOTCONN ||
      error == WSAEINVAL || error == WSAECONNABORTED) {
    InternalClose(true, static_cast<uint16_t>(error));
    return;
  }
  WSASetLastError(error);
  ReportSocketError("TryToSend failed");
}

int TCustomWSocket::SendQueue() {
  const uint64_t epoch = FEpoch;
  while (!FBufList.empty()) {
    TBuffer* block = FBufList.front().get();
    int32_t len;
    const char* data = block->Peek(len);
    if (len <= 0) {
      if (FBufList.size() > 1) {
        FBufList.pop_front();
        continue;
      }
      FAllSent = true;
      break;
    }
    // Blocks are full except the last, so a second block means more bytes follow at once;
    // saying so lets the kernel coalesce them without changing a call or an event.
    FMoreToSend = FBufList.size() > 1;
    const int count = SendCall(data, len);
    FMoreToSend = false;
    if (count == 0) break;
    if (count < 0) return WSAGetLastError();
    block->Remove(count);
    FQueuedBytes -= count;
    FireSendData(count);
    // A short send is no sign to wait: only a send refused for want of room makes the system
    // report the room later (Windows reports none after a short send), so the loop goes on
    // until one is refused.
    if (!SameConnection(epoch)) break;
  }
  return 0;
}

int TCustomWSocket::SendCall(const void* Data, int Len) {
  const int flags = FSendFlags | (FMoreToSend ? kSendMore : 0);
  long r;
  if (FType == kSockDgram)
    r = sendto_(FHSocket, Data, static_cast<size_t>(Len), flags, &FSin, SockAddrLen(FSin));
  else
    r = send_(FHSocket, Data, static_cast<size_t>(Len), flags);
  return static_cast<int>(r);
}

int TCustomWSocket::RawSend(const void* Data, int Len) {
  const int r = SendCall(Data, Len);
  if (r > 0) FireSendData(r);
  return r;
}

int TCustomWSocket::Send(const void* Data, int Len) {
  if (FState != wsConnected) {
    WSASetLastError(WSAENOTCONN);
    ReportSocketError("Send");
    return -1;
  }
  FAllSent = false;
  if (Len > 0) {
    const char* p = static_cast<const char*>(Data);
    // Nothing waits in the queue: the caller's bytes go to the network in place and only what
    // it refuses is queued, which spares a copy and a send call per block. (A datagram socket
    // keeps sending one datagram per block.) The events stay those of the queue: OnSendData
    // for each send call, once the queue is up to date, and OnDataSent from a posted report.
    if (FQueuedBytes == 0 && FSendLoopDepth == 0 && FType != kSockDgram &&
        FHSocket != INVALID_SOCKET) {
      const int sent = SendCall(p, Len);
      const bool refused = sent < 0 && WSAGetLastError() != WSAEWOULDBLOCK;
      const int taken = sent > 0 ? sent : 0;
      FHasSent = true;
      QueueData(p + taken, Len - taken);
      if (taken > 0) {
        const uint64_t epoch = FEpoch;
        FireSendData(taken);
        if (!SameConnection(epoch)) return Len;
      }
      // A refusal that is not "would block" is met again, and dealt with, by the queue's pass;
      // so is a short send: only a send refused for want of room makes the system report the
      // room later (Windows reports none after a short send).
      if (refused || (taken > 0 && FQueuedBytes > 0)) {
        TryToSend();
      } else if (FQueuedBytes == 0) {
        FAllSent = true;
      }
    } else {
      QueueData(p, Len);
      TryToSend();
    }
  } else {
    TryToSend();
    // Bytes went out in place, so no drained block says so: a Send of nothing finds the queue
    // drained all the same once something has been sent.
    if (FBufList.empty() && FHasSent) FAllSent = true;
  }
  // OnDataSent never fires inside Send: the drained queue is announced from a posted report.
  if (FAllSent && FHSocket != INVALID_SOCKET && !FSentReportPosted) {
    FSentReportPosted = true;
    PostMessage(FWindowHandle, WM_ASYNCSELECT, static_cast<WPARAM>(FHSocket),
                WSAMakeSelectReply(FD_WRITE, 0));
  }
  return Len > 0 ? Len : 0;
}

int TCustomWSocket::SendText(const std::string& Str) {
  if (Str.empty()) return 0;
  return Send(Str.data(), static_cast<int>(Str.size()));
}

int TCustomWSocket::SendTo(const TSockAddrIn& Dest, int DestLen, const void* Data, int Len) {
  long r =
      sendto_(FHSocket, Data, Len > 0 ? static_cast<size_t>(Len) : 0, FSendFlags, &Dest, DestLen);
  if (r > 0) FireSendData(static_cast<int>(r));
  return static_cast<int>(r);
}

void TCustomWSocket::Flush() {
  // From inside OnSendData (or a handler that it pumped) the send loop that fired it waits for
  // this call to return, and nothing could ever drain the queue.
  if (FSendDataDepth > 0) {
    ReportError("Flush cannot run inside OnSendData");
    return;
  }
  // Done once nothing is left unsent, whatever the all-sent flag says: a Send of nothing
  // before any block was queued clears it, and nothing would ever set it again.
  while (FHSocket != INVALID_SOCKET && !FAllSent && FQueuedBytes > 0) {
    TryToSend();
    PumpMessages();
    // Nothing left to do but wait for the network: sleep in the loop rather than spin.
    if (FHSocket != INVALID_SOCKET && !FAllSent) WaitForMessages(10);
  }
}

void TCustomWSocket::WaitForMessages(int TimeoutMs) {
  if (TMessageLoop::Current().WaitAndDispatch(TimeoutMs) && MultiThreaded) FTerminated = true;
}

TSocketSendFlags TCustomWSocket::SendFlags() {
  if (FSendFlags == 0) return wsSendNormal;
  if (FSendFlags == TSockOpt::MsgOob) return wsSendUrgent;
  ReportError("Invalid internal SendFlags");
  return wsSendNormal;
}

void TCustomWSocket::SetSendFlags(TSocketSendFlags Value) {
  switch (Value) {
    case wsSendNormal:
      FSendFlags = 0;
      break;
    case wsSendUrgent:
      FSendFlags = TSockOpt::MsgOob;
      break;
    default:
      ReportError("Invalid SendFlags");
  }
}

// --- receive ---

void TCustomWSocket::RearmRead() { RearmReadReport(FHSocket); }

int TCustomWSocket::RcvdCount() {
  const long n = PendingCount(FHSocket);
  if (n == SOCKET_ERROR) {
    ReportSocketError("ioctlSocket");
    return -1;
  }
  return static_cast<int>(n);
}

int TCustomWSocket::RawReceive(void* Buffer, int BufferSize, int Flags) {
  return static_cast<int>(
      recv_(FHSocket, Buffer, BufferSize > 0 ? static_cast<size_t>(BufferSize) : 0, Flags));
}

int TCustomWSocket::RawReceiveFrom(void* Buffer, int BufferSize, int Flags, TSockAddrIn& From,
                                   int& FromLen) {
  return static_cast<int>(recvfrom_(FHSocket, Buffer,
                                    BufferSize > 0 ? static_cast<size_t>(BufferSize) : 0, Flags,
                                    &From, &FromLen));
}

int TCustomWSocket::Receive(void* Buffer, int BufferSize) {
  const int r = RawReceive(Buffer, BufferSize, 0);
  if (r < 0)
    FLastError = WSAGetLastError();
  else
    CountRead(r);
  return r;
}

void TCustomWSocket::CountRead(int Bytes) {
  // A 32-bit count that wraps past 2 GiB on one connection, as such a counter does, instead of
  // overflowing into undefined behaviour.
  FReadCount = static_cast<int>(static_cast<uint32_t>(FReadCount) + static_cast<uint32_t>(Bytes));
}

int TCustomWSocket::ReceiveFrom(void* Buffer, int BufferSize, TSockAddrIn& From, int& FromLen) {
  const int r = RawReceiveFrom(Buffer, BufferSize, 0, From, FromLen);
  if (r < 0)
    FLastError = WSAGetLastError();
  else
    CountRead(r);
  return r;
}

std::string TCustomWSocket::ReceiveText() {
  int n = RcvdCount();
  if (n < 0) return std::string();
  if (n == 0) n = kDefaultTextRead;
  std::string s(static_cast<size_t>(n), '\0');
  const int got = Receive(s.data(), n);
  if (got <= 0) return std::string();
  s.resize(static_cast<size_t>(got));
  return s;
}

void TCustomWSocket::ASyncReceive(uint16_t Error, TWSocketOptions MySocketOptions) {
  try {
    for (;;) {
      FLastError = 0;
      const int readBefore = FReadCount;
      const bool handled = FireDataAvailable(Error);
      if (!handled) {
        char scratch[kDiscardSize];
        if (RawReceive(scratch, kDiscardSize, 0) < 0) {
          FLastError = WSAGetLastError();
          if (FLastError == WSAEWOULDBLOCK) {
            FLastError = 0;
            break;
          }
        }
      }
      // A handler that paused the socket gets nothing more until it resumes.
      if (FPaused || MySocketOptions.Contains(wsoNoReceiveLoop)) break;
      if (FLastError != 0) break;
      // A handler that closed the socket has nothing more to read.
      if (FHSocket == INVALID_SOCKET) break;
      const long pending = PendingCount(FHSocket);
      if (pending == SOCKET_ERROR) {
        FLastError = WSAGetLastError();
        break;
      }
      // An empty datagram counts 0 as well; the datagrams behind it must not wait for new
      // traffic.
      if (pending == 0 && (FType != kSockDgram || !ReadableNow(FHSocket))) break;
      // A handler that left everything unread would be called again forever; the bytes wait
      // for its next read instead, which re-arms the read report.
      if (handled && FReadCount == readBefore) break;
    }
  } catch (...) {
    // An exception from OnDataAvailable ends this report's loop and goes no further.
  }
}

}  // namespace qv
