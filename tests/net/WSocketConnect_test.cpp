// Addresses, connecting, listening, accepting, adopting and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/AsyncLookup.h"
#include "platform/WsaErrors.h"
#include "tests/support/EventLog.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/SocketFixture.h"
#include "tests/support/SystemSockets.h"

namespace qv {
namespace {

using WSocketConnectTest = test::SocketFixture;

// Runs Op on S with an OnError handler and returns whether the report fired.
template <typename Op>
bool Reports(TCustomWSocket& S, Op O) {
  bool fired = false;
  auto saved = S.OnError;
  S.OnError = [&](TObject*) { fired = true; };
  O();
  S.OnError = saved;
  return fired;
}

// The message of the exception that Op raises, or "" when it raises none.
template <typename Op>
std::string Raised(Op O) {
  try {
    O();
  } catch (Exception& E) {
    return E.Message();
  }
  return "";
}

TEST_F(WSocketConnectTest, ConnectRefusesIncompleteAddressesAndUnresolvableText) {
  const std::string longHost(257, 'h');
  struct {
    std::string Addr, Port, Proto, Message;
  } cases[] = {
      {"127.0.0.1", "", "tcp", "Connect: No Port Specified"},
      {"  ", "110", "tcp", "Connect: No IP Address Specified"},
      {"127.0.0.1", "110", "", "Connect: No Protocol Specified"},
      {"127.0.0.1", "nosuchservice", "tcp",
       "connect: WSocketResolvePort: Cannot convert port 'nosuchservice', Error #11004"},
      {"127.0.0.1", "70000", "tcp", "connect: Range check error"},
      {longHost, "110", "tcp", "connect: WSocketResolveHost: '" + longHost + "' Invalid Hostname."},
      {"127.0.0.1", "110", "bogus",
       "connect: WSocketResolveProto: Cannot convert protocol 'bogus', Error #11004"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Message);
    auto* s = Make();
    s->SetAddr(c.Addr);
    s->SetPort(c.Port);
    s->SetProto(c.Proto);
    EXPECT_EQ(Raised([&] { s->Connect(); }), c.Message);
    EXPECT_EQ(s->State(), wsClosed);
    EXPECT_EQ(s->HSocket(), INVALID_SOCKET);
  }
}

TEST_F(WSocketConnectTest, AddressesMustBeAssignedAgainAfterEveryClose) {
  auto* s = Make();
  auto peer = ConnectPeer(*s);
  // The same text while connected is no change; another text is refused.
  EXPECT_FALSE(Reports(*s, [&] { s->SetAddr("127.0.0.1"); }));
  EXPECT_EQ(Raised([&] { s->SetAddr("10.0.0.1"); }), "Cannot change Addr if not closed");
  EXPECT_EQ(Raised([&] { s->SetPort("1"); }), "Cannot change Port if not closed");
  EXPECT_EQ(Raised([&] { s->SetProto("udp"); }), "Cannot change Proto if not closed");
  EXPECT_EQ(Raised([&] { s->SetLocalAddr(""); }), "Cannot change LocalAddr if not closed");
  EXPECT_EQ(Raised([&] { s->SetLocalPort("0"); }), "Cannot change LocalPort if not closed");
  EXPECT_EQ(Raised([&] { s->Connect(); }), "Connect: Socket already in use");
  EXPECT_EQ(s->State(), wsConnected);
  EXPECT_EQ(s->Addr(), "127.0.0.1");
  s->Close();
  EXPECT_EQ(s->Addr(), "127.0.0.1");  // text kept, but no longer assigned
  EXPECT_EQ(Raised([&] { s->Connect(); }), "Connect: No Port Specified");
  s->SetPort(FListener.PortText());
  EXPECT_EQ(Raised([&] { s->Connect(); }), "Connect: No IP Address Specified");
  s->SetAddr("127.0.0.1");
  s->Connect();  // the same texts again are enough
  test::TRawConn peer2(FListener.Accept());
  EXPECT_TRUE(test::RunUntil([&] { return s->State() == wsConnected; }));
}

TEST_F(WSocketConnectTest, LocalAddrAndLocalPortSetters) {
  auto* s = Make();
  s->SetLocalAddr("");
  EXPECT_EQ(s->LocalAddr(), "0.0.0.0");
  s->SetLocalAddr(" 127.0.0.1");
  EXPECT_EQ(s->LocalAddr(), " 127.0.0.1");  // no trimming
  s->SetAddr("  example  ");
  EXPECT_EQ(s->Addr(), "example");
}

TEST_F(WSocketConnectTest, ChangeStateHandlerThatClosesOnOpenedSpoilsTheConnect) {
  auto* s = Make();
  s->OnChangeState = [&](TObject*, TSocketState, TSocketState N) {
    if (N == wsOpened) s->Close();
  };
  s->SetAddr("127.0.0.1");
  s->SetPort(FListener.PortText());
  EXPECT_EQ(Raised([&] { s->Connect(); }),
            "Error 10022 in function Connect (Invalid operation in OnChangeState)\r\n"
            "Invalid argument");
  EXPECT_EQ(s->State(), wsClosed);
}

TEST_F(WSocketConnectTest, ListenAcceptAndDupHandAConnectionToAnotherObject) {
  auto* server = Make();
  test::TEventLog serverLog;
  serverLog.Attach(*server);
  server->SetAddr("127.0.0.1");
  server->SetPort("0");
  server->Listen();
  EXPECT_EQ(serverLog.Flow(), "state 7>2,state 2>6");
  EXPECT_EQ(server->State(), wsListening);
  const std::string port = server->GetSockPort();
  auto client = test::TRawConn::ConnectTo(static_cast<uint16_t>(std::stoi(port)));
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(test::RunUntil([&] { return serverLog.Has("available 0"); }));

  auto* adopted = Make();
  test::TEventLog log;
  log.Attach(*adopted);
  TSocket h = server->Accept();
  ASSERT_NE(h, INVALID_SOCKET);
  adopted->Dup(h);
  EXPECT_EQ(adopted->State(), wsConnected);
  EXPECT_EQ(log.Flow(), "state 7>4");  // no OnSessionConnected for an adopted handle
  client.SendAll("ping");
  ASSERT_TRUE(test::RunUntil([&] { return log.Received == "ping"; }));
  adopted->SendText("pong");
  EXPECT_EQ(client.ReadN(4), "pong");

  // A second Dup closes the old handle first.
  auto client2 = test::TRawConn::ConnectTo(static_cast<uint16_t>(std::stoi(port)));
  ASSERT_TRUE(test::RunUntil([&] { return serverLog.Count("available 0") == 2; }));
  log.Events.clear();
  adopted->Dup(server->Accept());
  EXPECT_EQ(log.Flow(), "state 4>7,state 7>4");
  EXPECT_TRUE(client.WaitClosed());

  adopted->OnError = nullptr;
  EXPECT_EQ(Raised([&] { adopted->Accept(); }),
            "Error 10022 in function not a listening socket\r\nInvalid argument");
  EXPECT_EQ(Raised([&] { adopted->Dup(INVALID_SOCKET); }),
            "Error 10022 in function Dup\r\nInvalid argument");
}

// IPv6 beside IPv4: a listener on "::" takes clients of both families (unless Ipv6Only), an
// address may be written in brackets, and each end's address is told in its own family.
TEST_F(WSocketConnectTest, AListenerOnTheIpv6AnyAddressTakesBothFamilies) {
  for (const bool only : {false, true}) {
    SCOPED_TRACE(only ? "Ipv6Only" : "dual stack");
    auto* listener = Make();
    listener->Ipv6Only = only;
    listener->SetAddr("::");
    listener->SetPort("0");
    std::vector<std::string> peers;
    std::vector<TWSocket*> accepted;
    listener->OnSessionAvailable = [&](TObject*, uint16_t) {
      auto* s = Make();
      s->Dup(listener->Accept());
      peers.push_back(s->PeerAddr());
      accepted.push_back(s);
    };
    listener->Listen();
    ASSERT_EQ(listener->State(), wsListening);
    EXPECT_EQ(listener->GetSockAddr(), "::");
    const std::string port = listener->GetSockPort();

    int v4Result = -1, v6Result = -1;
    auto* v6 = Make();
    v6->SetAddr("[::1]");
    v6->SetPort(port);
    v6->OnSessionConnected = [&](TObject*, uint16_t E) { v6Result = E; };
    v6->Connect();
    auto* v4 = Make();
    v4->SetAddr("127.0.0.1");
    v4->SetPort(port);
    v4->OnSessionConnected = [&](TObject*, uint16_t E) { v4Result = E; };
    v4->Connect();
    ASSERT_TRUE(test::RunUntil(
        [&] { return v4Result >= 0 && v6Result >= 0 && peers.size() == (only ? 1u : 2u); }));
    EXPECT_EQ(v6Result, 0);
    EXPECT_EQ(v6->GetSockAddr(), "::1");
    EXPECT_EQ(v6->PeerAddr(), "::1");
    if (only) {
      EXPECT_EQ(v4Result, WSAECONNREFUSED);
      EXPECT_EQ(peers, std::vector<std::string>{"::1"});
    } else {
      EXPECT_EQ(v4Result, 0);
      std::sort(peers.begin(), peers.end());
      EXPECT_EQ(peers, (std::vector<std::string>{"127.0.0.1", "::1"}));  // the IPv4 client as IPv4
    }
    for (auto* s : accepted) s->Close();
    v6->Close();
    v4->Close();
    listener->Close();
  }
}

// A name with addresses of both families (here from a hosts file of the test's own, IPv6 first):
// when the first address never answers, the second family is tried after the stagger and
// connects, long before any time-out; when the first refuses, the second is tried at once.
TEST_F(WSocketConnectTest, HappyEyeballsTriesTheOtherFamilyAfterTheStagger) {
  // A black hole on ::1: a listener whose queue is full drops every new connection attempt.
  const test::TFd hole = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(hole, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in6 h6{};
  h6.sin6_family = AF_INET6;
  h6.sin6_addr = in6addr_loopback;
  ASSERT_EQ(bind(hole, reinterpret_cast<sockaddr*>(&h6), sizeof h6), 0);
  socklen_t len = sizeof h6;
  getsockname(hole, reinterpret_cast<sockaddr*>(&h6), &len);
  ASSERT_EQ(listen(hole, 0), 0);
  const test::TFd filler = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&h6), sizeof h6), 0);
  // The IPv4 listener on the same port number.
  const test::TFd v4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  TSockAddrIn a = test::Loopback(ntohs(h6.sin6_port));
  ASSERT_EQ(bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0) << "port taken";
  ASSERT_EQ(listen(v4, 16), 0);
  const std::string port = std::to_string(ntohs(h6.sin6_port));
  // A second port number with nothing on ::1 but the IPv4 listener: a refusal, not a hole.
  test::TRawListener refusing;

