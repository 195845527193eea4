// Background lookups and the addresses of the two ends of a connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/AsyncLookup.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/SocketFixture.h"
#include "tests/support/SystemSockets.h"

namespace qv {
namespace {

using WSocketLookupTest = test::SocketFixture;

struct TLookupLog {
  std::vector<int> Codes;
  std::thread::id Thread;
  void Attach(TCustomWSocket& S) {
    S.OnDnsLookupDone = [this](TObject*, uint16_t E) {
      Codes.push_back(E);
      Thread = std::this_thread::get_id();
    };
  }
};

TEST_F(WSocketLookupTest, DottedAddressCompletesInsideTheCallNormalised) {
  auto* s = Make();
  TLookupLog log;
  log.Attach(*s);
  s->DnsLookup("127.000.0.001");
  ASSERT_EQ(log.Codes, std::vector<int>{0});
  EXPECT_EQ(s->DnsResult(), "127.0.0.1");
  EXPECT_EQ(s->DnsResultList(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(WSocketLookupTest, NameLookupCompletesLaterOnTheSocketsOwnThread) {
  auto* s = Make();
  TLookupLog log;
  log.Attach(*s);
  s->DnsLookup("localhost");
  EXPECT_TRUE(log.Codes.empty());  // never inside the call
  ASSERT_TRUE(test::RunUntil([&] { return !log.Codes.empty(); }));
  EXPECT_EQ(log.Codes, std::vector<int>{0});
  EXPECT_EQ(log.Thread, std::this_thread::get_id());
  EXPECT_EQ(s->DnsResult(), "127.0.0.1");
  ASSERT_FALSE(s->DnsResultList().empty());
  EXPECT_EQ(s->DnsResultList().front(), "127.0.0.1");
  EXPECT_EQ(PendingAsyncLookups(), 0u);
}

TEST_F(WSocketLookupTest, FailedLookupIsAnEventWithTheResolverError) {
  auto* s = Make();
  TLookupLog log;
  log.Attach(*s);
  s->DnsLookup("no-such-host.invalid");
  // Where no name server answers, the resolver gives up only after its own timeouts.
  ASSERT_TRUE(test::RunUntil([&] { return !log.Codes.empty(); }, 45000));
  ASSERT_EQ(log.Codes.size(), 1u);
  EXPECT_GE(log.Codes[0], 11001);
  EXPECT_LE(log.Codes[0], 11004);
  EXPECT_EQ(s->DnsResult(), "");
  EXPECT_TRUE(s->DnsResultList().empty());
}

TEST_F(WSocketLookupTest, EmptyNameReportsAndThenCompletesWithInvalidArgument) {
  auto* s = Make();
  TLookupLog log;
  log.Attach(*s);
  try {
    s->DnsLookup("");
    ADD_FAILURE();
  } catch (ESocketException& E) {
    EXPECT_EQ(E.Message(), "DNS lookup: invalid host name.");
  }
  EXPECT_TRUE(log.Codes.empty());
  bool reported = false;
  s->OnError = [&](TObject*) { reported = true; };
  s->DnsLookup("");
  EXPECT_TRUE(reported);
  EXPECT_EQ(log.Codes, std::vector<int>{10022});
  s->ReverseDnsLookup(std::string(257, '1'));
  EXPECT_EQ(log.Codes, (std::vector<int>{10022, 10022}));
}

TEST_F(WSocketLookupTest, SecondLookupCancelsTheFirstSilentlyAndCancelFiresInterrupted) {
  auto* s = Make();
  TLookupLog log;
  log.Attach(*s);
  s->DnsLookup("no-such-host.invalid");
  s->DnsLookup("localhost");
  ASSERT_TRUE(test::RunUntil([&] { return !log.Codes.empty(); }));
  test::RunFor(100);
  EXPECT_EQ(log.Codes, std::vector<int>{0});
  EXPECT_EQ(s->DnsResult(), "127.0.0.1");

  log.Codes.clear();
  s->CancelLookup();  // nothing pending: nothing happens
  EXPECT_TRUE(log.Codes.empty());
  s->DnsLookup("localhost");
  s->CancelLookup();
  EXPECT_EQ(log.Codes, std::vector<int>{10004});
  test::RunFor(100);
  EXPECT_EQ(log.Codes, std::vector<int>{10004});  // the late completion touches nothing
  EXPECT_TRUE(test::RunUntil([] { return PendingAsyncLookups() == 0; }));
}

TEST_F(WSocketLookupTest, DestroyingWithALookupPendingFiresNothingAndLeavesNothing) {
  auto* s = Make();
  TLookupLog log;
  log.Attach(*s);
  s->DnsLookup("localhost");
  Forget(s);
  delete s;
  test::RunFor(100);  // a completion for the freed socket must not reach it (ASan)
  EXPECT_TRUE(log.Codes.empty());
  EXPECT_TRUE(test::RunUntil([] { return PendingAsyncLookups() == 0; }));
}

// A name server that never answers (a UDP socket of the test's own, named in a resolv.conf of
// the test's own): the lookups that wait for it hold up no other, names the hosts file or the
// resolver itself knows need neither the network nor a thread, and the waiting lookups leave
// nothing behind when they are cancelled or their sockets destroyed.
TEST_F(WSocketLookupTest, ANameServerThatNeverAnswersHoldsUpNoOtherLookup) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows's resolver asks the machine's own name servers, never a file's";
#endif
  test::TScratchDir dir;
  const test::TFd mute = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(mute, reinterpret_cast<sockaddr*>(&a), &len), 0);
  dir.Write("resolv.conf", "nameserver 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                               "\noptions timeout:30 attempts:1\n");
  dir.Write(
      "hosts",
      "127.0.0.1 localhost\n2001:db8::7 printer.test printer\n192.0.2.7 printer.test printer\n");
  SetResolverFiles(dir.File("resolv.conf"), dir.File("hosts"));

  std::vector<TWSocket*> hanging;
  int hangingDone = 0;
  for (int i = 0; i < 20; ++i) {
    auto* s = Make();
    s->OnDnsLookupDone = [&](TObject*, uint16_t) { ++hangingDone; };
    s->DnsLookup("hangs" + std::to_string(i) + ".example");
    hanging.push_back(s);
  }
  test::RunFor(20);  // the queries are out

  const size_t workers = AsyncLookupWorkers();
  auto* local = Make();
  auto* listed = Make();
  int answered = 0;
  for (auto* s : {local, listed})
    s->OnDnsLookupDone = [&](TObject*, uint16_t E) { answered += E == 0; };
  const auto start = std::chrono::steady_clock::now();
  local->DnsLookup("localhost");
  listed->DnsLookup("PRINTER");
  ASSERT_TRUE(test::RunUntil([&] { return answered == 2; }));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  std::printf("localhost and a hosts-file name behind 20 hanging lookups: %lld ms\n",
              static_cast<long long>(ms));
  EXPECT_LT(ms, 1000);  // not the name server's time-out
  EXPECT_EQ(local->DnsResult(), "127.0.0.1");
  EXPECT_EQ(listed->DnsResult(), "192.0.2.7");
  // Both families, the IPv4 address first as it always was.
  EXPECT_EQ(listed->DnsResultList(), (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));

  answered = 0;
  for (int i = 0; i < 1000; ++i) listed->DnsLookup(i % 2 ? "printer.test" : "localhost");
  ASSERT_TRUE(test::RunUntil([&] { return answered == 1; }));  // each lookup cancels the one before
  EXPECT_EQ(AsyncLookupWorkers(), workers);
  EXPECT_EQ(hangingDone, 0);

  for (size_t i = 0; i < hanging.size(); ++i) {
    if (i % 2) {
      hanging[i]->CancelLookup();
    } else {
      Forget(hanging[i]);
      delete hanging[i];
    }
  }
  EXPECT_EQ(hangingDone, 10);  // a cancel says so; a destroyed socket hears nothing
  EXPECT_TRUE(test::RunUntil([] { return PendingAsyncLookups() == 0; }));
  SetResolverFiles("", "");
  test::CloseSocket(mute);
}

TEST_F(WSocketLookupTest, ReverseLookupGivesTheHostName) {
  auto* s = Make();
  TLookupLog log;
  log.Attach(*s);
  s->ReverseDnsLookup("127.0.0.1");
  ASSERT_TRUE(test::RunUntil([&] { return !log.Codes.empty(); }));
  EXPECT_EQ(log.Codes, std::vector<int>{0});
  EXPECT_EQ(s->DnsResult().rfind("localhost", 0), 0u) << s->DnsResult();  // from /etc/hosts
  EXPECT_EQ(s->DnsResultList(), std::vector<std::string>{s->DnsResult()});
}

TEST_F(WSocketLookupTest, PeerAndLocalAddressesAndTheirErrorResults) {
  auto* s = Make();
  bool reported = false;
  s->OnError = [&](TObject*) { reported = true; };
  EXPECT_EQ(s->PeerAddr(), "error");
  EXPECT_EQ(s->PeerPort(), "error");
  EXPECT_EQ(s->GetSockAddr(), "error");
  EXPECT_EQ(s->GetSockPort(), "error");
  TSockAddrIn name{};
  EXPECT_EQ(s->GetPeerName(name, sizeof name), -1);
  EXPECT_FALSE(reported);

  auto peer = ConnectPeer(*s);
  EXPECT_EQ(s->PeerAddr(), "127.0.0.1");
  EXPECT_EQ(s->PeerPort(), FListener.PortText());
  EXPECT_EQ(s->GetSockAddr(), "127.0.0.1");
  EXPECT_NE(s->GetSockPort(), "error");
  int len = sizeof name;
  EXPECT_EQ(s->GetSockName(name, len), 0);
  EXPECT_EQ(std::to_string(ntohs(name.sin_port)), s->GetSockPort());
}

}  // namespace
}  // namespace qv
