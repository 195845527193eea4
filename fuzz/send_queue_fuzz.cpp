// The send queue over a real loopback connection against a reader of random pace on its own
// thread. The input chooses the linger mode, our send buffer, and a list of steps:
// sends of 0 to 8000 bytes, empty texts, Flush, pumps, Shutdown, Close and Abort, and what an
// OnSendData handler does (send more, try a Flush, close).
//
// Oracles: no sanitizer report; no hang; the peer receives a prefix of the bytes Send accepted,
// in order and unchanged; after a graceful close (linger off, Abort) exactly the bytes that
// reached the network before the close; and when the socket stayed open, every byte accepted.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "net/WSocket.h"

using namespace qv;
using namespace qv::fuzz;

namespace {

enum TStep : uint8_t { sSend, sSendEmpty, sFlush, sPump, sShutdown, sClose, sAbort, kSteps };
enum THandler : uint8_t { hNothing, hSendMore, hFlush, hClose, kHandlers };

// Reads until the connection ends, pausing now and then as the input says.
class TPacedReader {
 public:
  TPacedReader(int Fd, std::vector<uint8_t> Pace) : FFd(Fd), FPace(std::move(Pace)) {
    FThread = std::thread([this] { Run(); });
  }
  ~TPacedReader() { Join(); }
  std::string Join() {
    if (FThread.joinable()) FThread.join();
    return FGot;
  }

 private:
  void Run() {
    char buf[4096];
    for (size_t i = 0;; ++i) {
      // 0 (and no pace at all) reads at full speed; other values read less, now and then
      // after a short pause.
      const uint8_t p = FPace.empty() ? 0 : FPace[i % FPace.size()];
      if (p % 16 == 15) std::this_thread::sleep_for(std::chrono::microseconds(100));
      const size_t want = p == 0 ? sizeof buf : 1 + p % 64 * 64;
      ssize_t r = recv(FFd, buf, want < sizeof buf ? want : sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;  // libFuzzer's timer signals
      if (r <= 0) return;
      FGot.append(buf, static_cast<size_t>(r));
    }
  }
  int FFd;
  std::vector<uint8_t> FPace;
  std::string FGot;
  std::thread FThread;
};

std::string Pattern(size_t From, size_t N) {
  std::string s(N, '\0');
  for (size_t i = 0; i < N; ++i) s[i] = static_cast<char>((From + i) * 131 % 251);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzedDataProvider in(Data, Size);
  auto* s = new TWSocket(nullptr);
  s->LingerOnOff = in.ConsumeBool() ? wsLingerOff : wsLingerOn;
  const bool graceful = s->LingerOnOff == wsLingerOff;
  int errors = 0;
  s->OnError = [&](TObject*) { ++errors; };
  TLoopbackPair pair = MakePair();
  // A small send buffer makes sends fall short. (A small receive buffer on the peer would
  // too, but its window opens so slowly that the sender waits for its persist timer.)
  const int sndbuf = in.ConsumeIntegralInRange<int>(2, 64) * 1024;
  setsockopt(pair.Ours, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  s->Dup(pair.Ours);

  std::string accepted;  // every byte Send accepted, in order
  size_t onWire = 0;     // bytes OnSendData reported handed to the network
  bool ended = false;    // shut down, closed or aborted
  auto sendMore = [&](size_t N) {
    // Recorded before the call: an OnSendData handler may send more from inside it, and
    // those bytes go out after these.
    const size_t at = accepted.size();
    const std::string data = Pattern(at, N);
    accepted += data;
    if (s->Send(data.data(), static_cast<int>(N)) <= 0) accepted.resize(at);  // refused whole
  };
  const auto handler = static_cast<THandler>(in.ConsumeIntegral<uint8_t>() % kHandlers);
  int handled = 0;
  s->OnSendData = [&](TObject*, int N) {
    onWire += static_cast<size_t>(N);
    QV_FUZZ_CHECK(s->SendQueueSize() >= 0, "the queue's count went below zero");
    if (++handled > 3) return;
    switch (handler) {
      case hSendMore:
        sendMore(100);
        break;
      case hFlush:
        s->Flush();  // refused: the send loop waits for this handler
        break;
      case hClose:
        ended = true;
        s->Close();
        break;
      default:
        break;
    }
  };
  std::vector<uint8_t> pace = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 8));
  TPacedReader reader(pair.Peer, pace);

  for (int i = 0; i < 32 && in.remaining_bytes() > 0 && s->State() == wsConnected; ++i) {
    switch (static_cast<TStep>(in.ConsumeIntegral<uint8_t>() % kSteps)) {
      case sSend:
        sendMore(in.ConsumeIntegralInRange<size_t>(0, 8000));
        break;
      case sSendEmpty:
        s->SendText("");
        break;
      case sFlush:
        s->Flush();
        break;
      case sPump:
        Pump(1);
        break;
      case sShutdown:
        ended = true;
        s->Shutdown(1);
        break;
      case sClose:
        ended = true;
        s->Close();
        break;
      case sAbort:
        ended = true;
        s->Abort();
        break;
      default:
        break;
    }
  }
  QV_FUZZ_CHECK(s->SendQueueSize() == s->TEST_QueuedBytes(), "the queue's count is off");
  const bool stayedOpen = !ended && s->State() == wsConnected;
  if (stayedOpen) {
    // Let the queue drain to the reader, then end gracefully so that it reads to the end.
    for (int i = 0; i < 400 && s->TEST_QueuedBytes() != 0; ++i)
      TMessageLoop::Current().WaitAndDispatch(5);
    QV_FUZZ_CHECK(s->TEST_QueuedBytes() == 0, "the queue never drained to a reading peer");
    s->Shutdown(1);
  }
  const size_t wireAtClose = onWire;
  if (s->State() != wsClosed) {
    s->LingerOnOff = wsLingerOff;
    s->Abort();  // graceful: whatever reached the network still arrives
  }
  const std::string got = reader.Join();
  QV_FUZZ_CHECK(got.size() <= accepted.size() && accepted.compare(0, got.size(), got) == 0,
                "the peer got bytes that were not sent, or out of order");
  QV_FUZZ_CHECK(got.size() <= wireAtClose, "the peer got more than reached the network");
  if (stayedOpen)
    QV_FUZZ_CHECK(got == accepted, "bytes accepted by Send never arrived");
  else if (graceful)
    QV_FUZZ_CHECK(got.size() == wireAtClose, "bytes on the network were lost");
  (void)errors;
  delete s;
  ResetClose(pair.Peer);
  CheckNothingLeft();
  return 0;
}
