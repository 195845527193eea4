// TLS in the socket: two sockets of ours over loopback, one as client and one as server, with
// certificates made by the test's own authority. Bytes both ways (plain first, then upgraded in
// place), line mode over TLS, close_notify, and the failures: another name, an expired
// certificate, an unknown authority, garbage or a close instead of a hello.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "platform/WsaErrors.h"
#include "tests/support/SocketFixture.h"
#include "tests/support/TestPki.h"

namespace qv {
namespace {

using test::RunUntil;
using test::TRawConn;
using test::TTestPki;

class SslTest : public test::SocketFixture {
 protected:
  // A connected pair of our sockets: FClient dialled FServer's listener (the one still
  // listening, if there is one).
  void Pair() {
    if (!FListenSock || FListenSock->State() != wsListening) {
      FListenSock = Make();
      FListenSock->SetAddr("127.0.0.1");
      FListenSock->SetPort("0");
      FListenSock->SetProto("tcp");
      FListenSock->OnSessionAvailable = [this](TObject*, uint16_t) {
        FServer->Dup(FListenSock->Accept());
      };
      FListenSock->Listen();
    }
    FServer = Make();
    FClient = Make();
    FClient->SetAddr("127.0.0.1");
    FClient->SetPort(FListenSock->GetSockPort());
    FClient->Connect();
    ASSERT_TRUE(RunUntil(
        [&] { return FClient->State() == wsConnected && FServer->State() == wsConnected; }));
    for (auto [s, log] : {std::pair{FClient, &FClientLog}, std::pair{FServer, &FServerLog}}) {
      s->OnSslHandshakeDone = [log, s](TObject*, uint16_t E) {
        *log += "handshake " + std::to_string(E) + (E ? " " + s->SslErrorText() : "") + "\n";
      };
      s->OnDataAvailable = [log, s](TObject*, uint16_t) {
        char buf[8192];
        const int n = s->Receive(buf, sizeof buf);
        if (n > 0) log->append("data ").append(buf, static_cast<size_t>(n)).append("\n");
      };
      s->OnSessionClosed = [log](TObject*, uint16_t) { *log += "closed\n"; };
    }
  }
  bool HandshakesDone() {
    return RunUntil([&] {
      return FClientLog.find("handshake") != std::string::npos &&
             FServerLog.find("handshake") != std::string::npos;
    });
  }

  TTestPki FPki;
  TWSocket* FListenSock = nullptr;
  TWSocket* FServer = nullptr;
  TWSocket* FClient = nullptr;
  std::string FClientLog, FServerLog;
};

TEST_F(SslTest, PlainThenUpgradedInPlaceBothWaysWithLinesAndACleanClose) {
  Pair();
  FClient->SendText("STARTTLS\r\n");
  ASSERT_TRUE(RunUntil([&] { return FServerLog == "data STARTTLS\r\n\n"; }));
  FServerLog.clear();
  FServer->StartTls(FPki.Server("localhost"));
  FClient->StartTls(FPki.Client(), "localhost");
  ASSERT_TRUE(HandshakesDone());
  EXPECT_EQ(FClientLog, "handshake 0\n");
  EXPECT_EQ(FServerLog, "handshake 0\n");
  EXPECT_EQ(FClient->SslState(), ssOn);
  EXPECT_NE(FClient->SslDescription().find("TLSv1."), std::string::npos);

  // 3 MiB each way in varied pieces, so that records and refused sends cross every boundary.
  std::string up, down, gotUp, gotDown;
  for (int i = 0; up.size() < (3u << 20); ++i)
    up += std::string(static_cast<size_t>(1 + (i * 7919) % 20000), static_cast<char>('a' + i % 26));
  down = std::string(up.rbegin(), up.rend());
  for (auto [s, got] : {std::pair{FServer, &gotUp}, std::pair{FClient, &gotDown}})
    s->OnDataAvailable = [s, got](TObject*, uint16_t) {
      char buf[5000];
      const int n = s->Receive(buf, sizeof buf);
      if (n > 0) got->append(buf, static_cast<size_t>(n));
    };
  // The server reads nothing until the other way is through: its backlog is then many times what
  // its engine takes in at a time.
  FServer->Pause();
  for (size_t at = 0; at < up.size(); at += 65536) {
    FClient->Send(up.data() + at, static_cast<int>(std::min<size_t>(65536, up.size() - at)));
    FServer->Send(down.data() + at, static_cast<int>(std::min<size_t>(65536, down.size() - at)));
  }
  ASSERT_TRUE(RunUntil([&] { return gotDown.size() >= down.size(); }, 20000));
  EXPECT_TRUE(gotUp.empty());
  FServer->Resume();
  ASSERT_TRUE(RunUntil([&] { return gotUp.size() >= up.size(); }, 20000));
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);

