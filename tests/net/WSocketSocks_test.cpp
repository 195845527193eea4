// The SOCKS client against real proxies (microsocks, dante-server) and, for what those will not
// do on demand, against a scripted proxy.
#include <gtest/gtest.h>

#include "tests/support/ProxyProcess.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/SocketFixture.h"

namespace qv {
namespace {

using test::CloseConn;
using test::PauseMs;
using test::ReadBytes;
using test::WriteBytes;

// The destination server writes this first. A received text equal to it shows that the SOCKS phase
// is over and that relayed data reaches the caller.
const char* const kBanner = "+OK banner\r\n";

// Every event of a proxied socket, SOCKS ones included.
struct TSocksLog : test::TEventLog {
  // Reuses the base log for connect, data and close events, then drops state and sent events. That
  // way Flow holds only the SOCKS steps and the connect outcome.
  void AttachSocks(TWSocket& S) {
    Attach(S);
    S.OnChangeState = nullptr;  // the state steps of the TCP connect are covered elsewhere
    S.OnDataSent = nullptr;
    S.OnSocksConnected = [this](TObject*, uint16_t E) { Add("socksconnected", E); };
    // Errors are logged as the code followed by the message, which the expected flows below spell
    // out.
    S.OnSocksError = [this](TObject*, int E, const std::string& M) {
      Events.push_back("sockserror " + std::to_string(E) + " " + M);
    };
    S.OnSocksAuthState = [this](TObject*, TSocksAuthState A) { Add("auth", A); };
  }
};

// Builds a byte string from small integers; for example, {5, 0} becomes the two bytes of a SOCKS 5
// reply choosing no authentication.
std::string Bytes(std::initializer_list<int> B) {
  std::string s;
  for (int b : B) s += static_cast<char>(b);
  return s;
}

class SocksTest : public test::SocketFixture {
 protected:
  // A socket aimed at Dest through the proxy on ProxyPort.
  TWSocket* Through(const std::string& ProxyPort, const std::string& Level,
                    const std::string& Dest = "127.0.0.1", const std::string& DestPort = "110") {
    // The proxy settings come first, then the destination, which the socket sends to the proxy
    // rather than connecting to it itself.
    auto* s = Make();
    FLog.AttachSocks(*s);
    s->SetSocksServer("127.0.0.1");
    s->SetSocksPort(ProxyPort);
    s->SetSocksLevel(Level);
    s->SetAddr(Dest);
    s->SetPort(DestPort);
    return s;
  }
  // Shared by every socket a test creates; tests that make a second socket assign a fresh log
  // first.
  TSocksLog FLog;
};

// --- real proxies ---

TEST_F(SocksTest, RealProxiesRelayToALoopbackServer) {
  struct {
    const char* Name;
    const char* Level;
    bool Dante;
  } cases[] = {{"microsocks SOCKS 5", "5", false},
               {"dante SOCKS 5", "5", true},
               {"dante SOCKS 4", "4", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Starts an installed proxy process; Ready fails the case when the process could not be
    // started.
    auto proxy = c.Dante ? test::TProxyProcess::Dante() : test::TProxyProcess::Microsocks();
    ASSERT_TRUE(proxy.Ready()) << "is the proxy installed?";
    // The scripted server sends the banner, reads four bytes, then sends pong, so the exchange
    // checks both directions through the proxy.
    test::TScriptedPeer server({WriteBytes(kBanner), ReadBytes(4), WriteBytes("pong")});
    FLog = TSocksLog();
    auto* s = Through(proxy.PortText(), c.Level, "127.0.0.1", server.PortText());
    s->Connect();
    ASSERT_TRUE(test::RunUntil([&] { return FLog.Received == kBanner; }));
    // socksconnected 0 is the TCP connect to the proxy; connected 0 follows once the proxy has
    // granted the request.
    EXPECT_EQ(FLog.Flow(), "socksconnected 0,connected 0");
    EXPECT_EQ(s->SocksState(), socksStateData);
    s->SendText("ping");
    ASSERT_TRUE(test::RunUntil([&] { return FLog.Received == std::string(kBanner) + "pong"; }));
    EXPECT_EQ(server.Received(), "ping");
    s->Close();
  }
}

TEST_F(SocksTest, MicrosocksWithUserNameAndPassword) {
  auto proxy = test::TProxyProcess::Microsocks("bob", "secret");
  ASSERT_TRUE(proxy.Ready());
  {
    test::TScriptedPeer server({WriteBytes(kBanner)});
    auto* s = Through(proxy.PortText(), "5", "127.0.0.1", server.PortText());
    s->SocksAuthentication = socksAuthenticateUsercode;
    s->SocksUsercode = "bob";
    s->SocksPassword = "secret";
    s->Connect();
    ASSERT_TRUE(test::RunUntil([&] { return FLog.Received == kBanner; }));
    // auth 0 and auth 1 bracket the user name and password exchange.
    EXPECT_EQ(FLog.Flow(), "socksconnected 0,auth 0,auth 1,connected 0");
    s->Close();
    // A close resets the proxy settings but keeps the credentials.
    EXPECT_EQ(s->SocksServer(), "");
    EXPECT_EQ(s->SocksPort(), "");
    EXPECT_EQ(s->SocksLevel(), "5");
    EXPECT_EQ(s->SocksUsercode, "bob");
    EXPECT_EQ(s->SocksAuthentication, socksAuthenticateUsercode);
  }
  FLog = TSocksLog();
  // Same proxy, wrong password: the socket closes on its own after the refusal.
  auto* bad = Through(proxy.PortText(), "5");
  bad->SocksAuthentication = socksAuthenticateUsercode;
  bad->SocksUsercode = "bob";
  bad->SocksPassword = "wrong";
  bad->Connect();
  ASSERT_TRUE(test::RunUntil([&] { return bad->State() == wsClosed; }));
  EXPECT_EQ(FLog.Flow(),
            "socksconnected 0,auth 0,sockserror 20015 socks authentication failed,"
            "connected 20015,closed 20015");
}

// --- scripted proxy: the replies a real proxy will not give on demand ---

const std::string kMethodNone = Bytes({5, 0});
const std::string kSocks5Ok = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 110});

TEST_F(SocksTest, Socks5ReplyInPiecesAndDataInTheSameRead) {
  // The proxy reads the 3-byte greeting and a 16-byte request (5 header bytes, 9 for localhost, 2
  // for the port). It then sends the reply in two pieces 30 ms apart, and the second piece carries
  // the banner too.
  test::TScriptedPeer proxy({ReadBytes(3), WriteBytes(kMethodNone), ReadBytes(16),
                             WriteBytes(kSocks5Ok.substr(0, 3)), PauseMs(30),
                             WriteBytes(kSocks5Ok.substr(3) + kBanner)});
  auto* s = Through(proxy.PortText(), "5", "localhost");
  int countAtFirstData = -1;
  std::string firstRead;
  s->OnDataAvailable = [&](TObject*, uint16_t) {
    // At the first data report, RcvdCount already counts the 12 banner bytes that came with the
    // reply, but not the reply bytes themselves.
    if (countAtFirstData < 0) countAtFirstData = s->RcvdCount();
    char buf[4];
    int n = s->Receive(buf, 4);  // leftover bytes come first, in the caller's sizes
    if (n <= 0) return;
    if (firstRead.empty()) firstRead.assign(buf, static_cast<size_t>(n));
    FLog.Received.append(buf, static_cast<size_t>(n));
  };
  s->Connect();
  ASSERT_TRUE(test::RunUntil([&] { return FLog.Received == kBanner; }));
  EXPECT_EQ(FLog.Flow(), "socksconnected 0,connected 0");
  EXPECT_EQ(countAtFirstData, static_cast<int>(std::string(kBanner).size()));
  EXPECT_EQ(firstRead, "+OK ");
  EXPECT_EQ(proxy.Received(),
            Bytes({5, 1, 0}) + Bytes({5, 1, 0, 3, 9}) + "localhost" + Bytes({0, 110}));
}

TEST_F(SocksTest, DataAfterTheLeftoverBytesStillArrives) {
  // Even the 2-byte method reply arrives split. The single byte x after the reply is delivered
  // first, and the later "more" must still raise a data report.
  test::TScriptedPeer proxy({ReadBytes(3), WriteBytes(Bytes({5})), PauseMs(30),
                             WriteBytes(Bytes({0})), ReadBytes(16), WriteBytes(kSocks5Ok + "x"),
                             PauseMs(50), WriteBytes("more")});
  auto* s = Through(proxy.PortText(), "5", "localhost");
  s->Connect();
  EXPECT_TRUE(test::RunUntil([&] { return FLog.Received == "xmore"; }, 2000));
  EXPECT_EQ(FLog.Received, "xmore");
}

TEST_F(SocksTest, DomainBoundAddressNeedsItsWholeLength) {
  // A domain-type bound address: 5 header bytes ending with length 10, then ten name bytes and two
  // port bytes, 17 in all.
  const std::string reply = Bytes({5, 0, 0, 3, 10}) + "abcdefghij" + Bytes({0, 110});  // 17
  test::TScriptedPeer proxy({ReadBytes(3), WriteBytes(kMethodNone), ReadBytes(16),
                             WriteBytes(reply.substr(0, 16)), PauseMs(1000),
                             WriteBytes(reply.substr(16))});
  auto* s = Through(proxy.PortText(), "5");
  s->Connect();
  // Timed from the request's arrival, so that a slow machine cannot reach the last byte first.
  ASSERT_TRUE(test::RunUntil([&] { return proxy.Received().size() == 3 + 16; }));
  // After 100 ms the missing byte is still 900 ms away.
  test::RunFor(100);
  EXPECT_FALSE(FLog.Has("connected 0"));  // 16 of 17 bytes: still waiting
  ASSERT_TRUE(test::RunUntil([&] { return FLog.Has("connected 0"); }));
}

TEST_F(SocksTest, AuthReplyOneByteAtATimeAndAuthNotNeeded) {
  // Method 2 is chosen. The 5 bytes read are version 1, length 1, u, length 1, p, and the reply
  // status comes one byte at a time.
  test::TScriptedPeer proxy({ReadBytes(3), WriteBytes(Bytes({5, 2})), ReadBytes(3 + 1 + 1),
                             WriteBytes(Bytes({1})), PauseMs(30), WriteBytes(Bytes({0})),
                             ReadBytes(16), WriteBytes(kSocks5Ok)});
  auto* s = Through(proxy.PortText(), "5");
  s->SocksAuthentication = socksAuthenticateUsercode;
  s->SocksUsercode = "u";
  s->SocksPassword = "p";
  s->Connect();
  ASSERT_TRUE(test::RunUntil([&] { return FLog.Has("connected 0"); }));
  EXPECT_EQ(FLog.Flow(), "socksconnected 0,auth 0,auth 1,connected 0");
  // Skips the 3-byte greeting to check the user name and password request.
  EXPECT_EQ(proxy.Received().substr(3, 5), Bytes({1, 1, 'u', 1, 'p'}));

  FLog = TSocksLog();
  // This proxy answers method 0 although only method 2 was offered. The socket proceeds without
  // authentication and reports auth 3.
  test::TScriptedPeer proxy2(
      {ReadBytes(3), WriteBytes(kMethodNone), ReadBytes(16), WriteBytes(kSocks5Ok)});
  auto* s2 = Through(proxy2.PortText(), "5");
  s2->SocksAuthentication = socksAuthenticateUsercode;
  s2->Connect();
  ASSERT_TRUE(test::RunUntil([&] { return FLog.Has("connected 0"); }));
  EXPECT_EQ(FLog.Flow(), "socksconnected 0,auth 3,connected 0");
  // With a user name and password requested, the greeting offers method 2 alone.
  EXPECT_EQ(proxy2.Received().substr(0, 3), Bytes({5, 1, 2}));
}

// A proxy may only choose a method that was offered. Asking for a user name and password that
// were never offered (and never checked against the protocol's length bytes) ends the
// negotiation; nothing is built from those fields.
TEST_F(SocksTest, AProxyChoosingAnUnofferedMethodIsRefused) {
  // Authentication is left at its default, so only method 0 is offered. The chosen method 2 must
  // be refused whatever the length of the user name.
  for (size_t userLength : {1u, 300u, 700u}) {
    SCOPED_TRACE(userLength);
    test::TScriptedPeer proxy({ReadBytes(3), WriteBytes(Bytes({5, 2})), PauseMs(50)});
    FLog = TSocksLog();
    auto* s = Through(proxy.PortText(), "5");
    s->SocksUsercode = std::string(userLength, 'u');
    s->SocksPassword = "p";
    s->Connect();
    ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
    EXPECT_EQ(FLog.Flow(),
              "socksconnected 0,sockserror 20003 authentification method not acceptable,"
              "connected 20003,closed 20003");
    ASSERT_TRUE(proxy.Finished());
    EXPECT_EQ(proxy.Received(), Bytes({5, 1, 0}));  // the method request and nothing more
    Forget(s);
    delete s;
  }
}

// Each case is a scripted reply that goes wrong at a different point. The code and text must reach
// OnSocksError first, then both the connected and the closed events.
TEST_F(SocksTest, EveryFailureEndsInSocksErrorThenConnectedThenClosed) {
  struct {
    const char* Level;
    bool Auth;
    std::vector<test::TStep> Script;
    int Code;
    std::string Text;
  } cases[] = {
      {"5", false, {ReadBytes(3), WriteBytes(Bytes({4, 0}))}, 20002, "socks version error"},
      {"5",
       false,
       {ReadBytes(3), WriteBytes(Bytes({5, 0xFF}))},
       20003,
       "authentification method not acceptable"},
      {"5",
       true,
       {ReadBytes(3), WriteBytes(Bytes({5, 2})), ReadBytes(3), WriteBytes(Bytes({5, 0}))},
       20002,
       "socks version error"},
      {"5",
       true,
       {ReadBytes(3), WriteBytes(Bytes({5, 2})), ReadBytes(3), WriteBytes(Bytes({1, 1}))},
       20015,
       "socks authentication failed"},
      {"5",
       true,
       {ReadBytes(3), WriteBytes(Bytes({5, 2})), ReadBytes(3), WriteBytes(Bytes({1, 0, 0}))},
       20001,
       "too much data availaible"},
      {"5",
       false,
       {ReadBytes(3), WriteBytes(kMethodNone), ReadBytes(16), WriteBytes(Bytes({6, 0}))},
       20002,
       "socks version error"},
      {"5",
       false,
       {ReadBytes(3), WriteBytes(kMethodNone), ReadBytes(16), WriteBytes(Bytes({5, 1}))},
       20004,
       "general SOCKS server failure"},
      {"5",
       false,
       {ReadBytes(3), WriteBytes(kMethodNone), ReadBytes(16), WriteBytes(Bytes({5, 5}))},
       20008,
       "connection refused"},
      {"5",
       false,
       {ReadBytes(3), WriteBytes(kMethodNone), ReadBytes(16), WriteBytes(Bytes({5, 8}))},
       20011,
       "address type not supported"},
      {"5",
       false,
       {ReadBytes(3), WriteBytes(kMethodNone), ReadBytes(16), WriteBytes(Bytes({5, 9}))},
       20012,
       "unassigned error #9"},
      {"5",
       false,
       {ReadBytes(3), WriteBytes(kMethodNone), ReadBytes(16), WriteBytes(Bytes({5, 0, 0, 4, 0}))},
       20011,
       "address type not supported"},
      {"4",
       false,
       {ReadBytes(9), WriteBytes(Bytes({0, 91, 0, 0, 0, 0, 0, 0}))},
       20016,
       "request rejected or failed"},
      {"4",
       false,
       {ReadBytes(9), WriteBytes(Bytes({0, 92, 0, 0, 0, 0, 0, 0}))},
       20008,
       "connection refused"},
      {"4",
       false,
       {ReadBytes(9), WriteBytes(Bytes({0, 93, 0, 0, 0, 0, 0, 0}))},
       20015,
       "authentification failed"},
      {"4",
       false,
       {ReadBytes(9), WriteBytes(Bytes({0, 99, 0, 0, 0, 0, 0, 0}))},
       20012,
       "unassigned error #99"},
      {"4",
       false,
       {ReadBytes(9), WriteBytes(Bytes({4, 90, 0, 0, 0, 0, 0, 0}))},
       20002,
       "socks version error"},
  };
  // Numbers the traces so that a failing case can be found by its index.
  int i = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(i++) + ": " + c.Text);
    test::TScriptedPeer proxy(c.Script);
    FLog = TSocksLog();
    auto* s = Through(proxy.PortText(), c.Level);
    // Auth cases go through a method 2 choice, which adds auth 0 to the flow.
    if (c.Auth) s->SocksAuthentication = socksAuthenticateUsercode;
    s->Connect();
    ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
    const std::string code = std::to_string(c.Code);
    EXPECT_EQ(FLog.Flow(), std::string("socksconnected 0,") + (c.Auth ? "auth 0," : "") +
                               "sockserror " + code + " " + c.Text + ",connected " + code +
                               ",closed " + code);
    Forget(s);
    delete s;
  }
}

