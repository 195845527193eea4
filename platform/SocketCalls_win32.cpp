// Windows: the socket calls are the system's, and so is the asynchronous select. What Windows
// does not do is forget a report: one already queued stays there after closesocket or a new
// WSAAsyncSelect, and a socket made meanwhile may have the same handle. So every selection is
// aimed at a hidden window of ours on the thread, under a message number of its own; that
// window hands a report on to the window and message the caller asked for only while the
// selection it was made for is still the socket's.
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on
#include <ws2tcpip.h>

#include <atomic>
#include <unordered_map>

#include "platform/HiddenWindow.h"
#include "platform/SocketCalls.h"
#include "platform/WsaErrors.h"

namespace qv {

namespace {

std::atomic<int> gStarts{0};

// The message numbers of the selections, taken in turn from the range that belongs to
// applications: a report can be mistaken for a later selection's only after 16,384 more.
constexpr UINT kFirstCode = 0x8000, kLastCode = 0xBFFF;

class TSelections;
// The thread's selections while they exist: closesocket and PostMessage look here without
// making them, and find nothing once the thread's own objects are gone at its end.
thread_local TSelections* tSelections = nullptr;

class TSelections final : public IWindowTarget {
 public:
  TSelections() : FWindow(AllocateLoopHWnd(this)) { tSelections = this; }
  ~TSelections() {
    tSelections = nullptr;
    DeallocateHWnd(FWindow);
  }

  int Select(TSocket S, HWND Window, UINT Msg, int Mask) {
    if (Mask == 0) {
      FBySocket.erase(S);
      return ::WSAAsyncSelect(S, Native(), 0, 0) == 0 ? 0 : Fail();
    }
    const UINT code = FNextCode;
    FNextCode = FNextCode == kLastCode ? kFirstCode : FNextCode + 1;
    const auto known = FBySocket.find(S);
    bool stream = known != FBySocket.end() && known->second.Stream;
    if (known == FBySocket.end()) {  // a socket's type is asked once, not at every pause
      int type = SOCK_STREAM, length = sizeof type;
      ::getsockopt(S, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length);
      stream = type == SOCK_STREAM;
    }
    FBySocket[S] = {Window, Msg, code, stream};
    if (::WSAAsyncSelect(S, Native(), code, Mask) == 0) return 0;
    FBySocket.erase(S);
    return Fail();
  }

  void Forget(TSocket S) { FBySocket.erase(S); }

  // A report the caller posts to itself for a selected socket (the send path's "all sent")
  // goes the way the system's do, so that it too is dropped once the selection is over.
  bool PostAsReport(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
    const auto it = FBySocket.find(static_cast<TSocket>(WParam));
    if (it == FBySocket.end() || it->second.Window != Window || it->second.Msg != Msg) return false;
    return ::PostMessageW(Native(), it->second.Code, WParam, LParam) != 0;
  }

  static int Fail() {
    WSASetLastError(::WSAGetLastError());
    return SOCKET_ERROR;
  }

 private:
  ::HWND Native() const { return reinterpret_cast<::HWND>(static_cast<uintptr_t>(FWindow)); }

  void WindowProc(TMessage& M) override {
    const auto it = FBySocket.find(static_cast<TSocket>(M.WParam));
    if (it == FBySocket.end() || it->second.Code != M.Msg) return;  // closed or selected anew
    // A read report whose bytes were all read since it was queued is withdrawn, as on Linux:
    // the system keeps it queued, and the reader would find nothing.
    LPARAM report = M.LParam;
    int events = WSAGetSelectEvent(report);
    if ((events & FD_READ) && WSAGetSelectError(report) == 0 && it->second.Stream &&
        PendingCount(it->first) == 0) {
      events &= ~FD_READ;
      if (events == 0) return;
      report = WSAMakeSelectReply(events, 0);
    }
    // At once, in the order the system queued them: the caller's procedure runs as if the
    // report had been its own.
    SendMessage(it->second.Window, it->second.Msg, M.WParam, report);
  }