  // Line mode over TLS: lines arrive whole, however the records cut them.
  std::vector<std::string> lines;
  FClient->SetLineMode(true);
  FClient->OnDataAvailable = [&](TObject*, uint16_t) {
    char buf[256];
    const int n = FClient->Receive(buf, sizeof buf);
    if (n > 0) lines.emplace_back(buf, static_cast<size_t>(n));
  };
  FServer->SendText("+OK one\r\n+OK tw");
  FServer->SendText("o\r\n+OK three\r\n");
  ASSERT_TRUE(RunUntil([&] { return lines.size() == 3; }));
  EXPECT_EQ(lines, (std::vector<std::string>{"+OK one\r\n", "+OK two\r\n", "+OK three\r\n"}));

  FServerLog.clear();
  FServer->OnDataAvailable = [this](TObject*, uint16_t) {
    char buf[64];
    if (FServer->Receive(buf, sizeof buf) == 0) FServerLog += "end of stream\n";
  };
  FClient->Close();
  ASSERT_TRUE(RunUntil([&] { return FServerLog.find("closed") != std::string::npos; }));
  // The peer's close_notify reads as the end of the stream, before the close is announced.
  EXPECT_EQ(FServerLog.rfind("end of stream\n", 0), 0u) << FServerLog;
  EXPECT_TRUE(FServerLog.ends_with("closed\n")) << FServerLog;
}

// A client context resumes the last session each server gave it (TLS 1.3 tickets, TLS 1.2
// session IDs or tickets); another server, or another context, gets a full handshake.
TEST_F(SslTest, AClientResumesItsLastSessionWithTheSameServer) {
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    const auto server = FPki.Server("localhost");
    SSL_CTX_set_max_proto_version(server->Handle(), version);
    const auto client = FPki.Client();
    std::vector<bool> resumed;
    for (const auto& context : {client, client, FPki.Client(), client}) {
      Pair();
      FServer->StartTls(server);
      FClient->StartTls(context, "localhost");
      ASSERT_TRUE(HandshakesDone());
      ASSERT_EQ(FClient->SslState(), ssOn) << FClientLog;
      // The server's ticket comes after the handshake, with its first bytes.
      FServer->SendText("+OK\r\n");
      ASSERT_TRUE(RunUntil([&] { return FClientLog.find("data +OK") != std::string::npos; }));
      resumed.push_back(FClient->SslResumed());
      EXPECT_EQ(FServer->SslResumed(), resumed.back());
      // The server ends the connection, as a POP3 server does after QUIT; the session stays good.
      FServer->Close();
      ASSERT_TRUE(RunUntil([&] { return FClientLog.find("closed") != std::string::npos; }));
      FClientLog.clear();
      FServerLog.clear();
    }
    EXPECT_EQ(resumed, (std::vector<bool>{false, true, false, true}));
    FListenSock->Close();  // the next version's server listens anew
  }
}

