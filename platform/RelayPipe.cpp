#include "platform/RelayPipe.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/MessageLoop.h"
#include "platform/Readiness.h"
#include "platform/WsaErrors.h"

namespace qv {

bool RelayPipesAvailable() { return true; }

namespace {

TReadiness* ReadinessIfAny() {
  TMessageLoop* loop = TMessageLoop::CurrentIfAny();
  return loop ? &loop->Readiness() : nullptr;
}

// One splice call is offered at most this much; the pipe's size bounds it further.
constexpr int64_t kLargestMove = 1 << 20;

}  // namespace

TRelayPipe::~TRelayPipe() {
  if (FIn >= 0) ::close(FIn);
  if (FOut >= 0) ::close(FOut);
}

bool TRelayPipe::Open(int Capacity) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    WsaSetLastErrorFromErrno();
    return false;
  }
  FOut = fds[0];
  FIn = fds[1];
  // Refused beyond the user's share of pipe memory: the default size still relays.
  (void)::fcntl(FIn, F_SETPIPE_SZ, Capacity);
  return true;
}

TRelayPipe::TFill TRelayPipe::Fill(TSocket From, int64_t Limit) {
  for (;;) {
    if (FHeld >= Limit) return fFull;
    const size_t room = static_cast<size_t>(std::min<int64_t>(Limit - FHeld, kLargestMove));
    const ssize_t r =
        ::splice(From, nullptr, FIn, nullptr, room, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    const int err = r < 0 ? errno : 0;
    // Told as a read of the socket: a read that finds nothing re-arms the read report (one
    // that took all it was offered may have left more, and is reported again).
    if (TReadiness* rd = ReadinessIfAny()) rd->AfterRecv(From, r, room, err);
    if (r > 0) {
      FHeld += r;
      continue;
    }
    if (r == 0) return fDry;  // the peer has closed
    if (err == EINTR) continue;
    if (err != EAGAIN) {
      WSASetLastError(WsaErrorFromErrno(err));
      return fFailed;
    }
    // "Would block" is the same answer for an empty socket and a full pipe: the socket's own
    // count tells them apart.
    int pending = 0;
    return ::ioctl(From, FIONREAD, &pending) == 0 && pending > 0 ? fFull : fDry;
  }
}

bool TRelayPipe::Drain(TSocket To, bool MoreFollows) {
  while (FHeld > 0) {
    const size_t offered = static_cast<size_t>(FHeld);
    const ssize_t r =
        ::splice(FOut, nullptr, To, nullptr, offered,
                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (MoreFollows ? SPLICE_F_MORE : 0));
    const int err = r < 0 ? errno : 0;
    // Told as a send on the socket: one that fell short asks for the next write report.
    if (TReadiness* rd = ReadinessIfAny()) rd->AfterSend(To, r, offered, err);
    if (r > 0) {
      FHeld -= r;
      if (static_cast<size_t>(r) < offered) return true;
      continue;
    }
    if (r < 0 && err == EINTR) continue;
    if (r < 0 && err != EAGAIN) {
      WSASetLastError(WsaErrorFromErrno(err));
      return false;
    }
    return true;
  }
  return true;
}

std::string TRelayPipe::Take() {
  std::string out;
  out.reserve(static_cast<size_t>(FHeld));
  char buf[16384];
  while (FHeld > 0) {
    const ssize_t r = ::read(FOut, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
    FHeld -= r;
  }
  FHeld = 0;
  return out;
}

}  // namespace qv
