// Send and receive path of TWSocket against a plain non-blocking socket pair, in the same run.
//
// Each iteration moves kTotal bytes over loopback from one socket to another on one thread:
// the sender queues the next 64 KiB whenever its queue has drained (OnDataSent), the receiver
// reads in its OnDataAvailable handler. The plain pair does the same with send/recv and epoll.
// bytes_per_second is measured against CPU time (both ends, kernel included), so
// CPU seconds per GiB = 2^30 / bytes_per_second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/LoopbackPair.h"
#include "net/WSocket.h"
#include "platform/SocketCalls.h"

namespace qv {
namespace {

constexpr size_t kTotal = 64 << 20;
constexpr int kChunk = 64 << 10;

// The send path as it would be without telling the kernel that more blocks follow.
struct TPlainBlockSocket : TWSocket {
  using TWSocket::TWSocket;
  int RawSend(const void* Data, int Len) override {
    long r = send_(FHSocket, Data, static_cast<size_t>(Len), FSendFlags);
    if (r > 0) FireSendData(static_cast<int>(r));
    return static_cast<int>(r);
  }
};

template <typename TSender>
void WSocketStream(benchmark::State& State, bool NoDelay) {
  bench::TLoopbackPair<TSender> pair(NoDelay);
  TSender* sender = pair.Sender;
  TWSocket* receiver = pair.Receiver;
  std::string chunk(kChunk, 'q');
  std::vector<char> buf(kChunk);
  size_t sent = 0, received = 0;
  receiver->OnDataAvailable = [&](TObject*, uint16_t) {
    int n = receiver->Receive(buf.data(), kChunk);
    if (n > 0) received += static_cast<size_t>(n);
  };
  sender->OnDataSent = [&](TObject*, uint16_t) {
    if (sent < kTotal) {
      sent += kChunk;
      sender->Send(chunk.data(), kChunk);
    }
  };
  for (auto _ : State) {
    sent = received = 0;
    sent += kChunk;
    sender->Send(chunk.data(), kChunk);
    while (received < kTotal) TMessageLoop::Current().WaitAndDispatch(10);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * kTotal));
}

void PlainStream(benchmark::State& State, bool NoDelay) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd, 1);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int tx = socket(AF_INET, SOCK_STREAM, 0);
  connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int rx = accept(lfd, nullptr, nullptr);
  close(lfd);
  int one = 1;
  if (NoDelay) setsockopt(tx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(tx, F_SETFL, O_NONBLOCK);
  fcntl(rx, F_SETFL, O_NONBLOCK);
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = rx;
  epoll_ctl(ep, EPOLL_CTL_ADD, rx, &ev);
  ev.events = EPOLLOUT | EPOLLET;
  ev.data.fd = tx;
  epoll_ctl(ep, EPOLL_CTL_ADD, tx, &ev);

  std::string chunk(kChunk, 'q');
  std::vector<char> buf(kChunk);
  for (auto _ : State) {
    size_t sent = 0, received = 0, offset = 0;
    while (received < kTotal) {
      while (sent < kTotal) {
        ssize_t r = send(tx, chunk.data() + offset, kChunk - offset, MSG_NOSIGNAL);
        if (r <= 0) break;
        offset += static_cast<size_t>(r);
        if (offset == static_cast<size_t>(kChunk)) {
          sent += kChunk;
          offset = 0;
        }
      }
      for (;;) {
        ssize_t r = recv(rx, buf.data(), kChunk, 0);
        if (r <= 0) break;
        received += static_cast<size_t>(r);
      }
      epoll_event out[4];
      if (received < kTotal) epoll_wait(ep, out, 4, 10);
    }
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * kTotal));
  close(ep);
  close(tx);
  close(rx);
}

void BM_WSocket(benchmark::State& S) { WSocketStream<TWSocket>(S, false); }
void BM_WSocket_NoDelay(benchmark::State& S) { WSocketStream<TWSocket>(S, true); }
void BM_WSocketWithoutMore_NoDelay(benchmark::State& S) {
  WSocketStream<TPlainBlockSocket>(S, true);
}
void BM_Plain(benchmark::State& S) { PlainStream(S, false); }
void BM_Plain_NoDelay(benchmark::State& S) { PlainStream(S, true); }

// A paused and resumed connected socket, as a relay under flow control does it all the time.
// Run it under `strace -c` to count the system calls of one pair (the iterations are fixed).
void BM_PauseResume(benchmark::State& State) {
  bench::TLoopbackPair<> pair;
  for (auto _ : State) {
    pair.Receiver->Pause();
    pair.Receiver->Resume();
  }
  TMessageLoop::Current().ProcessMessages();
}

BENCHMARK(BM_PauseResume)->Iterations(100000);
BENCHMARK(BM_Plain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WSocket)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Plain_NoDelay)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WSocket_NoDelay)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WSocketWithoutMore_NoDelay)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