TEST_F(SocksTest, ProxyClosingDuringAuthenticationIsAuthFailed) {
  // The proxy asks for a user name and password, reads three bytes of the request, then hangs up.
  test::TScriptedPeer proxy({ReadBytes(3), WriteBytes(Bytes({5, 2})), ReadBytes(3), CloseConn()});
  auto* s = Through(proxy.PortText(), "5");
  s->SocksAuthentication = socksAuthenticateUsercode;
  s->Connect();
  ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
  // A close during authentication gives auth 2 and a plain close, with no SOCKS error and no
  // connected event.
  EXPECT_EQ(FLog.Flow(), "socksconnected 0,auth 0,auth 2,closed 0");
}

TEST_F(SocksTest, Socks4ARequestCarriesTheNameAndGrantedConnectsWithData) {
  // The proxy grants with status 90 and sends the banner in the same write.
  test::TScriptedPeer proxy(
      {ReadBytes(12), WriteBytes(Bytes({0, 90, 0, 0, 0, 0, 0, 0}) + kBanner)});
  auto* s = Through(proxy.PortText(), "4a", "h", "110");
  // The level is stored in upper case.
  EXPECT_EQ(s->SocksLevel(), "4A");
  s->SocksUsercode = "u";
  s->Connect();
  ASSERT_TRUE(test::RunUntil([&] { return FLog.Received == kBanner; }));
  EXPECT_EQ(FLog.Flow(), "socksconnected 0,connected 0");
  // 9 bytes + the user id + the host name and its zero.
  EXPECT_EQ(proxy.Received(), Bytes({4, 1, 0, 110, 0, 0, 0, 1, 'u', 0, 'h', 0}));
}