  test::TScratchDir dir;
  dir.Write("hosts", "::1 both.test\n127.0.0.1 both.test\n");
  SetResolverFiles("", dir.File("hosts"));
  const struct {
    const char* Case;
    std::string Port;
    long MinMs, MaxMs;
  } cases[] = {{"the first never answers", port, 200, 1000},
               {"the first refuses", refusing.PortText(), 0, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    auto* s = Make();
    test::TEventLog log;
    log.Attach(*s);
    s->SetAddr("both.test");
    s->SetPort(c.Port);
    const auto start = std::chrono::steady_clock::now();
    s->Connect();
    ASSERT_TRUE(
        test::RunUntil([&] { return log.Has("connected 0") || log.Has("closed 0"); }, 3000));
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    std::printf("%s: connected over IPv4 after %ld ms\n", c.Case, ms);
    EXPECT_EQ(log.Flow(),
              "state 7>1,state 1>3,state 3>4,connected 0,sent 0");  // one attempt, to the user
    EXPECT_EQ(s->PeerAddr(), "127.0.0.1");
    EXPECT_GE(ms, c.MinMs);
    EXPECT_LT(ms, c.MaxMs);
    s->Close();
  }
  SetResolverFiles("", "");
  test::CloseSocket(filler);
  test::CloseSocket(hole);
  test::CloseSocket(v4);
}

TEST_F(WSocketConnectTest, ListenReportsWhatIsMissingAndAPortInUse) {
  auto* s = Make();
  s->SetAddr("127.0.0.1");
  EXPECT_EQ(Raised([&] { s->Listen(); }),
            "Error 10022 in function listen: port not assigned\r\nInvalid argument");
  s->SetPort(FListener.PortText());  // taken by the test's own listener
  EXPECT_EQ(Raised([&] { s->Listen(); }), "Error 10048 in function Bind\r\nAddress already in use");
  EXPECT_EQ(s->State(), wsClosed);
  EXPECT_EQ(s->HSocket(), INVALID_SOCKET);  // the unbound handle did not leak
  s->SetPort("65536");
  EXPECT_EQ(Raised([&] { s->Listen(); }), "listen: Range check error");
}

TEST_F(WSocketConnectTest, BindWithLocalPortZeroLearnsThePortChosen) {
  auto* s = Make();
  s->SetLocalAddr("127.0.0.1");
  s->SetLocalPort("0");
  s->SetAddr("127.0.0.1");
  s->SetPort(FListener.PortText());
  s->Connect();
  EXPECT_NE(s->LocalPort(), "0");
  test::TRawConn peer(FListener.Accept());
  ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsConnected; }));
  EXPECT_EQ(s->GetSockPort(), s->LocalPort());
}

