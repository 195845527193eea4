// The gateway's TLS towards the mail server and what it answers itself before the login, with
// a small POP3 server of our own sockets that speaks plain, STLS or implicit TLS, certificates
// of the test's own authority, and a plain client.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gateway/MailGW.h"
#include "tests/support/LoopDriver.h"
#include "tests/support/RawPeer.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/TestPki.h"

namespace qv {
namespace {

using test::RunUntil;
using test::TRawConn;

// A POP3 server on the test's loop. It records every line it gets, marked with whether TLS
// was on, answers CAPA (with STLS when it offers it), STLS, USER and PASS.
class TTlsMailServer {
 public:
  enum TMode { Plain, Stls, Implicit };
  TTlsMailServer(TMode Mode, std::shared_ptr<TSslContext> Context, const std::string& Port = "0")
      : FMode(Mode), FContext(std::move(Context)), FListen(new TWSocket(nullptr)) {
    FListen->SetAddr("127.0.0.1");
    FListen->SetPort(Port);
    FListen->SetProto("tcp");
    FListen->OnSessionAvailable = [this](TObject*, uint16_t) { Accept(); };
    FListen->Listen();
  }
  ~TTlsMailServer() {
    delete FConn;
    delete FListen;
  }
  std::string Port() { return FListen->GetSockPort(); }
  std::vector<std::string> Lines;
  bool HandshakeFailed = false;

 private:
  void Accept() {
    if (FConn) FConn->Release();  // a connection the gateway gave up for another one
    FConn = new TWSocket(nullptr);
    FConn->Dup(FListen->Accept());
    FConn->SetLineMode(true);
    FConn->OnDataAvailable = [this](TObject*, uint16_t) { Line(); };
    FConn->OnSslHandshakeDone = [this](TObject*, uint16_t E) {
      if (E != 0)
        HandshakeFailed = true;
      else if (FMode == Implicit)
        FConn->SendText("+OK TLS mail server\r\n");
    };
    if (FMode == Implicit)
      FConn->StartTls(FContext);
    else
      FConn->SendText("+OK mail server\r\n");
  }
  void Line() {
    const std::string line = FConn->ReceiveText();
    if (line.empty()) return;
    Lines.push_back((FConn->SslState() == ssOn ? "tls " : "plain ") +
                    line.substr(0, line.size() - 2));
    const std::string word = line.substr(0, 4);
    if (word == "CAPA")
      FConn->SendText(std::string("+OK\r\n") + (FMode == Stls ? "STLS\r\n" : "") + "USER\r\n.\r\n");
    else if (word == "STLS" && FMode == Stls) {
      FConn->SendText("+OK Begin TLS\r\n");
      FConn->StartTls(FContext);
    } else if (word == "USER")
      FConn->SendText("+OK send PASS\r\n");
    else if (word == "PASS")
      FConn->SendText("+OK logged in\r\n");
    else
      FConn->SendText("-ERR what\r\n");
  }

