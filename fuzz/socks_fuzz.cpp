// The SOCKS 4/4A/5 negotiation against a scripted proxy on a real loopback connection. The
// input chooses the level, the method offered, the user name, password and destination (up to
// 300 bytes each, past what the protocol can carry), the proxy's replies and how they are split,
// and whether the proxy closes at the end.
//
// Oracles: no sanitizer report; no hang; OnSessionConnected and OnSessionClosed at most once
// each, no data before the connection is reported up or after it is reported closed; and once
// the negotiation has succeeded, the data the user reads is exactly the tail of what the proxy
// sent after its reply.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "net/WSocket.h"

using namespace qv;
using namespace qv::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzedDataProvider in(Data, Size);
  static const char* const kLevels[] = {"4", "4A", "5"};
  const std::string level = kLevels[in.ConsumeIntegralInRange<int>(0, 2)];
  auto* s = new TWSocket(nullptr);
  s->OnError = [](TObject*) {};  // refusals are reported, not raised
  s->SocksAuthentication = in.ConsumeBool() ? socksAuthenticateUsercode : socksNoAuthentication;
  s->SocksUsercode = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 300));
  s->SocksPassword = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 300));
  std::string dest(in.ConsumeIntegralInRange<size_t>(1, 300), 'h');
  if (level == "4") dest = "127.0.0.1";  // SOCKS 4 resolves it here; no name service in a fuzzer
  s->SetSocksServer("127.0.0.1");
  s->SetSocksPort(SharedListenerPort());
  s->SetSocksLevel(level);
  s->SetAddr(dest);
  s->SetPort("110");

  int connected = 0, closed = 0;
  bool up = false;
  std::string got;
  s->OnSessionConnected = [&](TObject*, uint16_t E) {
    ++connected;
    up = E == 0;
  };
  s->OnSessionClosed = [&](TObject*, uint16_t) { ++closed; };
  s->OnDataAvailable = [&](TObject*, uint16_t) {
    QV_FUZZ_CHECK(up && closed == 0, "data outside an established connection");
    got += s->ReceiveText();
  };

  s->Connect();
  if (s->State() != wsConnecting) {  // refused before anything was opened
    delete s;
    CheckNothingLeft();
    return 0;
  }
  const int proxy = AcceptPeer();
  QV_FUZZ_CHECK(proxy >= 0, "the connect to the proxy never arrived");
  Pump();
  std::string fromProxy;
  size_t atUp = std::string::npos;  // how much the proxy had sent when the connection came up
  const bool closeAtEnd = in.ConsumeBool();
  while (in.remaining_bytes() > 0 && s->State() != wsClosed) {
    const std::string chunk = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 32));
    SendAll(proxy, chunk);
    fromProxy += chunk;
    Pump();
    ReadAvailable(proxy);
    if (up && atUp == std::string::npos) atUp = fromProxy.size();
  }
  if (closeAtEnd) shutdown(proxy, SHUT_WR);
  // Bytes may still be on their way; the close, or every byte after the reply, settles it.
  auto settled = [&] {
    return s->State() == wsClosed ||
           (!closeAtEnd && (!up || fromProxy.size() - got.size() <= atUp));
  };
  for (int i = 0; i < 100 && !settled(); ++i) TMessageLoop::Current().WaitAndDispatch(2);
  Pump();
  QV_FUZZ_CHECK(connected <= 1, "OnSessionConnected fired twice");
  QV_FUZZ_CHECK(closed <= 1, "OnSessionClosed fired twice");
  if (up) {
    // Everything after the reply reaches the user, nothing of the reply does.
    QV_FUZZ_CHECK(got.size() <= fromProxy.size() &&
                      fromProxy.compare(fromProxy.size() - got.size(), got.size(), got) == 0,
                  "the data read is not the tail of what the proxy sent");
    QV_FUZZ_CHECK(fromProxy.size() - got.size() <= atUp, "data sent after the reply was lost");
  }
  delete s;
  ResetClose(proxy);
  CheckNothingLeft();
  return 0;
}
