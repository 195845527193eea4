// The listening server: accepting, greeting, the client limit, release and destruction.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "net/WSocketS.h"
#include "tests/support/SocketFixture.h"

namespace qv {
namespace {

class ServerTest : public test::SocketFixture {
 protected:
  TWSocketServer* StartServer() {
    auto* server = Make<TWSocketServer>();
    server->SetAddr("127.0.0.1");
    server->SetPort("0");
    server->OnClientCreate = [this](TObject*, TWSocketClient* C) {
      FLog.push_back("create");
      EXPECT_EQ(C->Name(), "");  // named after this event
    };
    server->OnClientConnect = [this](TObject*, TWSocketClient* C, uint16_t E) {
      FLog.push_back("connect " + C->Name() + " " + std::to_string(E));
    };
    server->OnClientDisconnect = [this](TObject*, TWSocketClient* C, uint16_t E) {
      FLog.push_back("disconnect " + C->Name() + " " + std::to_string(E));
    };
    server->Listen();
    FPort = static_cast<uint16_t>(std::stoi(server->GetSockPort()));
    return server;
  }
  test::TRawConn Dial() { return test::TRawConn::ConnectTo(FPort); }
  uint16_t FPort = 0;
  std::vector<std::string> FLog;
};

TEST_F(ServerTest, ClientsAreCreatedNamedGreetedAndReleased) {
  auto* server = StartServer();
  server->Banner = "+OK hello";
  auto a = Dial();
  EXPECT_EQ(a.ReadN(11, 50).size(), 0u);  // nothing until the loop runs
  ASSERT_TRUE(test::RunUntil([&] { return server->ConnectedClients() == 1; }));
  EXPECT_EQ(a.ReadN(11), "+OK hello\r\n");
  auto b = Dial();
  ASSERT_TRUE(test::RunUntil([&] { return server->ConnectedClients() == 2; }));
  EXPECT_EQ(b.ReadN(11), "+OK hello\r\n");
  TWSocketClient* first = server->ClientAt(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Name(), "Client1");
  EXPECT_EQ(first->OwningServer, server);
  EXPECT_EQ(first->PeerAddr(), "127.0.0.1");
  const std::string port = first->PeerPort();
  EXPECT_EQ(server->ClientAt(-1), nullptr);
  EXPECT_EQ(server->ClientAt(2), nullptr);

  a.Close();
  ASSERT_TRUE(test::RunUntil([&] { return server->ConnectedClients() == 1; }));
  EXPECT_EQ(FLog, (std::vector<std::string>{"create", "connect Client1 0", "create",
                                            "connect Client2 0", "disconnect Client1 0"}));
  EXPECT_EQ(server->ClientAt(0)->Name(), "Client2");
  EXPECT_EQ(server->AcceptCount(), 2);
}

TEST_F(ServerTest, TheClientBeyondTheLimitGetsTheBusyBannerAndANewOneFitsAfterARelease) {
  auto* server = StartServer();
  server->MaxClients = 2;
  server->Banner = "+OK";
  auto a = Dial();
  auto b = Dial();
  ASSERT_TRUE(test::RunUntil([&] { return server->AcceptCount() == 2; }));
  auto c = Dial();
  EXPECT_EQ(ReadRunning(c, 25), "Sorry, too many clients\r\n");
  EXPECT_TRUE(ClosedRunning(c));
  ASSERT_TRUE(test::RunUntil([&] { return server->ConnectedClients() == 2; }));  // released
  EXPECT_EQ(a.ReadN(5), "+OK\r\n");
  a.Close();
  ASSERT_TRUE(test::RunUntil([&] { return server->ConnectedClients() == 1; }));
  auto d = Dial();
  EXPECT_EQ(ReadRunning(d, 5), "+OK\r\n");
  ASSERT_TRUE(test::RunUntil([&] { return server->ConnectedClients() == 2; }));
}

TEST_F(ServerTest, EmptyBannerSendsNothingAndAClientClosedOnConnectGetsNoBanner) {
  auto* server = StartServer();
  server->Banner = "";
  auto a = Dial();
  ASSERT_TRUE(test::RunUntil([&] { return server->ConnectedClients() == 1; }));
  EXPECT_EQ(a.ReadN(1, 100), "");

  server->Banner = "+OK";
  server->OnClientConnect = [&](TObject*, TWSocketClient* C, uint16_t) {
    FLog.push_back("connect " + C->Name());
    C->Close();
  };
  auto b = Dial();
  std::string greeting;
  EXPECT_TRUE(test::RunUntil([&] {
    greeting += b.ReadN(1, 1);
    return b.WaitClosed(1);
  }));
  EXPECT_EQ(greeting, "");
  ASSERT_TRUE(test::RunUntil([&] { return FLog.back() == "disconnect Client2 0"; }));
  test::RunFor(30);
  EXPECT_EQ(server->ConnectedClients(), 1);
  EXPECT_EQ(std::count(FLog.begin(), FLog.end(), "disconnect Client2 0"), 1);
}

TEST_F(ServerTest, AClientIsReleasedOnceWhateverClosesIt) {
  auto* server = StartServer();
  auto a = Dial();
  ASSERT_TRUE(test::RunUntil([&] { return server->ConnectedClients() == 1; }));
  TWSocketClient* client = server->ClientAt(0);
  int closed = 0;
  client->OnSessionClosed = [&](TObject*, uint16_t) { ++closed; };
  client->Close();
  a.Close();  // the peer's close report comes too
  client->Close();
  ASSERT_TRUE(test::RunUntil([&] { return server->ConnectedClients() == 0; }));
  test::RunFor(30);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(std::count(FLog.begin(), FLog.end(), "disconnect Client1 0"), 1);
}

TEST_F(ServerTest, ADisconnectHandlerThatFreesOrThrowsStillEndsWithTheClientFreedOnce) {
  auto* server = StartServer();
  server->OnClientDisconnect = [](TObject*, TWSocketClient* C, uint16_t) { delete C; };
  auto a = Dial();
  ASSERT_TRUE(test::RunUntil([&] { return server->ConnectedClients() == 1; }));
  a.Close();
  ASSERT_TRUE(test::RunUntil([&] { return server->ConnectedClients() == 0; }));

  bool bg = false;
  server->OnBgException = [&](TObject*, Exception&, bool& CanClose) {
    bg = true;
    CanClose = false;  // keep listening
  };
  server->OnClientDisconnect = [](TObject*, TWSocketClient*, uint16_t) {
    throw Exception("disconnect handler failed");
  };
  auto b = Dial();
  ASSERT_TRUE(test::RunUntil([&] { return server->ConnectedClients() == 1; }));
  b.Close();
  ASSERT_TRUE(test::RunUntil([&] { return server->ConnectedClients() == 0; }));
  EXPECT_TRUE(bg);
  EXPECT_EQ(WSocketCount(), 1);
}

TEST_F(ServerTest, DestroyingTheServerFreesConnectedClientsWithoutDisconnectEvents) {
  auto* server = StartServer();
  auto a = Dial();
  auto b = Dial();
  ASSERT_TRUE(test::RunUntil([&] { return server->ConnectedClients() == 2; }));
  EXPECT_EQ(WSocketCount(), 3);
  server->ClientAt(0)->Close();  // a release is now queued for the server
  Forget(server);
  delete server;
  test::RunFor(30);  // the queued release must not reach the freed server (ASan)
  EXPECT_EQ(WSocketCount(), 0);
  EXPECT_EQ(std::count(FLog.begin(), FLog.end(), "disconnect Client1 0"), 0);
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
}

// Strangers who connect and reset before the server gets to accept them must not stop it.
TEST_F(ServerTest, ClientsThatResetBeforeTheAcceptLeaveTheServerListening) {
  for (const char* banner : {"+OK", ""}) {
    SCOPED_TRACE(std::string("banner '") + banner + "'");
    FLog.clear();
    auto* server = StartServer();
    server->Banner = banner;
    for (int i = 0; i < 5; ++i) Dial().Reset();  // queued by the kernel, reset before the accept
#ifdef _WIN32
    // Windows takes a connection reset in the queue out of it, so that an accept may find fewer.
    test::RunFor(300);
    const int expected = static_cast<int>(std::count(FLog.begin(), FLog.end(), "create"));
    EXPECT_LE(expected, 5);
    EXPECT_EQ(server->ConnectedClients(), 0);
#else
    const int expected = 5;  // Linux hands each one to an accept
    ASSERT_TRUE(test::RunUntil([&] {
      return std::count(FLog.begin(), FLog.end(), "create") == 5 && server->ConnectedClients() == 0;
    }));
#endif
    test::RunFor(30);
    EXPECT_EQ(server->State(), wsListening);
    int connects = 0, disconnects = 0;
    for (auto& e : FLog) {
      connects += e.rfind("connect ", 0) == 0;
      disconnects += e.rfind("disconnect ", 0) == 0;
    }
    EXPECT_EQ(connects, expected);
    EXPECT_EQ(disconnects, expected);  // every disconnect has its connect
    server->Banner = "+OK";
    auto good = Dial();
    EXPECT_EQ(ReadRunning(good, 5), "+OK\r\n");
    Forget(server);
    delete server;
  }
}

#ifndef _WIN32
// Open descriptors until the process has none left; closes them again on destruction. (Windows
// has no such limit of a process to run out of.)
struct TDescriptorFamine {
  TDescriptorFamine() {
    getrlimit(RLIMIT_NOFILE, &Saved);
    rlimit low = Saved;
    low.rlim_cur = std::min<rlim_t>(Saved.rlim_cur, 4096);  // keeps the filling quick
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) Fds.push_back(fd);
  }
  ~TDescriptorFamine() { End(); }
  void End() {
    for (int fd : Fds) close(fd);
    Fds.clear();
    setrlimit(RLIMIT_NOFILE, &Saved);
  }
  rlimit Saved{};
  std::vector<int> Fds;
};

TEST_F(ServerTest, AServerOutOfDescriptorsAcceptsAgainOnceTheyAreFree) {
  auto* server = StartServer();
  server->Banner = "+OK";
  int reports = 0;
  server->OnSessionAvailable = [&](TObject*, uint16_t) { ++reports; };
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime opens a pipe to check a type it has not met before, and reports a
  // false error when there is no descriptor left for it.
  GTEST_SKIP() << "needs a process whose runtime can live without descriptors";
#endif
  auto first = Dial();
  ASSERT_EQ(ReadRunning(first, 5), "+OK\r\n");
  reports = 0;
  auto peer = Dial();
  TDescriptorFamine famine;
  ASSERT_FALSE(famine.Fds.empty());
  test::RunFor(300);  // the accept fails for want of a descriptor
  EXPECT_GE(reports, 1);
  EXPECT_LE(reports, 30);  // retried now and then, not in a busy loop
  EXPECT_EQ(server->State(), wsListening);
  EXPECT_EQ(server->ConnectedClients(), 1);  // nothing left behind by the failed accepts
  famine.End();
  EXPECT_EQ(ReadRunning(peer, 5), "+OK\r\n");  // the queued connection, without new traffic
  EXPECT_EQ(server->ConnectedClients(), 2);
}
#endif

TEST_F(ServerTest, AThousandClientsAtOnceAreAllGreetedAndAllReleased) {
#ifndef _WIN32
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
#endif
  auto* server = StartServer();
  server->OnClientConnect = nullptr;
  server->OnClientCreate = nullptr;
  server->Banner = "+OK";
  int released = 0;
  server->OnClientDisconnect = [&](TObject*, TWSocketClient*, uint16_t) { ++released; };
  constexpr int kClients = 1000;
  std::vector<test::TRawConn> peers;
  // Dial in small groups: the listen backlog is 5 and this thread also runs the server.
  while (static_cast<int>(peers.size()) < kClients) {
    for (int i = 0; i < 4 && static_cast<int>(peers.size()) < kClients; ++i)
      peers.push_back(Dial());
    ASSERT_TRUE(test::RunUntil([&] {
      return server->ConnectedClients() == static_cast<int>(peers.size());
    })) << peers.size();
  }
  EXPECT_EQ(server->ConnectedClients(), kClients);
  EXPECT_EQ(WSocketCount(), kClients + 1);
  for (auto& p : peers) ASSERT_EQ(p.ReadN(5), "+OK\r\n");
  for (auto& p : peers) p.Close();
  ASSERT_TRUE(test::RunUntil([&] { return released == kClients; }, 20000)) << released;
  EXPECT_EQ(server->ConnectedClients(), 0);
  EXPECT_EQ(WSocketCount(), 1);
}

}  // namespace
}  // namespace qv