  TMode FMode;
  std::shared_ptr<TSslContext> FContext;
  TWSocket* FListen;
  TWSocket* FConn = nullptr;
};

// A client of the gateway's TLS port on the test's loop: what it read, and whether it closed.
struct TTlsClient {
  TTlsClient(uint16_t Port, std::shared_ptr<TSslContext> Context) : Socket(new TWSocket(nullptr)) {
    Socket->SetAddr("127.0.0.1");
    Socket->SetPort(std::to_string(Port));
    Socket->SetProto("tcp");
    Socket->OnSessionConnected = [this, Context](TObject*, uint16_t) {
      Socket->StartTls(Context, "localhost");
    };
    Socket->OnDataAvailable = [this](TObject*, uint16_t) { Read += Socket->ReceiveText(); };
    Socket->OnSessionClosed = [this](TObject*, uint16_t) { Closed = true; };
    Socket->Connect();
  }
  ~TTlsClient() { delete Socket; }
  TWSocket* Socket;
  std::string Read;
  bool Closed = false;
};

class MailGWTlsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    delete FGateway;
    TMessageLoop::Current().ProcessMessages();
    EXPECT_EQ(WSocketCount(), 0) << "a socket object leaked";
  }
  TMailGateway& Started(TMailSrvTls Tls) {
    FGateway = new TMailGateway(nullptr);
    FGateway->Addr = "127.0.0.1";
    FGateway->Port = "0";
    FGateway->MailSrvTls = Tls;
    FGateway->MailSrvCaFile = FPki.CaFile();
    FGateway->KnownServersFile = FDir.File("known-servers");
    EXPECT_EQ(FGateway->Start(), "");
    FPort = static_cast<uint16_t>(std::stoi(FGateway->Server()->GetSockPort()));
    return *FGateway;
  }
  TRawConn Client() {
    TRawConn c = TRawConn::ConnectTo(FPort);
    EXPECT_EQ(Read(c, 24), "+OK POP3 Gateway ready\r\n");
    return c;
  }
  // Reads until Tail ends what came (or the bound passes) while the loop runs.
  std::string ReadUntil(TRawConn& C, const std::string& Tail, int BoundMs = 5000) {
    std::string got;
    RunUntil(
        [&] {
          got += C.ReadN(1 << 16, 1);
          return got.size() >= Tail.size() &&
                 got.compare(got.size() - Tail.size(), Tail.size(), Tail) == 0;
        },
        BoundMs);
    return got;
  }
  // The client leaves and the gateway goes, for the next case of a table.
  void EndCase(TRawConn& C) {
    C.Close();
    RunUntil([&] { return FGateway->Server()->ConnectedClients() == 0; });
    delete FGateway;
    FGateway = nullptr;
  }
  // A client turned down for its mail server is still served.
  void ExpectStillServed(TRawConn& C) {
    C.SendAll("CAPA\r\n");
    EXPECT_EQ(ReadUntil(C, ".\r\n"), "+OK Capability list follows\r\nUSER\r\n.\r\n");
  }
  std::string Read(TRawConn& C, size_t N) {
    std::string got;
    RunUntil([&] {
      got += C.ReadN(N - got.size(), 1);
      return got.size() >= N;
    });
    return got;
  }

  test::TTestPki FPki;
  test::TScratchDir FDir;
  TMailGateway* FGateway = nullptr;
  uint16_t FPort = 0;
};

