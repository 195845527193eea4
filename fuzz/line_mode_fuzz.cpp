// Line mode over a real loopback connection. The input chooses the line end (1 to 3 bytes),
// the limit, editing and echo, the receive loop, what the data handler does on each call (read
// in pieces of varying size, read everything, switch line mode, pump messages, close, read
// nothing) and how the peer's bytes are split into arrivals.
//
// Oracles: no sanitizer report; no hang (the handler is not called without end, the close is
// seen); when nothing may drop bytes (no editing, no limit, no close, no handler that reads
// nothing) every byte the peer sent is read exactly once and in order, none is left behind in
// the kernel between arrivals, and with echo in plain line mode the peer gets back exactly
// what it sent.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "net/WSocket.h"

using namespace qv;
using namespace qv::fuzz;

namespace {

enum TAction : uint8_t {
  aReadText,
  aReadSome,
  aReadMore,
  aToggleThenRead,
  aReadThenToggle,
  aReadThenPump,
  aClose,
  aNothing,
  kActions
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzedDataProvider in(Data, Size);
  auto* s = new TWSocket(nullptr);
  std::string lineEnd = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 3));
  if (lineEnd.empty()) lineEnd = "\n";
  s->LineEnd = lineEnd;
  const bool limited = in.ConsumeBool();
  s->LineLimit = limited ? in.ConsumeIntegralInRange<int32_t>(1, 64) : 0;
  s->LineEdit = in.ConsumeBool();
  s->LineEcho = in.ConsumeBool();
  if (in.ConsumeBool()) s->ComponentOptions = TWSocketOptions{wsoNoReceiveLoop};
  std::vector<uint8_t> actions = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 12));
  if (actions.empty()) actions.push_back(aReadText);

  bool lossless = !s->LineEdit && !limited;
  bool toggles = false;
  for (uint8_t a : actions) {
    const auto kind = static_cast<TAction>(a % kActions);
    if (kind == aClose || kind == aNothing) lossless = false;
    if (kind == aToggleThenRead || kind == aReadThenToggle) toggles = true;
  }

  std::string got;
  size_t calls = 0, next = 0;
  const size_t callBound = 64 * Size + 1024;
  auto readSome = [&](int Max) {
    char buf[64];
    const int n = s->Receive(buf, Max);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  };
  s->OnDataAvailable = [&](TObject*, uint16_t) {
    QV_FUZZ_CHECK(++calls <= callBound, "the data handler is called without end");
    const uint8_t a = actions[next++ % actions.size()];
    const int piece = 1 + (a / kActions) % 64;
    switch (static_cast<TAction>(a % kActions)) {
      case aReadText:
        got += s->ReceiveText();
        break;
      case aReadSome:
        readSome(piece);
        break;
      case aReadMore:
        readSome(piece);
        readSome(piece);
        break;
      case aToggleThenRead:
        s->SetLineMode(!s->LineMode());
        readSome(piece);
        break;
      case aReadThenToggle:
        readSome(piece);
        s->SetLineMode(!s->LineMode());
        break;
      case aReadThenPump:
        readSome(piece);
        TMessageLoop::Current().ProcessMessages();
        break;
      case aClose:
        readSome(piece);
        s->Close();
        break;
      default:
        break;
    }
  };
  s->OnLineLimitExceeded = [&](TObject*, int32_t, bool& ClearData) { ClearData = next % 2 == 0; };

  TLoopbackPair pair = MakePair();
  s->Dup(pair.Ours);
  s->SetLineMode(true);
  std::string sent, echoed;
  while (in.remaining_bytes() > 0 && s->State() == wsConnected) {
    const std::string chunk = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 64));
    SendAll(pair.Peer, chunk);
    sent += chunk;
    Pump();
    echoed += ReadAvailable(pair.Peer);
    if (lossless && s->State() == wsConnected) {
      int pending = 0;
      ioctl(s->HSocket(), FIONREAD, &pending);
      QV_FUZZ_CHECK(pending == 0, "bytes wait in the kernel: a read report was lost");
    }
  }
  shutdown(pair.Peer, SHUT_WR);
  for (int i = 0; i < 200 && s->State() != wsClosed; ++i)
    TMessageLoop::Current().WaitAndDispatch(5);
  QV_FUZZ_CHECK(s->State() == wsClosed, "the peer's close was never seen");
  echoed += ReadToEnd(pair.Peer);
  if (lossless) {
    QV_FUZZ_CHECK(got == sent, "the bytes read differ from the bytes sent");
    if (s->LineEcho && !toggles)
      QV_FUZZ_CHECK(echoed == sent, "the echo differs from the bytes sent");
  }
  delete s;
  ResetClose(pair.Peer);
  CheckNothingLeft();
  return 0;
}