TEST_F(WSocketConnectTest, AbortSwitchesLingerOffAndClosesGracefully) {
  auto* s = Make();
  test::TEventLog log;
  auto peer = ConnectPeer(*s);
  test::RunFor(20);
  log.Attach(*s);
  s->SendText("last words");
  s->Abort();
  EXPECT_EQ(log.Flow(), "state 4>7,closed 0");
  EXPECT_EQ(s->LingerOnOff, wsLingerOn);      // back to the default after the close
  EXPECT_EQ(peer.ReadToEnd(), "last words");  // a graceful end, not a reset
}

TEST_F(WSocketConnectTest, ShutdownSendsEndOfStreamAndWaitUntilClosedReturnsOnThePeersClose) {
  auto* s = Make();
  auto peer = ConnectPeer(*s);
  s->Shutdown(1);
  EXPECT_TRUE(peer.WaitClosed());  // end of stream seen by the peer
  EXPECT_EQ(s->State(), wsConnected);
  peer.Close();
  s->WaitUntilClosed();
  EXPECT_EQ(s->State(), wsClosed);
}

TEST_F(WSocketConnectTest, DatagramConnectAndListenAreConnectedInsideTheCall) {
  auto* rx = Make();
  test::TEventLog rxLog;
  rxLog.Attach(*rx);
  rx->SetProto("udp");
  rx->SetAddr("127.0.0.1");
  rx->SetPort("0");
  rx->Listen();
  EXPECT_EQ(rxLog.Flow(), "state 7>2,state 2>6,state 6>4,connected 0");
  const std::string port = rx->GetSockPort();

  auto* tx = Make();
  test::TEventLog txLog;
  txLog.Attach(*tx);
  tx->SetProto("udp");
  tx->SetAddr("127.0.0.1");
  tx->SetPort(port);
  tx->Connect();
  EXPECT_EQ(txLog.Flow(), "state 7>1,state 1>4,connected 0");
  EXPECT_EQ(tx->SendText("datagram"), 8);
  ASSERT_TRUE(test::RunUntil([&] { return rxLog.Received == "datagram"; }));
}

