/*
 * Implements the socket calls of the Winsock-style model on POSIX sockets: every socket is made
 * non-blocking and close-on-exec, and failures are turned into WSA error codes set as the last
 * error. The calls that read, send, accept, connect, query the pending count or close tell the
 * current thread's loop's TReadiness what happened, because those hooks are what re-arm or
 * withdraw the asynchronous reports. On a thread with no loop these calls still work and simply
 * make no reports. WSAAsyncSelect is the exception: it needs a loop on the calling thread.
 */
#include "platform/SocketCalls.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/MessageLoop.h"
#include "platform/NameService.h"
#include "platform/Readiness.h"
#include "platform/WsaErrors.h"

namespace qv {

namespace {

// Set by the first WSAStartup and cleared by WSACleanup; WSAStarted reads it from any thread.
std::atomic<bool> gStarted{false};

// Null on a thread with no message loop, and every hook below is then skipped.
TReadiness* ReadinessIfAny() {
  TMessageLoop* loop = TMessageLoop::CurrentIfAny();
  return loop ? &loop->Readiness() : nullptr;
}

// Reads errno, so it must run straight after the failing system call, before anything else can
// overwrite it.
int Fail() {
  WsaSetLastErrorFromErrno();
  return SOCKET_ERROR;
}

enum class TDirection { Send, Receive };

// The tail every send and receive call shares: the readiness bookkeeping for what the call did
// (it is what re-arms the reports, so no call may skip it), then the result in the model's terms.
long Finish(TDirection Direction, TSocket S, ssize_t Result, size_t Len) {
  // errno is saved before the hooks run, so whatever they do cannot change the error this call
  // reports.
  const int err = Result < 0 ? errno : 0;
  if (TReadiness* rd = ReadinessIfAny()) {
    if (Direction == TDirection::Send)
      rd->AfterSend(S, Result, Len, err);
    else
      rd->AfterRecv(S, Result, Len, err);
  }
  if (Result < 0) {
    WSASetLastError(WsaErrorFromErrno(err));
    return SOCKET_ERROR;
  }
  return Result;
}

}  // namespace

int WSAStartup() {
  // The exchange makes only the first start install the handler; WSACleanup clears the flag but
  // leaves SIGPIPE ignored.
  if (!gStarted.exchange(true)) {
    // A peer that resets must show up as an error of the call, never as a signal.
    std::signal(SIGPIPE, SIG_IGN);
  }
  return 0;
}

int WSACleanup() {
  gStarted = false;
  return 0;
}

bool WSAStarted() { return gStarted; }

TSocket socket_(int Af, int Type, int Protocol) {
  // Non-blocking is required because the readiness model never lets a call wait.
  int fd = ::socket(Af, Type | SOCK_NONBLOCK | SOCK_CLOEXEC, Protocol);
  if (fd < 0) return Fail();
  return fd;
}

int closesocket(TSocket S) {
  // The registration is dropped before the close because the closed descriptor number can be
  // handed to a new socket at once, and that socket must not inherit the old reports.
  if (TReadiness* r = ReadinessIfAny()) r->BeforeClose(S);
  if (::close(S) != 0) return Fail();
  return 0;
}

int shutdown_(TSocket S, int How) {
  if (::shutdown(S, How) != 0) return Fail();
  return 0;
}

int bind_(TSocket S, const TSockAddrIn& Addr) {
  const auto len = static_cast<socklen_t>(SockAddrLen(Addr));
  if (::bind(S, reinterpret_cast<const sockaddr*>(&Addr), len) != 0) return Fail();
  return 0;
}

int listen_(TSocket S, int Backlog) {
  if (::listen(S, Backlog) != 0) return Fail();
  return 0;
}

int connect_(TSocket S, const TSockAddrIn& Addr) {
  int r = ::connect(S, reinterpret_cast<const sockaddr*>(&Addr),
                    static_cast<socklen_t>(SockAddrLen(Addr)));
  int err = r == 0 ? 0 : errno;
  TReadiness* rd = ReadinessIfAny();
  // The hook decides whether FD_CONNECT will follow. For example, r -1 with EINPROGRESS and a loop
  // present gives pending true and WSAEWOULDBLOCK; without a loop the same errno is translated
  // like any other failure.
  bool pending = rd ? rd->AfterConnect(S, r, err) : false;
  if (r == 0 && !pending) return 0;
  if (pending) {
    // Like the model it follows, a non-blocking connect never completes inside the call.
    WSASetLastError(WSAEWOULDBLOCK);
    return SOCKET_ERROR;
  }
  WSASetLastError(WsaErrorFromErrno(err));
  return SOCKET_ERROR;
}

TSocket accept_(TSocket S, TSockAddrIn* Addr) {
  TSockAddrIn a{};
  socklen_t len = sizeof a;
  int fd = ::accept4(S, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  int err = errno;
  // Failures are passed to the hook as well, so that an accept refused for want of descriptors or
  // memory can be retried by the loop's timer.
  if (TReadiness* r = ReadinessIfAny()) r->AfterAccept(S, fd >= 0, err);
  if (fd < 0) {
    WSASetLastError(WsaErrorFromErrno(err));
    return INVALID_SOCKET;
  }
  // Addr is written only on success; it is left untouched on failure.
  if (Addr) *Addr = a;
  return fd;
}

long send_(TSocket S, const void* Buf, size_t Len, int Flags) {
  // From the caller's flags only MSG_OOB passes through, and kSendMore becomes MSG_MORE; every
  // other bit is dropped.
  int f = MSG_NOSIGNAL | (Flags & MSG_OOB) | ((Flags & kSendMore) ? MSG_MORE : 0);
  return Finish(TDirection::Send, S, ::send(S, Buf, Len, f), Len);
}

long sendto_(TSocket S, const void* Buf, size_t Len, int Flags, const void* To, int ToLen) {
  const ssize_t r = ::sendto(S, Buf, Len, MSG_NOSIGNAL | (Flags & MSG_OOB),
                             static_cast<const sockaddr*>(To), static_cast<socklen_t>(ToLen));
  return Finish(TDirection::Send, S, r, Len);
}

long recv_(TSocket S, void* Buf, size_t Len, int Flags) {
  if (Len == 0) {
    // A zero-byte read asks whether the peer has closed: 0 when it has, WSAEWOULDBLOCK while
    // the connection is open (Linux would answer 0 at once in both cases).
    char c;
    // The peek reads at most one byte and keeps the caller's other flags. Pending data gives p 1
    // and the call answers WSAEWOULDBLOCK; a closed peer gives 0. This path skips Finish, so it
    // neither re-arms nor withdraws FD_READ.
    ssize_t p = ::recv(S, &c, 1, MSG_PEEK | (Flags & ~MSG_PEEK));
    if (p == 0) return 0;
    WSASetLastError(p > 0 ? WSAEWOULDBLOCK : WsaErrorFromErrno(errno));
    return SOCKET_ERROR;
  }
  return Finish(TDirection::Receive, S, ::recv(S, Buf, Len, Flags), Len);
}

long recvfrom_(TSocket S, void* Buf, size_t Len, int Flags, void* From, int* FromLen) {
  // When FromLen is null, no address is returned even if From is given.
  socklen_t len = FromLen ? static_cast<socklen_t>(*FromLen) : 0;
  const ssize_t r =
      ::recvfrom(S, Buf, Len, Flags, static_cast<sockaddr*>(From), From ? &len : nullptr);
  if (r >= 0 && FromLen) *FromLen = static_cast<int>(len);
  return Finish(TDirection::Receive, S, r, Len);
}

long PendingCount(TSocket S) {
  int n = 0;
  if (::ioctl(S, FIONREAD, &n) != 0) return Fail();
  // A count of 0 lets the hook withdraw an FD_READ report still queued; if the ioctl fails, the
  // hook is not called.
  if (TReadiness* rd = ReadinessIfAny()) rd->AfterPendingQuery(S, n);
  return n;
}

bool ReadableNow(TSocket S) {
  pollfd p{S, POLLIN, 0};
  // A zero timeout makes this a snapshot; it tells no hook, so it leaves the reports as they are.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void RearmReadReport(TSocket S) {
  if (TReadiness* rd = ReadinessIfAny()) rd->RearmRead(S);
}

int setsockopt_(TSocket S, int Level, int Name, const void* Value, int Len) {
  if (::setsockopt(S, Level, Name, Value, static_cast<socklen_t>(Len)) != 0) return Fail();
  return 0;
}

int getsockname_(TSocket S, void* Name, int* NameLen) {
  // NameLen must not be null: it is read as the buffer size and overwritten with the length
  // actually written.
  socklen_t len = static_cast<socklen_t>(*NameLen);
  if (::getsockname(S, static_cast<sockaddr*>(Name), &len) != 0) return Fail();
  *NameLen = static_cast<int>(len);
  return 0;
}

int getpeername_(TSocket S, void* Name, int* NameLen) {
  socklen_t len = static_cast<socklen_t>(*NameLen);
  if (::getpeername(S, static_cast<sockaddr*>(Name), &len) != 0) return Fail();
  *NameLen = static_cast<int>(len);
  return 0;
}

int WSAAsyncSelect(TSocket S, HWND Window, UINT Msg, int Mask) {
  // Uses Current rather than CurrentIfAny, so the calling thread must own a loop.
  return TMessageLoop::Current().Readiness().Select(S, Window, Msg, Mask);
}

}  // namespace qv