TEST_F(MailGWTlsTest, TheLoginGoesOverTlsWhereTheServerHasItAndTheClientSeesThePlainDialogue) {
  const struct {
    const char* Name;
    TTlsMailServer::TMode Mode;
    TMailSrvTls Setting;
    std::vector<std::string> ServerLines;
  } cases[] = {
      {"STLS offered",
       TTlsMailServer::Stls,
       mtAuto,
       {"plain CAPA", "plain STLS", "tls USER alice", "tls PASS secret"}},
      {"STLS required",
       TTlsMailServer::Stls,
       mtRequire,
       {"plain CAPA", "plain STLS", "tls USER alice", "tls PASS secret"}},
      {"implicit TLS", TTlsMailServer::Implicit, mtAuto, {"tls USER alice", "tls PASS secret"}},
      {"no TLS to be had",
       TTlsMailServer::Plain,
       mtAuto,
       {"plain CAPA", "plain USER alice", "plain PASS secret"}},
      {"TLS off", TTlsMailServer::Stls, mtOff, {"plain USER alice", "plain PASS secret"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Started(c.Setting);
    TTlsMailServer server(c.Mode, FPki.Server("localhost"));
    if (c.Mode == TTlsMailServer::Implicit) FGateway->ImplicitTlsPorts = {server.Port()};
    TRawConn client = Client();
    // Pipelined: PASS comes before the mail server has even greeted.
    client.SendAll("USER alice#127.0.0.1:" + server.Port() + "\r\nPASS secret\r\n");
    EXPECT_EQ(ReadUntil(client, "+OK logged in\r\n"), "+OK send PASS\r\n+OK logged in\r\n");
    EXPECT_EQ(server.Lines, c.ServerLines);
    EndCase(client);
  }
}

TEST_F(MailGWTlsTest, NoLoginLeavesUnlessTheConnectionIsAsSafeAsTheSettingSays) {
  const struct {
    const char* Name;
    TTlsMailServer::TMode Mode;
    const char* ServerCert;
    TMailSrvTls Setting;
    bool Implicit;
    std::string Reply;
  } cases[] = {
      {"required but not offered", TTlsMailServer::Plain, "localhost", mtRequire, false,
       "-ERR Invalid Command (the mail server 127.0.0.1 offers no TLS)\r\n"},
      {"certificate for another name", TTlsMailServer::Stls, "other", mtAuto, false,
       "-ERR Invalid Command (TLS with 127.0.0.1: certificate check failed: IP address "
       "mismatch)\r\n"},
      {"expired certificate", TTlsMailServer::Implicit, "expired", mtAuto, true,
       "-ERR Invalid Command (TLS with 127.0.0.1: certificate check failed: certificate has "
       "expired)\r\n"},
      {"plain text on the TLS port", TTlsMailServer::Plain, "localhost", mtAuto, true,
       "-ERR Invalid Command (TLS with 127.0.0.1: wrong version number)\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Started(c.Setting);
    // Strict checks for every server, the local ones of this test included.
    FGateway->PinLocalServers = false;
    TTlsMailServer server(c.Mode, FPki.Server(c.ServerCert));
    if (c.Implicit) FGateway->ImplicitTlsPorts = {server.Port()};
    TRawConn client = Client();
    client.SendAll("USER alice#127.0.0.1:" + server.Port() + "\r\nPASS secret\r\n");
    // One answer for the command and one for the line that followed it.
    EXPECT_EQ(ReadUntil(client, "-ERR Invalid Command\r\n"), c.Reply + "-ERR Invalid Command\r\n");
    for (const std::string& line : server.Lines)
      EXPECT_EQ(line.find("USER"), std::string::npos) << line;
    for (const std::string& line : server.Lines)
      EXPECT_EQ(line.find("PASS"), std::string::npos) << line;
    // The client may try again, and the gateway serves others meanwhile.
    ExpectStillServed(client);
    EndCase(client);
  }
}

TEST_F(MailGWTlsTest, AMailServerThatNeverAnswersIsGivenUpAfterTheTimeout) {
  const struct {
    const char* Name;
    bool Implicit;
    const char* Why;
  } cases[] = {
      {"no greeting", false,
       "no greeting from 127.0.0.1:{port} within 1 s; a port that speaks TLS from the first byte "
       "must be among the implicit TLS ports"},
      {"a TLS handshake that never ends", true, "no answer from 127.0.0.1:{port} within 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TScriptedPeer server({test::PauseMs(2500), test::CloseConn()});
    Started(mtAuto);
    FGateway->MailSrvTimeout = 1;
    if (c.Implicit) FGateway->ImplicitTlsPorts = {server.PortText()};
    std::string why = c.Why;
    why.replace(why.find("{port}"), 6, server.PortText());
    TRawConn client = Client();
    client.SendAll("USER alice#127.0.0.1:" + server.PortText() + "\r\nPASS secret\r\n");
    EXPECT_EQ(ReadUntil(client, "-ERR Invalid Command\r\n"),
              "-ERR [SYS/TEMP] Invalid Command (" + why + ")\r\n-ERR Invalid Command\r\n");
    // The session goes on.
    ExpectStillServed(client);
    EndCase(client);
  }
}

TEST_F(MailGWTlsTest, CapaAndQuitBeforeTheLoginAreAnsweredByTheGateway) {
  Started(mtAuto);
  // A QUIT sent while the mail server was being tried is still a QUIT when that fails.
  TRawConn early = Client();
  const std::string refused = std::to_string(test::UnusedPort());
  early.SendAll("USER alice#127.0.0.1:" + refused + "\r\nQUIT\r\n");
  EXPECT_EQ(ReadUntil(early, "+OK Bye\r\n"),
            "-ERR [SYS/TEMP] Invalid Command (connection refused by 127.0.0.1:" + refused +
                ")\r\n+OK Bye\r\n");
  EXPECT_TRUE(RunUntil([&] { return early.WaitClosed(1); }));

  TRawConn client = Client();
  client.SendAll("CAPA\r\n");
  EXPECT_EQ(ReadUntil(client, ".\r\n"), "+OK Capability list follows\r\nUSER\r\n.\r\n");
  client.SendAll("NOOP\r\n");
  EXPECT_EQ(ReadUntil(client, "\r\n"), "-ERR Invalid Command\r\n");  // as before
  client.SendAll("QUIT\r\n");
  EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK Bye\r\n");
  EXPECT_TRUE(RunUntil([&] { return client.WaitClosed(1); }));
}

// A server on the local network whose certificate does not verify (here: of an authority the
// gateway does not know) is trusted on first use and pinned; another certificate later ends the
// session before the login, with both fingerprints and the line to remove.
TEST_F(MailGWTlsTest, ALocalServerIsTrustedOnFirstUseAndAChangedCertificateIsRefused) {
  std::vector<std::string> notices;
  const std::string port = std::to_string(test::UnusedPort());  // the same server each time
  auto session = [&](const char* Cert, const std::string& Tail) {
    Started(mtAuto);
    FGateway->MailSrvCaFile.clear();
    FGateway->OnNotice = [&](TObject*, TMailGWClient*, const TWords& Text) {
      notices.push_back(English(Text));
    };
    TTlsMailServer server(TTlsMailServer::Stls, FPki.Server(Cert), port);
    TRawConn client = Client();
    client.SendAll("USER alice#127.0.0.1:" + server.Port() + "\r\nPASS secret\r\n");
    const std::string got = ReadUntil(client, Tail);
    const auto lines = server.Lines;
    EndCase(client);
    return std::pair{got, lines};
  };
  auto [first, firstLines] = session("localhost", "+OK logged in\r\n");
  EXPECT_EQ(first.substr(0, 30), "+OK send PASS\r\n+OK logged in\r\n");
  EXPECT_EQ(firstLines.back(), "tls PASS secret");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("trusted on first use: 127.0.0.1:"), std::string::npos) << notices[0];
  const std::string pinned = notices[0].substr(notices[0].find("SHA256:"), 7 + 95);
  const std::string file = FDir.Read("known-servers");
  EXPECT_NE(file.find(" " + pinned + "\n"), std::string::npos) << file;

  auto [again, againLines] =
      session("localhost", "+OK logged in\r\n");  // the same certificate: no question
  EXPECT_EQ(again.substr(0, 30), "+OK send PASS\r\n+OK logged in\r\n");
  EXPECT_EQ(notices.size(), 1u);

  auto [changed, changedLines] = session("other", "-ERR Invalid Command\r\n");
  EXPECT_EQ(changed.rfind("-ERR Invalid Command (the certificate of 127.0.0.1:", 0), 0u) << changed;
  EXPECT_NE(changed.find("has changed: pinned " + pinned + ", now SHA256:"), std::string::npos)
      << changed;
  EXPECT_NE(changed.find("remove line 4 of " + FDir.File("known-servers") + ")"), std::string::npos)
      << changed;
  for (const std::string& line : changedLines)
    EXPECT_EQ(line.find("USER"), std::string::npos) << line;

  Started(mtAuto);
  FGateway->MailSrvCaFile.clear();
  FGateway->PinLocalServers = false;  // --no-pinning: the strict check, as anywhere else
  TTlsMailServer server(TTlsMailServer::Stls, FPki.Server("localhost"));
  TRawConn client = Client();
  client.SendAll("USER alice#127.0.0.1:" + server.Port() + "\r\n");
  EXPECT_EQ(
      ReadUntil(client, "\r\n"),
      "-ERR Invalid Command (TLS with 127.0.0.1: certificate check failed: unable to get local "
      "issuer certificate)\r\n");
  EndCase(client);
}

// A server that has spoken TLS never gets a login in clear again, under any spelling of it: a
// man in the middle who takes STLS out of its CAPA answer gets neither USER nor PASS. And a
// pinned server reached by another name is held to its pin rather than pinned anew.
TEST_F(MailGWTlsTest, TlsOnceSpokenIsNeverGivenUpAndEverySpellingIsHeldToThePin) {
  const std::string port = std::to_string(test::UnusedPort());
  bool tofu =
      false;  // the test's authority unknown to the gateway: certificates pinned on first use
  auto session = [&](TTlsMailServer::TMode Mode, const char* Cert, const std::string& Host,
                     const std::string& Tail) {
    Started(mtAuto);
    if (tofu) FGateway->MailSrvCaFile.clear();
    TTlsMailServer server(Mode, FPki.Server(Cert), port);
    TRawConn client = Client();
    client.SendAll("USER alice#" + Host + ":" + port + "\r\nPASS secret\r\n");
    const std::string got = ReadUntil(client, Tail);
    const auto lines = server.Lines;
    EndCase(client);
    return std::pair{got, lines};
  };
  // Before any TLS, a server on this machine has the plain relay.
  auto [plain, plainLines] =
      session(TTlsMailServer::Plain, "localhost", "127.0.0.1", "+OK logged in\r\n");
  EXPECT_EQ(plainLines.back(), "plain PASS secret");
  auto [secured, securedLines] =
      session(TTlsMailServer::Stls, "localhost", "127.0.0.1", "+OK logged in\r\n");
  EXPECT_EQ(securedLines.back(), "tls PASS secret");
  EXPECT_NE(FDir.Read("known-servers").find("127.0.0.1:" + port + " - tls\n"), std::string::npos);
  for (const char* host : {"127.0.0.1", "localhost", "LOCALHOST"}) {
    SCOPED_TRACE(host);
    auto [got, lines] =
        session(TTlsMailServer::Plain, "localhost", host, "\r\n-ERR Invalid Command\r\n");
    EXPECT_EQ(got.rfind("-ERR [SYS/TEMP] Invalid Command (the mail server " + std::string(host) +
                            ":" + port + " no longer offers TLS, which it did before",
                        0),
              0u)
        << got;
    EXPECT_NE(got.find("remove line 4 of " + FDir.File("known-servers")), std::string::npos) << got;
    EXPECT_EQ(lines, std::vector<std::string>{"plain CAPA"});
  }

  // Pinned by its address, a certificate of another authority under another name is refused.
  std::remove(FDir.File("known-servers").c_str());
  tofu = true;
  auto [first, firstLines] =
      session(TTlsMailServer::Stls, "localhost", "127.0.0.1", "+OK logged in\r\n");
  EXPECT_EQ(firstLines.back(), "tls PASS secret");
  for (const char* host : {"localhost", "LOCALHOST"}) {
    SCOPED_TRACE(host);
    auto [got, lines] =
        session(TTlsMailServer::Stls, "other", host, "\r\n-ERR Invalid Command\r\n");
    EXPECT_NE(got.find("(127.0.0.1:" + port + ") has changed: pinned SHA256:"), std::string::npos)
        << got;
    for (const std::string& line : lines) EXPECT_EQ(line.find("USER"), std::string::npos) << line;
  }
  // The pinned certificate under a new name is taken, and that name learns the pin too.
  auto [again, againLines] =
      session(TTlsMailServer::Stls, "localhost", "localhost", "+OK logged in\r\n");
  EXPECT_EQ(againLines.back(), "tls PASS secret");
  EXPECT_NE(FDir.Read("known-servers").find("localhost:" + port + " SHA256:"), std::string::npos);
}

// A server that speaks TLS from its first byte on a port outside the list says nothing to a
// plain connection: after SilentServerMs the gateway tries TLS, and remembers the port.
TEST_F(MailGWTlsTest, ASilentServerIsTriedWithTlsAndItsPortRemembered) {
  Started(mtAuto);
  FGateway->SilentServerMs = 300;
  std::vector<std::string> notices;
  FGateway->OnNotice = [&](TObject*, TMailGWClient*, const TWords& Text) {
    notices.push_back(English(Text));
  };
  TTlsMailServer server(TTlsMailServer::Implicit, FPki.Server("localhost"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TRawConn client = Client();
    const auto started = std::chrono::steady_clock::now();
    client.SendAll("USER alice#127.0.0.1:" + server.Port() + "\r\nPASS secret\r\n");
    EXPECT_EQ(ReadUntil(client, "+OK logged in\r\n"), "+OK send PASS\r\n+OK logged in\r\n");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // The first time after the silence; the second time TLS comes first.
    if (round == 0) {
      EXPECT_GE(ms.count(), 300);
    } else {
      EXPECT_LT(ms.count(), 300);
    }
    client.Close();
    RunUntil([&] { return FGateway->Server()->ConnectedClients() == 0; });
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "127.0.0.1:" + server.Port() +
                            " speaks TLS from its first byte: noted in " +
                            FDir.File("known-servers"));
  EXPECT_NE(FDir.Read("known-servers").find("127.0.0.1:" + server.Port() + " - implicit-tls\n"),
            std::string::npos);
}

TEST_F(MailGWTlsTest, TheClientLimitCountsBothPortsAndTlsClientsReadTheirBusyLine) {
  FGateway = new TMailGateway(nullptr);
  FGateway->Addr = "127.0.0.1";
  FGateway->Port = "0";
  FGateway->TlsPort = "0";
  FGateway->CertFile = FPki.CertFile("localhost");
  FGateway->KeyFile = FPki.KeyFile("localhost");
  FGateway->MaxClients = 1;
  ASSERT_EQ(FGateway->Start(), "");
  FPort = static_cast<uint16_t>(std::stoi(FGateway->Server()->GetSockPort()));
  const auto tlsPort = static_cast<uint16_t>(std::stoi(FGateway->TlsServer()->GetSockPort()));
  const std::string busy = "Sorry, too many clients connected\r\n";
  auto allGone = [&] {
    return FGateway->Server()->ConnectedClients() + FGateway->TlsServer()->ConnectedClients() == 0;
  };
  {
    TRawConn plain = Client();
    // The busy line comes over TLS, after the handshake, and then the connection ends.
    TTlsClient turnedAway(tlsPort, FPki.Client());
    EXPECT_TRUE(RunUntil([&] { return turnedAway.Closed; }));
    EXPECT_EQ(turnedAway.Read, busy);
    plain.Close();
    EXPECT_TRUE(RunUntil(allGone));
  }
  {
    TTlsClient first(tlsPort, FPki.Client());
    EXPECT_TRUE(RunUntil([&] { return first.Read == "+OK POP3 Gateway ready\r\n"; }));
    TRawConn plain = TRawConn::ConnectTo(FPort);
    EXPECT_EQ(Read(plain, busy.size()), busy);
    EXPECT_TRUE(RunUntil([&] { return plain.WaitClosed(1); }));
    EXPECT_FALSE(first.Closed);
    first.Socket->Close();
    EXPECT_TRUE(RunUntil(allGone));
  }
}

}  // namespace
}  // namespace qv