TEST_F(SslTest, CertificateChecksFailTheHandshakeWithTheReason) {
  const struct {
    const char* Name;
    const char* ServerCert;
    bool TrustAuthority;
    const char* Host;
    const char* Reason;
  } cases[] = {
      {"another name", "other", true, "localhost", "hostname mismatch"},
      {"another address", "other", true, "127.0.0.1", "IP address mismatch"},
      {"expired", "expired", true, "localhost", "certificate has expired"},
      {"unknown authority", "localhost", false, "localhost",
       "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FClientLog.clear();
    FServerLog.clear();
    Pair();
    FServer->StartTls(FPki.Server(c.ServerCert));
    FClient->StartTls(c.TrustAuthority ? FPki.Client() : TSslContext::Client(), c.Host);
    ASSERT_TRUE(HandshakesDone());
    EXPECT_NE(FClientLog.find(std::string("handshake 10053 certificate check failed: ") + c.Reason),
              std::string::npos)
        << FClientLog;
    EXPECT_EQ(FClientLog.find("handshake 0"), std::string::npos);
    EXPECT_EQ(FServerLog.find("handshake 0"), std::string::npos) << FServerLog;
    EXPECT_TRUE(RunUntil([&] { return FClient->State() == wsClosed; }));
    delete FClient;
    delete FServer;
    delete FListenSock;
    Forget(FClient);
    Forget(FServer);
    Forget(FListenSock);
    FListenSock = nullptr;  // the next case's Pair listens anew
  }
}

// The peer resets while a TLS socket still has records to send: whichever tells it first, the
// failed send or the close report, the close is told once and the engine goes with it.
TEST_F(SslTest, AResetWhileSendingClosesOnceAndDropsTheEngine) {
  Pair();
  FServer->StartTls(FPki.Server("localhost"));
  FClient->StartTls(FPki.Client(), "localhost");
  ASSERT_TRUE(HandshakesDone());
  FServer->Pause();  // reads nothing: the client's records pile up
  const std::string lots(8 << 20, 'r');
  FClient->Send(lots.data(), static_cast<int>(lots.size()));
  FServer->LingerOnOff = wsLingerOff;
  FServer->Abort();  // a reset on the wire
  ASSERT_TRUE(RunUntil([&] { return FClient->State() == wsClosed; }));
  test::RunFor(50);
  size_t closes = 0;
  for (size_t at = FClientLog.find("closed"); at != std::string::npos;
       at = FClientLog.find("closed", at + 1))
    ++closes;
  EXPECT_EQ(closes, 1u) << FClientLog;
  EXPECT_EQ(FClient->SslState(), ssOff);
  EXPECT_EQ(FClient->SendQueueSize(), 0);
}

TEST_F(SslTest, AServerMeetsGarbageOrACloseInsteadOfAHello) {
  const struct {
    const char* Name;
    std::string Bytes;
    const char* Reason;
  } cases[] = {
      {"garbage", "USER alice\r\n\r\n\r\n\r\n", "wrong version number"},
      {"close", "", "the peer closed the connection during the TLS handshake"},
      {"half a hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
       "the peer closed the connection during the TLS handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto* server = Make();
    std::string log;
    TRawConn peer = ConnectPeer(*server);  // our socket dials, then serves TLS to the raw peer
    server->OnSslHandshakeDone = [&](TObject*, uint16_t E) {
      log += std::to_string(E) + " " + server->SslErrorText();
    };
    int errors = 0;
    server->OnError = [&](TObject*) { ++errors; };  // the usual report comes too
    server->StartTls(FPki.Server("localhost"));
    if (!c.Bytes.empty()) peer.SendAll(c.Bytes);
    peer.Close();
    ASSERT_TRUE(RunUntil([&] { return !log.empty(); }));
    EXPECT_NE(log.find(std::string("10053 ") + c.Reason), std::string::npos) << "[" << log << "]";
    EXPECT_TRUE(RunUntil([&] { return server->State() == wsClosed; }));
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(server->LastError(), WSAECONNABORTED);
  }
}

TEST_F(SslTest, PlainBytesStillQueuedAtStartTlsLeaveInPlainTextBeforeTheHandshake) {
  Pair();
  // More than the network takes at once, so that most of it is still queued at StartTls.
  const std::string plain(16 << 20, 'p');  // (loopback buffers grow to several MiB)
  std::string got;
  FClient->OnDataAvailable = [&](TObject*, uint16_t) {
    char buf[65536];
    const int want = static_cast<int>(std::min<size_t>(sizeof buf, plain.size() - got.size()));
    const int n = FClient->Receive(buf, want);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (got.size() == plain.size()) FClient->StartTls(FPki.Client(), "localhost");
  };
  FServer->Send(plain.data(), static_cast<int>(plain.size()));
  ASSERT_GT(FServer->SendQueueSize(), 0);
  FServer->StartTls(FPki.Server("localhost"));
  ASSERT_TRUE(HandshakesDone());
  EXPECT_EQ(FClientLog, "handshake 0\n");
  EXPECT_EQ(FServerLog, "handshake 0\n");
  EXPECT_TRUE(got == plain);
}

TEST_F(SslTest, StartTlsTwiceOrOnAClosedSocketIsRefused) {
  Pair();
  FClient->StartTls(FPki.Client(), "localhost");
  EXPECT_THROW(FClient->StartTls(FPki.Client(), "localhost"), ESocketException);
  auto* closed = Make();
  EXPECT_THROW(closed->StartTls(FPki.Client(), "localhost"), ESocketException);
}

}  // namespace
}  // namespace qv
