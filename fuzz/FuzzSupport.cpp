#include "fuzz/FuzzSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "net/WSocket.h"
#include "platform/MessageLoop.h"
#include "tests/support/RawPeer.h"

namespace qv::fuzz {

namespace {

using test::Loopback;

uint16_t gPort = 0;

// poll on one descriptor that carries on after an interruption.
bool WaitFor(pollfd& P, int Ms) {
  int r;
  do r = poll(&P, 1, Ms);
  while (r < 0 && errno == EINTR);
  return r == 1;
}

}  // namespace

int SharedListener() {
  static const int fd = [] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Loopback(0);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0)
      Fail("cannot listen on loopback");
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    gPort = ntohs(a.sin_port);
    return s;
  }();
  return fd;
}

std::string SharedListenerPort() {
  SharedListener();
  return std::to_string(gPort);
}

int AcceptPeer() {
  pollfd p{SharedListener(), POLLIN, 0};
  if (!WaitFor(p, 1000)) return -1;
  int fd;
  do fd = accept4(SharedListener(), nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  // Each write of the target is one arrival, not held back waiting for an acknowledgement.
  int on = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

TLoopbackPair MakePair() {
  // Ours is the connecting end: a peer that closes first keeps its TIME_WAIT on the listening
  // port, so a long run never runs out of ephemeral ports.
  TLoopbackPair pair;
  pair.Ours = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SharedListener();
  sockaddr_in a = Loopback(gPort);
  // libFuzzer's timers interrupt blocking calls; an interrupted connect goes on by itself.
  if (connect(pair.Ours, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{pair.Ours, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINTR || !WaitFor(p, 1000) ||
        getsockopt(pair.Ours, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
      Fail("cannot connect on loopback");
  }
  fcntl(pair.Ours, F_SETFL, fcntl(pair.Ours, F_GETFL) | O_NONBLOCK);
  // Small writes go out at once instead of waiting for the peer's delayed acknowledgement.
  int on = 1;
  setsockopt(pair.Ours, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  pair.Peer = AcceptPeer();
  if (pair.Peer < 0) Fail("cannot accept on loopback");
  return pair;
}

void Pump(int Times) {
  for (int i = 0; i < Times; ++i) TMessageLoop::Current().ProcessMessages();
}

void SendAll(int Fd, const std::string& Data) {
  size_t off = 0;
  while (off < Data.size()) {
    ssize_t r = send(Fd, Data.data() + off, Data.size() - off, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    off += static_cast<size_t>(r);
  }
}

std::string ReadAvailable(int Fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = recv(Fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r <= 0) return out;
    out.append(buf, static_cast<size_t>(r));
  }
}

std::string ReadToEnd(int Fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{Fd, POLLIN, 0};
    if (!WaitFor(p, 2000)) return out;
    ssize_t r = recv(Fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    out.append(buf, static_cast<size_t>(r));
  }
}

void ResetClose(int Fd) {
  if (Fd < 0) return;
  linger l{1, 0};
  setsockopt(Fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(Fd);
}

void Fail(const char* What) {
  std::fprintf(stderr, "fuzz check failed: %s (errno %d)\n", What, errno);
  std::abort();
}

void CheckNothingLeft() {
  Pump();
  QV_FUZZ_CHECK(WSocketCount() == 0, "a socket object was left behind");
  QV_FUZZ_CHECK(TMessageLoop::Current().WindowCount() == 0, "a hidden window was left behind");
  QV_FUZZ_CHECK(TMessageLoop::Current().QueuedCount() == 0, "messages were left queued");
}

}  // namespace qv::fuzz