// FIONREAD gives the size of the next datagram only, so an empty one reads as "nothing
// pending"; the datagrams behind it must still come out without further traffic.
TEST_F(WSocketConnectTest, EveryDatagramIsDeliveredTheEmptyOneIncluded) {
  for (bool noLoop : {false, true}) {
    SCOPED_TRACE(noLoop ? "without the receive loop" : "with the receive loop");
    auto* rx = Make();
    rx->SetProto("udp");
    rx->SetAddr("127.0.0.1");
    rx->SetPort("0");
    if (noLoop) rx->ComponentOptions = TWSocketOptions{wsoNoReceiveLoop};
    std::vector<std::string> got;
    rx->OnDataAvailable = [&](TObject*, uint16_t) {
      char buf[64];
      TSockAddrIn from{};
      int len = sizeof from;
      const int n = rx->ReceiveFrom(buf, sizeof buf, from, len);
      if (n >= 0) got.emplace_back(buf, static_cast<size_t>(n));
    };
    rx->Listen();
    const sockaddr_in to = test::Loopback(static_cast<uint16_t>(std::stoi(rx->GetSockPort())));
    const test::TFd tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (const char* d : {"", "a", "", "b"})
      sendto(tx, d, strlen(d), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    test::CloseSocket(tx);
    EXPECT_TRUE(test::RunUntil([&] { return got.size() == 4; }, 2000));
    EXPECT_EQ(got, (std::vector<std::string>{"", "a", "", "b"}));
    Forget(rx);
    delete rx;
  }
}

TEST_F(WSocketConnectTest, BroadcastAddressSetsTheBroadcastOption) {
  auto* tx = Make();
  tx->SetProto("udp");
  tx->SetAddr("255.255.255.255");
  tx->SetPort(std::to_string(test::UnusedPort()));
  tx->Connect();
  EXPECT_EQ(tx->State(), wsConnected);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(tx->HSocket(), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&on), &len),
            0);
  EXPECT_EQ(on, 1);  // without it a send to the broadcast address would be refused
}

}  // namespace
}  // namespace qv