  struct TSelection {
    HWND Window;
    UINT Msg;
    UINT Code;
    bool Stream;
  };
  HWND FWindow;
  UINT FNextCode = kFirstCode;
  std::unordered_map<TSocket, TSelection> FBySocket;
};

TSelections& Selections() {
  // Made on first use on the thread, kept for the thread's life (its window is the thread's).
  static thread_local TSelections selections;
  return selections;
}

int Fail() { return TSelections::Fail(); }

}  // namespace

// For PostMessage (MessageLoop_win32.cpp).
bool PostAsSelectionReport(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
  return tSelections && tSelections->PostAsReport(Window, Msg, WParam, LParam);
}

namespace {

int SockAddrLength(const TSockAddrIn& Addr) {
  return Addr.sin_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

int WSAStartup() {
  if (gStarts.fetch_add(1) == 0) {
    WSADATA data;
    const int r = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (r != 0) {
      gStarts = 0;
      WSASetLastError(r);
      return r;
    }
  }
  return 0;
}

int WSACleanup() {
  if (gStarts.load() > 0 && gStarts.fetch_sub(1) == 1) ::WSACleanup();
  return 0;
}

bool WSAStarted() { return gStarts.load() > 0; }

TSocket socket_(int Af, int Type, int Protocol) {
  if (!WSAStarted()) WSAStartup();  // the library may be used before anyone started it
  const SOCKET s = ::socket(Af, Type, Protocol);
  if (s == INVALID_SOCKET) {
    Fail();
    return INVALID_SOCKET;
  }
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  // Not inherited by the programs we start (a browser for an authorisation, say).
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

int closesocket(TSocket S) {
  if (tSelections) tSelections->Forget(S);
  return ::closesocket(S) == 0 ? 0 : Fail();
}

int shutdown_(TSocket S, int How) { return ::shutdown(S, How) == 0 ? 0 : Fail(); }

int bind_(TSocket S, const TSockAddrIn& Addr) {
  return ::bind(S, reinterpret_cast<const sockaddr*>(&Addr), SockAddrLength(Addr)) == 0 ? 0
                                                                                        : Fail();
}

int listen_(TSocket S, int Backlog) { return ::listen(S, Backlog) == 0 ? 0 : Fail(); }

int connect_(TSocket S, const TSockAddrIn& Addr) {
  // A non-blocking connect never completes inside the call here: WSAEWOULDBLOCK, then
  // FD_CONNECT.
  return ::connect(S, reinterpret_cast<const sockaddr*>(&Addr), SockAddrLength(Addr)) == 0 ? 0
                                                                                           : Fail();
}

TSocket accept_(TSocket S, TSockAddrIn* Addr) {
  TSockAddrIn a{};
  int len = sizeof a;
  const SOCKET s = ::accept(S, reinterpret_cast<sockaddr*>(&a), &len);
  if (s == INVALID_SOCKET) {
    Fail();
    return INVALID_SOCKET;
  }
  // The system gives it the listener's selection; reports under it reach no one (the caller
  // selects it anew, and the system reports again what is pending then).
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (Addr) *Addr = a;
  return s;
}

long send_(TSocket S, const void* Buf, size_t Len, int Flags) {
  const int r = ::send(S, static_cast<const char*>(Buf), static_cast<int>(Len),
                       Flags & ~kSendMore);  // no corking here: each send goes as it is
  return r == SOCKET_ERROR ? Fail() : r;
}

long sendto_(TSocket S, const void* Buf, size_t Len, int Flags, const void* To, int ToLen) {
  const int r = ::sendto(S, static_cast<const char*>(Buf), static_cast<int>(Len), Flags,
                         static_cast<const sockaddr*>(To), ToLen);
  return r == SOCKET_ERROR ? Fail() : r;
}

long recv_(TSocket S, void* Buf, size_t Len, int Flags) {
  const int r = ::recv(S, static_cast<char*>(Buf), static_cast<int>(Len), Flags);
  return r == SOCKET_ERROR ? Fail() : r;
}

long recvfrom_(TSocket S, void* Buf, size_t Len, int Flags, void* From, int* FromLen) {
  const int r = ::recvfrom(S, static_cast<char*>(Buf), static_cast<int>(Len), Flags,
                           static_cast<sockaddr*>(From), FromLen);
  return r == SOCKET_ERROR ? Fail() : r;
}

long PendingCount(TSocket S) {
  u_long n = 0;
  if (::ioctlsocket(S, FIONREAD, &n) != 0) return Fail();
  return static_cast<long>(n);
}

bool ReadableNow(TSocket S) {
  WSAPOLLFD p{S, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, 0) == 1 && (p.revents & (POLLRDNORM | POLLHUP | POLLERR));
}

void RearmReadReport(TSocket S) {
  // A receive re-enables FD_READ, and a peek is one: the system reports again if bytes wait.
  char c;
  ::recv(S, &c, 1, MSG_PEEK);
}

int setsockopt_(TSocket S, int Level, int Name, const void* Value, int Len) {
  return ::setsockopt(S, Level, Name, static_cast<const char*>(Value), Len) == 0 ? 0 : Fail();
}

int getsockname_(TSocket S, void* Name, int* NameLen) {
  return ::getsockname(S, static_cast<sockaddr*>(Name), NameLen) == 0 ? 0 : Fail();
}

int getpeername_(TSocket S, void* Name, int* NameLen) {
  return ::getpeername(S, static_cast<sockaddr*>(Name), NameLen) == 0 ? 0 : Fail();
}

int WSAAsyncSelect(TSocket S, HWND Window, UINT Msg, int Mask) {
  return Selections().Select(S, Window, Msg, Mask);
}

}  // namespace qv