TEST_F(SocksTest, Socks4UnresolvableAddrFailsWithoutConnected) {
  // Plain SOCKS 4 needs the destination as an address. A 257-character name fails local
  // resolution, giving error 20017 with the exception class and message and no connected event.
  test::TScriptedPeer proxy({PauseMs(200)});
  auto* s = Through(proxy.PortText(), "4", std::string(257, 'x'));
  s->Connect();
  ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
  EXPECT_EQ(FLog.Flow(),
            "socksconnected 0,sockserror 20017 ESocketException "
            "WSocketResolveHost: '" +
                std::string(257, 'x') + "' Invalid Hostname.,closed 20017");
}

TEST_F(SocksTest, FailedConnectToTheProxyIsReportedTwiceWithoutSocksError) {
  // No proxy listens on that port, so the connect itself fails with 10061, reported by both
  // socksconnected and connected; the close reports 0.
  auto* s = Through(std::to_string(test::UnusedPort()), "5");
  s->Connect();
  ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
  EXPECT_EQ(FLog.Flow(), "socksconnected 10061,connected 10061,closed 0");
}

TEST_F(SocksTest, SettersAndRefusals) {
  auto* s = Make();
  // Returns the message of any Exception the call throws, or an empty string when none is thrown.
  auto raised = [&](auto Op) {
    try {
      Op();
    } catch (Exception& E) {
      return E.Message();
    }
    return std::string();
  };
  EXPECT_EQ(raised([&] { s->SetSocksLevel("6"); }), "Invalid socks level. Must be 4, 4A or 5.");
  // The level is matched exactly as given, without trimming, while the server name below is
  // trimmed.
  EXPECT_EQ(raised([&] { s->SetSocksLevel(" 4"); }), "Invalid socks level. Must be 4, 4A or 5.");
  EXPECT_EQ(s->SocksLevel(), "5");
  s->SetSocksServer(" 127.0.0.1 ");
  EXPECT_EQ(s->SocksServer(), "127.0.0.1");
  s->SetAddr("127.0.0.1");
  s->SetPort("110");
  // No SOCKS port is set yet, so the connect fails while resolving it, and the message is prefixed
  // with "connect".
  EXPECT_EQ(raised([&] { s->Connect(); }), "connect: WSocketResolvePort: Invalid Port.");
  s->SetProto("udp");
  EXPECT_EQ(raised([&] { s->Connect(); }), "tcp is the only protocol supported thru socks server");
  // Refused before any socket handle was made.
  EXPECT_EQ(s->HSocket(), INVALID_SOCKET);
  EXPECT_EQ(raised([&] { s->Listen(); }), "Listening is not supported thru socks server");
  s->SetProto("tcp");
  s->SetSocksPort("1080");
  s->SocksAuthentication = socksAuthenticateUsercode;
  // 256 bytes is one over the limit of 255.
  s->SocksPassword = std::string(256, 'p');
  EXPECT_EQ(raised([&] { s->Connect(); }),
            "connect: SocksPassword is longer than 255 bytes for the socks server");
  EXPECT_EQ(s->HSocket(), INVALID_SOCKET);

  auto* c = Make();
  auto peer = ConnectPeer(*c);
  // Once connected, each SOCKS setting refuses changes until the socket is closed.
  EXPECT_EQ(raised([&] { c->SetSocksLevel("4"); }), "Can't change socks level if not closed");
  EXPECT_EQ(raised([&] { c->SetSocksServer("x"); }), "Can't change socks server if not closed");
  EXPECT_EQ(raised([&] { c->SetSocksPort("1"); }), "Can't change socks port if not closed");
}

}  // namespace
}  // namespace qv
