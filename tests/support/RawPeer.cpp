/*
 * Plain blocking loopback sockets for tests: a listener on a port the system picks, a connection
 * that owns one descriptor, and a way to find a free port. On Windows, the file-local close, poll
 * and accept4 map the Berkeley calls onto Winsock, so the same bodies build on both systems. Every
 * recv and accept is preceded by WaitFd, and reads stop at a deadline that is recomputed on each
 * pass. TRawConn marks a closed connection by setting FFd to -1, which Valid and the destructor
 * rely on.
 */
#include "tests/support/RawPeer.h"

#include <cerrno>
#include <chrono>

#include "tests/support/SystemSockets.h"

namespace qv::test {

namespace {

#ifdef _WIN32
// The same blocking calls through Winsock, which is started once for the test program.
int close(int Fd) { return closesocket(static_cast<SOCKET>(Fd)); }
int poll(pollfd* P, unsigned long N, int Ms) { return WSAPoll(P, N, Ms); }
// The flags argument is dropped, which matches SOCK_CLOEXEC being 0 on Windows.
int accept4(int Fd, sockaddr* A, int* L, int) { return static_cast<int>(accept(Fd, A, L)); }
// This runs WSAStartup during static initialisation, before any test makes a socket call.
const bool kStarted = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#endif

bool WaitFd(int Fd, short Events, int Ms) {
  pollfd p{static_cast<decltype(pollfd::fd)>(Fd), Events, 0};
  // True only when the descriptor reported an event within Ms. A hangup or error event also
  // counts, so the recv that follows can report the close; a timeout (0) or failure (-1) gives
  // false.
  return poll(&p, 1, Ms) == 1;
}

}  // namespace

int CloseSocket(TFd Fd) {
#ifdef _WIN32
  return closesocket(Fd);
#else
  return ::close(Fd);
#endif
}

int PollSockets(pollfd* Fds, unsigned long Count, int Ms) {
#ifdef _WIN32
  return WSAPoll(Fds, Count, Ms);
#else
  return ::poll(Fds, Count, Ms);
#endif
}

TSockAddrIn Loopback(uint16_t Port) {
  TSockAddrIn a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TRawListener::TRawListener(bool Ipv6) {
  FFd = socket(Ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  // Loopback sets port 0, and sin6_port sits at the same offset as sin_port, so the IPv6 form also
  // asks the system for a port.
  TSockAddrIn a = Loopback(0);
  if (Ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
  }
  socklen_t len = Ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  bind(FFd, reinterpret_cast<sockaddr*>(&a), len);
  listen(FFd, 1024);
  // getsockname reveals the port the system chose for port 0. It is read through sin_port for both
  // families.
  getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
  FPort = ntohs(a.sin_port);
}

TRawListener::~TRawListener() {
  if (FFd >= 0) close(FFd);
}

int TRawListener::Accept(int BoundMs) {
  // Returns -1 without accepting if no connection is queued within BoundMs.
  if (!WaitFd(FFd, POLLIN, BoundMs)) return -1;
  return accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
}

TRawConn::~TRawConn() { Close(); }

void TRawConn::Close() {
  if (FFd >= 0) close(FFd);
  FFd = -1;
}

TRawConn TRawConn::ConnectTo(uint16_t Port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(Port);
  // On failure the descriptor is closed and an invalid TRawConn is returned, which callers detect
  // with Valid.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return TRawConn(-1);
  }
  return TRawConn(fd);
}

TRawConn TRawConn::ConnectFrom(const char* From, uint16_t Port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = Loopback(0);
  inet_pton(AF_INET, From, &local.sin_addr);
  sockaddr_in a = Loopback(Port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return TRawConn(-1);
  }
  return TRawConn(fd);
}

void TRawConn::SendAll(const std::string& Data) {
  size_t off = 0;
  while (off < Data.size()) {
    ssize_t r = send(FFd, Data.data() + off, Data.size() - off, MSG_NOSIGNAL);
    // An error or zero-byte send ends the call silently, and the rest of Data stays unsent.
    if (r <= 0) return;
    off += static_cast<size_t>(r);
  }
}

std::string TRawConn::ReadN(size_t Count, int BoundMs) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
  char buf[65536];
  while (out.size() < Count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // Once the deadline has passed, left is 0 and poll only checks; data that is already buffered
    // is still read.
    if (!WaitFd(FFd, POLLIN, left > 0 ? static_cast<int>(left) : 0)) break;
    size_t want = Count - out.size();
    // The read is capped by both the bytes still wanted and the buffer. For example, with Count
    // 100000 and nothing read yet, at most 65536 bytes are read.
    ssize_t r = recv(FFd, buf, want < sizeof buf ? want : sizeof buf, 0);
    // 0 means the peer closed and a negative value means an error; both return what has arrived so
    // far.
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// SIZE_MAX is never reached, so only a close, an error or the deadline ends the read.
std::string TRawConn::ReadToEnd(int BoundMs) { return ReadN(SIZE_MAX, BoundMs); }

bool TRawConn::WaitClosed(int BoundMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (!WaitFd(FFd, POLLIN, left > 0 ? static_cast<int>(left) : 0)) return false;
    ssize_t r = recv(FFd, buf, sizeof buf, 0);
    // Data is discarded. Both EOF (0) and a reset (error) count as closed.
    if (r <= 0) return true;
  }
}

void TRawConn::Reset() {
  // Linger on with a zero timeout makes the close send an RST and drop unsent data.
  linger l{1, 0};
  setsockopt(FFd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  Close();
}

void TRawConn::SetRecvBuffer(int Bytes) {
  setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&Bytes), sizeof Bytes);
}

uint16_t UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  // Port 0 makes the system pick a free port. The socket is closed right after, so nothing listens
  // there.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace qv::test
