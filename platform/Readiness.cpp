#include "platform/Readiness.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/MessageLoop.h"
#include "platform/SocketCalls.h"
#include "platform/WsaErrors.h"

namespace qv {

namespace {

int SocketIntOption(TSocket S, int Level, int Name) {
  int v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(S, Level, Name, &v, &len) != 0) return -1;
  return v;
}

long PendingBytes(TSocket S) {
  int n = 0;
  if (ioctl(S, FIONREAD, &n) != 0) return 0;
  return n;
}

// The close error reported for a pending socket error.
int CloseError(int SoErr) {
  return SoErr == ECONNRESET || SoErr == EPIPE ? WSAECONNRESET : SoErr > 0 ? WSAECONNABORTED : 0;
}

// What a selected handle is watched for; edge-triggered, so each change is reported once.
constexpr uint32_t kInterest = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

// How long a listening socket short of descriptors waits before it tries again.
constexpr int kAcceptRetryMs = 100;

}  // namespace

TReadiness::TState* TReadiness::Find(TSocket S) const {
  if (S < 0 || static_cast<size_t>(S) >= FStates.size()) return nullptr;
  return FStates[static_cast<size_t>(S)].get();
}

int TReadiness::Select(TSocket S, HWND Window, UINT Msg, int Mask) {
  if (S < 0) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  if (static_cast<size_t>(S) >= FStates.size()) FStates.resize(static_cast<size_t>(S) + 1);
  auto& slot = FStates[static_cast<size_t>(S)];
  if (Mask == 0 && !slot) return 0;
  if (slot && (Mask == 0 || (slot->Mask == 0 && slot->Window == Window))) {
    // A pause, or the resume of one: the handle stays in the epoll set and only its interest
    // changes, one system call each way (a paused relay does this all the time). What the
    // socket is doing is remembered; a resumed one is reported as if selected afresh, and
    // the kernel hands out an edge for whatever is ready when the interest comes back.
    epoll_event ev{};
    ev.events = Mask == 0 ? EPOLLET : kInterest;
    ev.data.u64 = static_cast<uint64_t>(S);
    if (epoll_ctl(FLoop.FEpollFd, EPOLL_CTL_MOD, S, &ev) != 0) {
      WsaSetLastErrorFromErrno();
      return SOCKET_ERROR;
    }
    slot->RegId = FNextRegId++;  // reports queued before the change are stale
    slot->ReadSeq = 0;
    slot->Mask = Mask;
    if (Mask != 0) {
      slot->Msg = Msg;
      slot->ReadEnabled = true;
      slot->AcceptEnabled = true;
      slot->WriteWanted = true;
      // A close reported before the pause was dropped with the stale reports, unread.
      slot->CloseReported = false;
    }
    return 0;
  }
  TPhase keptPhase = slot ? slot->Phase : TPhase::Idle;
  if (slot) epoll_ctl(FLoop.FEpollFd, EPOLL_CTL_DEL, S, nullptr);
  int type = SocketIntOption(S, SOL_SOCKET, SO_TYPE);
  if (type < 0) {
    WsaSetLastErrorFromErrno();
    return SOCKET_ERROR;
  }
  auto st = std::make_unique<TState>();
  st->Window = Window;
  st->Msg = Msg;
  st->Mask = Mask;
  st->RegId = FNextRegId++;
  st->Datagram = type != SOCK_STREAM;
  if (st->Datagram) {
    st->Phase = TPhase::Connected;
  } else if (SocketIntOption(S, SOL_SOCKET, SO_ACCEPTCONN) == 1) {
    st->Phase = TPhase::Listening;
  } else {
    sockaddr_in6 peer{};  // room for either family
    socklen_t len = sizeof peer;
    if (getpeername(S, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      st->Phase = TPhase::Connected;
    } else if (keptPhase == TPhase::Connecting) {
      st->Phase = TPhase::Connecting;
    } else if (int soErr = SocketIntOption(S, SOL_SOCKET, SO_ERROR); soErr > 0) {
      // Not a fresh socket but a connection that already ended (accepted after the peer
      // reset): it is reported closed like any other.
      st->Phase = TPhase::Connected;
      st->EarlyCloseError = CloseError(soErr);
    } else {
      st->Phase = TPhase::Idle;
    }
  }
  // A connected socket reports FD_WRITE once when it is selected.
  st->WriteWanted = true;
  epoll_event ev{};
  ev.events = kInterest;
  ev.data.u64 = static_cast<uint64_t>(S);
  if (epoll_ctl(FLoop.FEpollFd, EPOLL_CTL_ADD, S, &ev) != 0) {
    WsaSetLastErrorFromErrno();
    slot.reset();
    return SOCKET_ERROR;
  }
  slot = std::move(st);
  return 0;
}

void TReadiness::Post(TState& St, TSocket S, int Event, int Error) {
  if (!(St.Mask & Event)) return;
  TMessage m;
  m.Hwnd = St.Window;
  m.Msg = St.Msg;
  m.WParam = static_cast<WPARAM>(S);
  m.LParam = WSAMakeSelectReply(Event, Error);
  FLoop.Enqueue(m, St.RegId, 0);
}

void TReadiness::PostRead(TState& St, TSocket S) {
  if (!(St.Mask & FD_READ)) return;
  St.ReadEnabled = false;
  St.ReadSeq = FNextReadSeq++;
  TMessage m;
  m.Hwnd = St.Window;
  m.Msg = St.Msg;
  m.WParam = static_cast<WPARAM>(S);
  m.LParam = WSAMakeSelectReply(FD_READ, 0);
  FLoop.Enqueue(m, St.RegId, St.ReadSeq);
}

void TReadiness::WithdrawRead(TState& St) {
  St.ReadSeq = 0;
  St.ReadEnabled = true;
}

void TReadiness::OnConnectOutcome(TState& St, TSocket S, int Errno) {
  if (Errno == 0) {
    St.Phase = TPhase::Connected;
    Post(St, S, FD_CONNECT, 0);
    St.WriteWanted = false;
    Post(St, S, FD_WRITE, 0);
  } else {
    St.Phase = TPhase::Done;
    Post(St, S, FD_CONNECT, WsaErrorFromErrno(Errno));
  }
}

void TReadiness::OnEvent(const epoll_event& Ev) {
  TSocket s = static_cast<TSocket>(Ev.data.u64);
  TState* st = Find(s);
  if (!st || st->Mask == 0) return;
  uint32_t e = Ev.events;
  switch (st->Phase) {
    case TPhase::Idle:
    case TPhase::Done:
      return;
    case TPhase::Listening:
      if ((e & EPOLLIN) && st->AcceptEnabled && (st->Mask & FD_ACCEPT)) {
        st->AcceptEnabled = false;
        Post(*st, s, FD_ACCEPT, 0);
      }
      return;
    case TPhase::Connecting: {
      if (!(e & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      int err = SocketIntOption(s, SOL_SOCKET, SO_ERROR);
      if (err == 0 && (e & EPOLLHUP) && !(e & EPOLLOUT)) err = ECONNREFUSED;
      OnConnectOutcome(*st, s, err);
      if (err != 0) return;
      break;  // data or a close may have come with the connect
    }
    case TPhase::Connected:
      break;
  }
  if ((e & EPOLLOUT) && st->WriteWanted) {
    st->WriteWanted = false;
    Post(*st, s, FD_WRITE, 0);
  }
  bool closing = !st->Datagram && (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR));
  if ((e & EPOLLIN) && st->ReadEnabled && st->ReadSeq == 0) {
    // At a close, EPOLLIN may only mean end of file; a read report needs real bytes.
    if (!closing || PendingBytes(s) > 0) PostRead(*st, s);
  }
  if (closing && !st->CloseReported) {
    st->CloseReported = true;
    int err = st->EarlyCloseError;
    if (e & EPOLLERR) err = CloseError(SocketIntOption(s, SOL_SOCKET, SO_ERROR));
    Post(*st, s, FD_CLOSE, err);
  }
}

void TReadiness::AfterRecv(TSocket S, long Result, size_t Requested, int Errno) {
  TState* st = Find(S);
  if (!st || st->Mask == 0) return;
  WithdrawRead(*st);
  // Would-block, end of file or an error: the next edge reports again. (An empty datagram is
  // a read like any other.)
  (void)Errno;
  if (Result < 0 || (Result == 0 && !st->Datagram)) return;
  // A datagram read takes one datagram whatever is left; a stream read that filled the
  // buffer may have left bytes. Either way epoll will not tell us again, so report now.
  bool maybeMore = st->Datagram ? ReadableNow(S) : static_cast<size_t>(Result) == Requested;
  if (maybeMore) PostRead(*st, S);
}

void TReadiness::AfterPendingQuery(TSocket S, long Pending) {
  TState* st = Find(S);
  if (!st || st->Mask == 0 || Pending != 0 || st->ReadSeq == 0) return;
  // An empty datagram counts 0 too, and it is still there to be read.
  if (st->Datagram && ReadableNow(S)) return;
  WithdrawRead(*st);
}

void TReadiness::RearmRead(TSocket S) {
  TState* st = Find(S);
  if (!st || st->Mask == 0 || st->Phase != TPhase::Connected || st->ReadSeq != 0) return;
  st->ReadEnabled = true;
  if (st->Datagram ? ReadableNow(S) : PendingBytes(S) > 0) PostRead(*st, S);
}

void TReadiness::AfterSend(TSocket S, long Result, size_t Offered, int Errno) {
  TState* st = Find(S);
  if (!st) return;
  // A short send is as good as a refused one here: only the next writability moves the rest.
  if ((Result < 0 && (Errno == EAGAIN || Errno == EWOULDBLOCK)) ||
      (Result >= 0 && static_cast<size_t>(Result) < Offered))
    st->WriteWanted = true;
}

void TReadiness::AfterAccept(TSocket S, bool Succeeded, int Errno) {
  TState* st = Find(S);
  if (!st || st->Mask == 0) return;
  st->AcceptEnabled = true;
  if (Succeeded) {
    st->AcceptStarved = false;
    if (ReadableNow(S)) {
      st->AcceptEnabled = false;
      Post(*st, S, FD_ACCEPT, 0);
    }
    return;
  }
  // The connection stays queued and makes no new edge; trying again at once would spin
  // while descriptors are short, so the retry waits a little.
  if (Errno == EMFILE || Errno == ENFILE || Errno == ENOBUFS || Errno == ENOMEM) {
    st->AcceptStarved = true;
    FLoop.ArmRetryTimer(kAcceptRetryMs);
  }
}

void TReadiness::OnRetryTimer() {
  for (size_t i = 0; i < FStates.size(); ++i) {
    TState* st = FStates[i].get();
    if (!st || !st->AcceptStarved) continue;
    st->AcceptStarved = false;
    const auto s = static_cast<TSocket>(i);
    if (st->Mask != 0 && st->AcceptEnabled && ReadableNow(s)) {
      st->AcceptEnabled = false;
      Post(*st, s, FD_ACCEPT, 0);
    }
  }
}

bool TReadiness::AfterConnect(TSocket S, int Result, int Errno) {
  TState* st = Find(S);
  if (Result == 0 || Errno == EINPROGRESS) {
    if (st && st->Phase != TPhase::Connected) st->Phase = TPhase::Connecting;
    return true;
  }
  // Refusals that Linux sometimes reports at once on loopback arrive later as FD_CONNECT, as
  // they would on any other network.
  if (Errno == ECONNREFUSED || Errno == ETIMEDOUT || Errno == EHOSTUNREACH ||
      Errno == ENETUNREACH) {
    if (st && st->Mask != 0) {
      OnConnectOutcome(*st, S, Errno);
      return true;
    }
  }
  return false;
}

void TReadiness::BeforeClose(TSocket S) {
  if (S < 0 || static_cast<size_t>(S) >= FStates.size()) return;
  if (FStates[static_cast<size_t>(S)]) {
    epoll_ctl(FLoop.FEpollFd, EPOLL_CTL_DEL, S, nullptr);
    FStates[static_cast<size_t>(S)].reset();
  }
}

bool TReadiness::StillValid(TSocket S, uint64_t RegId, uint64_t ReadSeq) {
  TState* st = Find(S);
  if (!st || st->RegId != RegId) return false;
  if (ReadSeq != 0) {
    if (st->ReadSeq != ReadSeq) return false;
    st->ReadSeq = 0;  // delivered; ReadEnabled stays off until the socket is read
  }
  return true;
}

uint64_t TReadiness::RegIdForPost(HWND Window, UINT Msg, WPARAM WParam) const {
  TState* st = Find(static_cast<TSocket>(WParam));
  if (!st || st->Window != Window || st->Msg != Msg || WParam > 0x7FFFFFFF) return 0;
  return st->RegId;
}

}  // namespace qv
