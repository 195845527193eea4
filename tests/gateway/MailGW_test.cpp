// The gateway and its relay sessions on loopback, against scripted mail servers (for what a real
// server will not do on demand) and a raw client.
#include "gateway/MailGW.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/AsyncLookup.h"
#include "platform/MessageBox.h"
#include "tests/support/LoopDriver.h"
#include "tests/support/RawPeer.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/UnderWine.h"

namespace qv {
namespace {

using test::CloseConn;
using test::PauseMs;
using test::ReadBytes;
using test::WriteBytes;

class MailGWTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSavedBoxes = SetMessageBoxService([this](TMessageBoxKind, const std::string& Text) {
      FBoxes.push_back(Text);
      return true;
    });
  }
  void TearDown() override {
    delete FGateway;
    TMessageLoop::Current().ProcessMessages();
    SetMessageBoxService(FSavedBoxes);
    EXPECT_EQ(WSocketCount(), 0) << "a socket object leaked";
    EXPECT_EQ(TMessageLoop::Current().WindowCount(), 0u) << "a hidden window leaked";
  }
  // A started gateway on a port of the system's choice.
  TMailGateway& Started(TGatewayType Type = gtPop3) {
    FGateway = new TMailGateway(nullptr);
    FGateway->SetGatewayType(Type);
    FGateway->Addr = "127.0.0.1";
    FGateway->Port = "0";
    // The scripted servers here speak the plain relay rules: no TLS negotiation with them.
    FGateway->MailSrvTls = mtOff;
    EXPECT_EQ(FGateway->Start(), "");
    FPort = static_cast<uint16_t>(std::stoi(FGateway->Server()->GetSockPort()));
    return *FGateway;
  }
  // A client connected to the gateway, its greeting read.
  test::TRawConn Client(const std::string& Greeting = "+OK POP3 Gateway ready\r\n") {
    auto c = test::TRawConn::ConnectTo(FPort);
    EXPECT_EQ(Read(c, Greeting.size()), Greeting);
    return c;
  }
  // Reads N bytes while the loop runs.
  std::string Read(test::TRawConn& C, size_t N, int BoundMs = 3000) {
    std::string got;
    test::RunUntil(
        [&] {
          got += C.ReadN(N - got.size(), 1);
          return got.size() >= N;
        },
        BoundMs);
    return got;
  }
  bool ClosedRunning(test::TRawConn& C) {
    return test::RunUntil([&] { return C.WaitClosed(1); });
  }
  std::string Target(const test::TScriptedPeer& Server) { return "127.0.0.1:" + Server.PortText(); }

  TMailGateway* FGateway = nullptr;
  uint16_t FPort = 0;
  std::vector<std::string> FBoxes;
  TMessageBoxService FSavedBoxes;
};

TEST_F(MailGWTest, DefaultsAndTheTablePerFlavour) {
  TMailGateway g(nullptr);
  EXPECT_EQ(g.MaxClients, 50);
  EXPECT_EQ(g.Port, "pop3");
  EXPECT_EQ(g.DefMailSrvPort, "pop3");
  EXPECT_EQ(g.Addr, "0.0.0.0");
  EXPECT_EQ(g.DelimChar, '#');
  EXPECT_EQ(g.SrvHelloCommand, "+OK POP3 Gateway ready");
  EXPECT_EQ(g.SrvUserIdent, "user");
  EXPECT_EQ(g.SrvErrorString, "-ERR Invalid Command");
  EXPECT_FALSE(g.Active());
  EXPECT_EQ(g.Server()->BannerToBusy, "Sorry, too many clients connected");

  g.SetGatewayType(gtSmtp);
  EXPECT_EQ(g.SrvHelloCommand, "220 SMTP Gateway ready");
  EXPECT_EQ(g.SrvUserIdent, "helo");
  EXPECT_EQ(g.SrvErrorString, "500 command not recognized");
  EXPECT_EQ(g.Port, "smtp");
  EXPECT_EQ(g.DefMailSrvPort, "smtp");
  EXPECT_EQ(g.Server()->Banner, "220 SMTP Gateway ready");
  g.SrvErrorString = "500 custom";
  g.SetGatewayType(gtSmtp);  // the same type again keeps what was changed since
  EXPECT_EQ(g.SrvErrorString, "500 custom");

  // IMAP: its own texts, port and busy line, and an idle limit beyond IDLE's 29 minutes where
  // the limit was the default; one set by hand stays.
  EXPECT_EQ(g.IdleTimeout, 600u);
  g.SetGatewayType(gtImap);
  EXPECT_EQ(g.SrvHelloCommand, "* OK IMAP Gateway ready");
  EXPECT_EQ(g.Port, "imap");
  EXPECT_EQ(g.DefMailSrvPort, "imap");
  EXPECT_EQ(g.Server()->BannerToBusy, "* BYE too many clients connected");
  EXPECT_EQ(g.IdleTimeout, 1860u);
  g.SetGatewayType(gtPop3);
  EXPECT_EQ(g.IdleTimeout, 600u);
  EXPECT_EQ(g.Server()->BannerToBusy, "Sorry, too many clients connected");
  g.IdleTimeout = 300;
  g.SetGatewayType(gtImap);
  EXPECT_EQ(g.IdleTimeout, 300u);
}

TEST_F(MailGWTest, ExtractFieldSplitsAtTheDelimiter) {
  struct {
    const char* S;
    int Index;
    const char* Field;
  } cases[] = {{"user1#host#x", 0, "user1"},
               {"user1#host#x", 1, "host"},
               {"user1#host#x", 2, "x"},
               {"user1#host#x", 3, ""},
               {"a##b", 1, ""},
               {"", 0, ""}};
  for (auto& c : cases) EXPECT_EQ(TMailGateway::ExtractField(c.S, '#', c.Index), c.Field) << c.S;
}

TEST_F(MailGWTest, StartRefusalsAndRestarts) {
  TMailGateway& g = Started();
  EXPECT_EQ(g.Start(), "");  // already active: nothing more
  g.SetGatewayType(gtSmtp);
  EXPECT_EQ(FBoxes, std::vector<std::string>{"Component is active, first close with .close."});
  EXPECT_EQ(g.GatewayType(), gtPop3);

  TMailGateway other(nullptr);
  other.Addr = "127.0.0.1";
  other.Port = std::to_string(FPort);
  EXPECT_NE(other.Start(), "");  // the port is taken
  EXPECT_FALSE(other.Active());
  other.DelimChar = '\0';
  const std::string why = other.Start();
  EXPECT_EQ(why, "No Delimiter AND no DefMailServer is set, one of booth must set !");
  EXPECT_EQ(FBoxes.back(), why);

  // Stop and start again on the same port at once, although a session just ended.
  auto c = Client();
  c.SendAll("LIST\r\n");
  EXPECT_EQ(Read(c, 22), "-ERR Invalid Command\r\n");
  g.Close();
  EXPECT_TRUE(ClosedRunning(c));
  g.Port = std::to_string(FPort);
  EXPECT_EQ(g.Start(), "");
  auto again = Client();
}

TEST_F(MailGWTest, APop3SessionIsRelayedAndEndsWhenTheServerCloses) {
  test::TScriptedPeer server(
      {WriteBytes("+OK real server\r\n"), ReadBytes(8), WriteBytes("+OK user\r\n"), ReadBytes(8),
       WriteBytes("+OK logged in\r\n"), ReadBytes(6), WriteBytes("+OK bye\r\n"), CloseConn()});
  Started();
  std::vector<std::string> seen;
  FGateway->OnServerSend = [&](TObject*, TWSocket*, std::string& Data, TClientState State) {
    seen.push_back(std::to_string(State) + " " + Data);
  };
  auto c = Client();
  c.SendAll("USER u#" + Target(server) + "\r\n");
  EXPECT_EQ(Read(c, 10), "+OK user\r\n");  // the server's greeting never reaches the client
  c.SendAll("PASS p\r\n");
  EXPECT_EQ(Read(c, 15), "+OK logged in\r\n");
  c.SendAll("QUIT\r\n");
  EXPECT_EQ(Read(c, 9), "+OK bye\r\n");  // delivered before the close that follows it
  EXPECT_TRUE(ClosedRunning(c));
  ASSERT_TRUE(server.Finished());
  EXPECT_EQ(server.Received(), "USER u\r\nPASS p\r\nQUIT\r\n");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "0 +OK real server\r\n");
}

// A mail server reached over IPv6: named by its address (in brackets, the port after them), or
// by a name that has only an IPv6 address (here in a hosts file of the test's own).
TEST_F(MailGWTest, AMailServerReachedOverIpv6IsRelayed) {
  test::TScratchDir dir;
  dir.Write("hosts", "::1 v6only.test\n");
  SetResolverFiles("", dir.File("hosts"));
  Started();
  for (const std::string host : {"[::1]", "v6only.test"}) {
    SCOPED_TRACE(host);
    test::TScriptedPeer server(
        {WriteBytes("+OK v6 server\r\n"), ReadBytes(8), WriteBytes("+OK user\r\n"), ReadBytes(6),
         WriteBytes("+OK bye\r\n"), CloseConn()},
        true);
    auto c = Client();
    c.SendAll("USER u#" + host + ":" + server.PortText() + "\r\n");
    EXPECT_EQ(Read(c, 10), "+OK user\r\n");
    c.SendAll("QUIT\r\n");
    EXPECT_EQ(Read(c, 9), "+OK bye\r\n");
    EXPECT_TRUE(ClosedRunning(c));
    ASSERT_TRUE(server.Finished());
    EXPECT_EQ(server.Received(), "USER u\r\nQUIT\r\n");
  }
  SetResolverFiles("", "");
}

TEST_F(MailGWTest, AGreetingInPiecesIsDroppedWholeBeforeTheCommandGoesOut) {
  struct {
    TGatewayType Type;
    std::vector<std::string> Greeting;
    std::string Command, Sent, Greet;
  } cases[] = {
      {gtPop3, {"+OK rea", "l server\r\n"}, "USER u#", "USER u\r\n", "+OK POP3 Gateway ready\r\n"},
      {gtSmtp,
       {"220-first\r\n220-sec", "ond\r\n", "220 last\r\n"},
       "HELO me#",
       "HELO me\r\n",
       "220 SMTP Gateway ready\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Sent);
    std::vector<test::TStep> script;
    for (auto& piece : c.Greeting) {
      script.push_back(WriteBytes(piece));
      script.push_back(PauseMs(40));
    }
    script.push_back(ReadBytes(c.Sent.size()));
    script.push_back(WriteBytes("250 reply\r\n"));
    test::TScriptedPeer server(script);
    Started(c.Type);
    auto client = Client(c.Greet);
    client.SendAll(c.Command + Target(server) + "\r\n");
    EXPECT_EQ(Read(client, 11), "250 reply\r\n");
    ASSERT_TRUE(server.Finished());
    EXPECT_EQ(server.Received(), c.Sent);
    delete FGateway;
    FGateway = nullptr;
  }
}

// A message's lines are the message's, whatever they look like: between the server's 354 and the
// line "." nothing is read as a command (STARTTLS, AUTH, EHLO with a relay host), nor in a BDAT
// chunk, line ends or not; after them, and after a DATA the server refused, commands are the
// gateway's business again.
TEST_F(MailGWTest, AnSmtpMessageBodyIsNeverReadAsCommands) {
  const std::string body =
      "Subject: t\r\n\r\nEHLO a#b\r\nSTARTTLS\r\nAUTH PLAIN AGEAYg==\r\n..dot\r\n.\r\n";
  // BDAT chunks, pipelined: the first ends in mid-line, the second starts with a line end.
  const std::string chunk1 = "EHLO a#b\r\nSTARTTLS\r\nQUIT", chunk2 = "\r\nAUTH PLAIN AGEAYg==\r\n";
  const std::string chunks = "BDAT " + std::to_string(chunk1.size()) + "\r\n" + chunk1 + "BDAT " +
                             std::to_string(chunk2.size()) + " LAST\r\n" + chunk2;
  test::TScriptedPeer server(
      {WriteBytes("220 real\r\n"), ReadBytes(9), WriteBytes("250 hi\r\n"), ReadBytes(6),
       WriteBytes("554 no\r\n"), ReadBytes(8), WriteBytes("250 ok\r\n"), ReadBytes(6),
       WriteBytes("250 ok\r\n354 go\r\n"), ReadBytes(body.size()), WriteBytes("250 queued\r\n"),
       ReadBytes(chunks.size()), WriteBytes("250 chunk\r\n250 done\r\n"), ReadBytes(8),
       WriteBytes("250 again\r\n")});
  Started(gtSmtp);
  auto c = Client("220 SMTP Gateway ready\r\n");
  c.SendAll("HELO me#" + Target(server) + "\r\n");
  EXPECT_EQ(Read(c, 8), "250 hi\r\n");
  c.SendAll("DATA\r\n");  // refused: the next line is a command again
  EXPECT_EQ(Read(c, 8), "554 no\r\n");
  c.SendAll("HELO x#y\r\n");
  EXPECT_EQ(Read(c, 8), "250 ok\r\n");
  c.SendAll("DATA\r\n");
  EXPECT_EQ(Read(c, 16), "250 ok\r\n354 go\r\n");
  c.SendAll(body);
  EXPECT_EQ(Read(c, 12), "250 queued\r\n");
  c.SendAll(chunks);
  EXPECT_EQ(Read(c, 21), "250 chunk\r\n250 done\r\n");
  c.SendAll("HELO z#w\r\n");
  EXPECT_EQ(Read(c, 11), "250 again\r\n");
  EXPECT_EQ(server.Received(),
            "HELO me\r\nDATA\r\nHELO x\r\nDATA\r\n" + body + chunks + "HELO z\r\n");
}

// Every way of not getting a mail server answers the client with the error line and why (a
// temporary failure marked so); the client stays in its handshake, may try again, and nobody
// else is disturbed.
TEST_F(MailGWTest, AMailServerThatCannotBeHadIsAnsweredWithWhyAndTheClientMayTryAgain) {
  test::TScriptedPeer closesAtOnce({CloseConn()});
  const std::string refused = "127.0.0.1:" + std::to_string(test::UnusedPort());
  test::TScratchDir dir;
  dir.Write("hosts", "127.0.0.1 known.test\n");
  dir.Write("resolv.conf", "nameserver 127.0.0.1:" + std::to_string(test::UnusedPort()) +
                               "\noptions timeout:1 attempts:1\n");
  SetResolverFiles(dir.File("resolv.conf"), dir.File("hosts"));
  Started();
  auto bystander = Client();
  const struct {
    std::string First, Reply;
  } cases[] = {
      {"USER u",
       "-ERR Invalid Command (no mail server in the user name: log in as user#mailhost[:port])"},
      {"USER u#" + refused,
       "-ERR [SYS/TEMP] Invalid Command (connection refused by " + refused + ")"},
      {"USER u#nohost.invalid", "-ERR [SYS/TEMP] Invalid Command (host not found: nohost.invalid)"},
#ifndef _WIN32  // (Windows' resolver asks the machine's name servers, not the test's)
      {"USER u#nohost.test",
       "-ERR [SYS/TEMP] Invalid Command (no answer from the name server for nohost.test)"},
#endif
      {"USER u#a:1", "-ERR Invalid Command (not a host name or address: 'a:1')"},
      {"USER u#known.test:0", "-ERR Invalid Command (port out of range: '0' (1 to 65535))"},
      {"USER u#" + Target(closesAtOnce), "-ERR [SYS/TEMP] Invalid Command (" +
                                             Target(closesAtOnce) +
                                             " closed the connection before the login)"},
      {"LIST", "-ERR Invalid Command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.First);
    auto client = Client();
    client.SendAll(c.First + "\r\n");
    EXPECT_EQ(Read(client, c.Reply.size() + 2, 5000), c.Reply + "\r\n");
    test::TScriptedPeer good({WriteBytes("+OK\r\n"), ReadBytes(8), WriteBytes("+OK again\r\n")});
    client.SendAll("USER u#" + Target(good) + "\r\n");  // the next line is a first command again
    EXPECT_EQ(Read(client, 11), "+OK again\r\n");
  }
  EXPECT_TRUE(FGateway->Active());
  bystander.SendAll("LIST\r\n");
  EXPECT_EQ(Read(bystander, 22), "-ERR Invalid Command\r\n");
  SetResolverFiles("", "");
}

TEST_F(MailGWTest, AClientThatLeavesWhileTheServerIsSilentClosesTheOutboundConnection) {
  test::TScriptedPeer silent({ReadBytes(1)});  // never greets; waits for a byte or the close
  Started();
  {
    auto c = Client();
    c.SendAll("USER u#" + Target(silent) + "\r\n");
    test::RunFor(100);
    EXPECT_EQ(c.ReadN(1, 1), "");  // nothing to say yet
  }
  ASSERT_TRUE(test::RunUntil([&] { return FGateway->Server()->ConnectedClients() == 0; }));
  EXPECT_TRUE(silent.Finished());    // the gateway's connection went away with the client
  EXPECT_EQ(silent.Received(), "");  // and the command was never sent without a greeting
}

// A line longer than the line limit is part of a message while relaying (it goes on unchanged),
// and no command before the login (it is dropped with one error line).
TEST_F(MailGWTest, LinesOverTheLimitAreRelayedUnchangedOrRefusedBeforeTheLogin) {
  const std::string longLine(200000, 'x');
  const std::string upload = longLine + "\r\nNEXT\r\n";
  test::TScriptedPeer server({WriteBytes("+OK\r\n"), ReadBytes(8), WriteBytes("+OK\r\n"),
                              ReadBytes(upload.size()), WriteBytes("+OK got it\r\n")});
  Started();
  auto c = Client();
  c.SendAll(std::string(100000, 'y') + "\r\n");
  const std::string tooLong = "-ERR Invalid Command (command too long: at most 255 bytes)\r\n";
  EXPECT_EQ(Read(c, tooLong.size()), tooLong);
  c.SendAll("USER u#" + Target(server) + "\r\n");
  EXPECT_EQ(Read(c, 5), "+OK\r\n");  // the first reply after the error: it came once
  c.SendAll(upload);
  EXPECT_EQ(Read(c, 12), "+OK got it\r\n");
  ASSERT_TRUE(server.Finished());
  EXPECT_TRUE(server.Received() == "USER u\r\n" + upload) << server.Received().size();
}

// A client that does not read while its server sends a lot: the gateway stops reading from the
// server instead of holding everything, and nothing is lost or reordered.
TEST_F(MailGWTest, ASlowClientBoundsWhatTheSessionHolds) {
  // Far more than the bounds below; less under Wine, whose every small send is a round trip to
  // its server (a loaded machine took minutes for 4 MiB).
  std::string bulk((test::UnderWine() ? 1 : 4) * 1024 * 1024, '\0');
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>('a' + i % 23);
  // Copied through the send queue, or moved through the pipe: the bound is the same.
  for (const bool zeroCopy : {false, true}) {
    SCOPED_TRACE(zeroCopy);
    test::TScriptedPeer server({WriteBytes("+OK\r\n"), ReadBytes(8), WriteBytes(bulk)});
    Started();
    FGateway->ZeroCopy = zeroCopy;
    auto c = Client();
    // The kernel takes little of what the client does not read.
    c.SetRecvBuffer(32768);
    ASSERT_TRUE(test::RunUntil([&] { return FGateway->Server()->ConnectedClients() == 1; }));
    const int sndbuf = 16384;
    setsockopt(FGateway->Server()->ClientAt(0)->HSocket(), SOL_SOCKET, SO_SNDBUF,
               reinterpret_cast<const char*>(&sndbuf), sizeof sndbuf);
    c.SendAll("USER u#" + Target(server) + "\r\n");
    int64_t largest = 0, queued = 0;
    test::RunUntil(
        [&] {
          auto* client = static_cast<TMailGWClient*>(FGateway->Server()->ClientAt(0));
          if (client) largest = std::max(largest, client->Unsent());
          if (client) queued = std::max(queued, client->SendQueueSize());
          return false;
        },
        500);
    EXPECT_GT(largest, 0);
    EXPECT_LE(largest, 256 * 1024 + 64 * 1024);
    // Through the pipe, nothing of the message but its first block passes through the
    // gateway's own memory. (Windows has no pipe: the relay copies there.)
#ifndef _WIN32
    if (zeroCopy) {
      EXPECT_LE(queued, 64 * 1024);
    }
#endif
    const std::string got = Read(c, bulk.size(), 30000);
    EXPECT_TRUE(got == bulk) << got.size();
    delete FGateway;
    FGateway = nullptr;
  }
}

// Moved through pipes or copied, a session looks the same from outside: every byte each way
// in order, the server's close after its last byte, and the same counts in the session's report.
TEST_F(MailGWTest, BothRelayPathsCarryTheSameBytesClosesAndCounts) {
  std::string body(1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  std::string upload(200 * 1024, '\0');
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>('A' + i % 26);
  const std::string commands = "PASS p\r\nRETR 1\r\n" + upload;
  for (const bool zeroCopy : {false, true}) {
    SCOPED_TRACE(zeroCopy);
    test::TScriptedPeer server({WriteBytes("+OK\r\n"), ReadBytes(8), WriteBytes("+OK user\r\n"),
                                ReadBytes(commands.size()), WriteBytes(body), CloseConn()});
    Started();
    FGateway->ZeroCopy = zeroCopy;
    std::vector<TSessionReport> ends;
    FGateway->OnSessionEnd = [&](TObject*, TMailGWClient*, const TSessionReport& R) {
      ends.push_back(R);
    };
    auto c = Client();
    // A slow reader: the server's close comes while the session still holds bytes for it.
    c.SetRecvBuffer(32768);
    ASSERT_TRUE(test::RunUntil([&] { return FGateway->Server()->ConnectedClients() == 1; }));
    const int sndbuf = 16384;
    setsockopt(FGateway->Server()->ClientAt(0)->HSocket(), SOL_SOCKET, SO_SNDBUF,
               reinterpret_cast<const char*>(&sndbuf), sizeof sndbuf);
    c.SendAll("USER u#" + Target(server) + "\r\n");
    EXPECT_EQ(Read(c, 10), "+OK user\r\n");
    c.SendAll(commands);
    test::RunFor(300);
    EXPECT_TRUE(Read(c, body.size(), 10000) == body);
    EXPECT_TRUE(ClosedRunning(c));
    EXPECT_EQ(server.Received(), "USER u\r\n" + commands);
    ASSERT_TRUE(test::RunUntil([&] { return ends.size() == 1; }));
    EXPECT_EQ(ends[0].End, seServerClosed);
    EXPECT_EQ(ends[0].BytesUp, 8 + commands.size());
    EXPECT_EQ(ends[0].BytesDown, 10 + body.size());
    delete FGateway;
    FGateway = nullptr;
  }
}

TEST_F(MailGWTest, ABulkTransferThatCaughtUpWithItsServerIsReadInFewerLargerPieces) {
  const std::string piece(8192, 'x');
  const std::string end = "+OK end\r\n";
  // Pieces that come well within one pause gather in the kernel and are read as one; without
  // pacing every byte still arrives, in however many reads the machine makes of it. The margin
  // (pieces 20 ms apart, a pause of 1 s) holds on a loaded machine; a broken pause reads each
  // piece on its own as it comes.
  for (const unsigned paceMs : {1000u, 0u}) {
    SCOPED_TRACE(paceMs);
    test::TScriptedPeer server({WriteBytes("+OK\r\n"), ReadBytes(8), WriteBytes(piece), PauseMs(20),
                                WriteBytes(piece), PauseMs(20), WriteBytes(piece), PauseMs(20),
                                WriteBytes(end), CloseConn()});
    Started();
    FGateway->RelayPaceMs = paceMs;
    std::vector<size_t> reads;
    FGateway->OnServerSend = [&](TObject*, TWSocket*, std::string& Data, TClientState State) {
      if (State == csRelaying) reads.push_back(Data.size());
    };
    auto client = Client();
    client.SendAll("USER u#" + Target(server) + "\r\n");
    EXPECT_EQ(Read(client, 3 * piece.size() + end.size()), piece + piece + piece + end);
    EXPECT_TRUE(ClosedRunning(client));  // the server's close is seen after the pause too
    if (paceMs > 0) {
      EXPECT_EQ(reads, (std::vector<size_t>{piece.size(), 2 * piece.size() + end.size()}));
    }
    delete FGateway;
    FGateway = nullptr;
  }
}

// Garbage, a megabyte without a line end, and clients that leave in every state: each gets what
// the rules say, and a session beside them relays every byte.
TEST_F(MailGWTest, BadInputAndLeavingClientsNeverDisturbAnotherSession) {
  test::TScriptedPeer bystanderServer({WriteBytes("+OK\r\n"), ReadBytes(8), WriteBytes("+OK 1\r\n"),
                                       ReadBytes(6), WriteBytes("+OK 2\r\n")});
  test::TScriptedPeer slow({PauseMs(300), WriteBytes("+OK\r\n"), ReadBytes(1)});
  test::TScriptedPeer relaying(
      {WriteBytes("+OK\r\n"), ReadBytes(8), WriteBytes("+OK\r\n"), ReadBytes(1)});
  Started();
  auto bystander = Client();
  bystander.SendAll("USER b#" + Target(bystanderServer) + "\r\n");
  EXPECT_EQ(Read(bystander, 7), "+OK 1\r\n");

  {
    auto garbage = Client();
    garbage.SendAll(std::string("\0\x01\xff\r\r\n\x80USER\0x\r\n", 15));
    EXPECT_EQ(Read(garbage, 44), "-ERR Invalid Command\r\n-ERR Invalid Command\r\n");
  }
  {
    auto endless = Client();
    endless.SendAll(std::string(1 << 20, 'z'));  // and gone, without a line end
  }
  {
    auto leavesWhileConnecting = Client();
    leavesWhileConnecting.SendAll("USER u#" + Target(slow) + "\r\n");
    test::RunFor(50);
  }
  {
    auto leavesWhileRelaying = Client();
    leavesWhileRelaying.SendAll("USER u#" + Target(relaying) + "\r\n");
    EXPECT_EQ(Read(leavesWhileRelaying, 5), "+OK\r\n");
  }
  ASSERT_TRUE(test::RunUntil([&] { return FGateway->Server()->ConnectedClients() == 1; }));
  EXPECT_TRUE(relaying.Finished());  // its connection was closed with the client's
  bystander.SendAll("STAT\r\n");
  EXPECT_EQ(Read(bystander, 7), "+OK 2\r\n");
  ASSERT_TRUE(bystanderServer.Finished());
  EXPECT_EQ(bystanderServer.Received(), "USER b\r\nSTAT\r\n");
  EXPECT_TRUE(FGateway->Active());
}

// Who may connect, where a session may go, and how fast an address may keep failing: each rule
// with real sockets (a second loopback address stands for another machine).
TEST_F(MailGWTest, OnlyAllowedClientsAndDestinationsAndFailuresSlowDown) {
  test::TScratchDir dir;
  dir.Write("hosts", "127.0.0.1 sneaky.test\n");
  SetResolverFiles("", dir.File("hosts"));
  test::TScriptedPeer denied({WriteBytes("+OK\r\n"), ReadBytes(1)});
  FGateway = new TMailGateway(nullptr);
  FGateway->Addr = "127.0.0.1";
  FGateway->Port = "0";
  FGateway->MailSrvTls = mtOff;
  FGateway->AllowClients = {"127.0.0.1/32"};
  FGateway->DenyDest = {"127.0.0.0/8:" + denied.PortText()};
  FGateway->MaxSessionsPerAddress = 3;
  ASSERT_EQ(FGateway->Start(), "");
  FPort = static_cast<uint16_t>(std::stoi(FGateway->Server()->GetSockPort()));
  std::vector<TSessionReport> ends;
  FGateway->OnSessionEnd = [&](TObject*, TMailGWClient*, const TSessionReport& R) {
    ends.push_back(R);
  };

  // Another machine: one line, then the door closes; logged once a minute, not per knock.
  for (int knock = 0; knock < 3; ++knock) {
    auto other = test::TRawConn::ConnectFrom("127.0.0.2", FPort);
    EXPECT_EQ(Read(other, 49), "-ERR connections from 127.0.0.2 are not allowed\r\n");
    EXPECT_TRUE(ClosedRunning(other));
  }
  test::RunFor(50);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].End, seNotAllowed);

  // The gateway itself, and a name that leads to a denied address, are refused after the lookup.
  auto c = Client();
  const std::string self = "127.0.0.1:" + std::to_string(FPort);
  c.SendAll("USER u#" + self + "\r\n");
  const std::string loop =
      "-ERR Invalid Command (destination " + self + " is this gateway itself)\r\n";
  EXPECT_EQ(Read(c, loop.size()), loop);
  c.SendAll("USER u#sneaky.test:" + denied.PortText() + "\r\n");
  const std::string deny =
      "-ERR Invalid Command (destination sneaky.test:" + denied.PortText() + " is not allowed)\r\n";
  EXPECT_EQ(Read(c, deny.size()), deny);
  EXPECT_EQ(denied.Received(), "");

  // Sessions per address: the fourth is turned away while three are open.
  auto second = Client();
  auto third = Client();
  auto fourth = test::TRawConn::ConnectTo(FPort);
  EXPECT_EQ(Read(fourth, 62), "-ERR [SYS/TEMP] too many sessions from 127.0.0.1 (at most 3)\r\n");

  // Failures: each answered no sooner than 200 ms after it began, and after five within a minute
  // (the two refusals above count) each further attempt waits longer.
  const std::string refused = "127.0.0.1:" + std::to_string(test::UnusedPort());
  std::vector<int64_t> took;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    second.SendAll("USER u#" + refused + "\r\n");
    const std::string want =
        "-ERR [SYS/TEMP] Invalid Command (connection refused by " + refused + ")\r\n";
    EXPECT_EQ(Read(second, want.size(), 10000), want);
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count());
  }
  EXPECT_GE(took[0], 200);
  EXPECT_LT(took[0], 600);
  // The fourth failure of the address and the ones after it wait 1, 2 and 4 seconds first.
  EXPECT_GT(took[3], 4 * took[0]);
  EXPECT_GT(took[4], 1.6 * took[3]);
  // An attempt held by the brake, with the password pipelined behind it: both reach the server,
  // in order, once the wait is over (the password used to be dropped when the held attempt went).
  test::TScriptedPeer server({WriteBytes("+OK hi\r\n"), ReadBytes(16), WriteBytes("+OK in\r\n")});
  const auto heldFrom = std::chrono::steady_clock::now();
  second.SendAll("USER u#" + Target(server) + "\r\nPASS p\r\n");
  EXPECT_EQ(Read(second, 8, 15000), "+OK in\r\n");
  EXPECT_GT(std::chrono::steady_clock::now() - heldFrom, std::chrono::milliseconds(took[4] / 2));
  ASSERT_TRUE(server.Finished());
  EXPECT_EQ(server.Received(), "USER u\r\nPASS p\r\n");
  SetResolverFiles("", "");
}

// Listeners of several protocols are one gateway to a client: its sessions and failures count
// across them.
TEST_F(MailGWTest, ListenersThatShareBrakesCountAnAddressOnce) {
  Started();
  FGateway->MaxSessionsPerAddress = 1;
  TMailGateway imap(nullptr);
  imap.SetGatewayType(gtImap);
  imap.Addr = "127.0.0.1";
  imap.Port = "0";
  imap.ClientTls = false;
  imap.MaxSessionsPerAddress = 1;
  imap.ShareBrakes(*FGateway);
  ASSERT_EQ(imap.Start(), "");
  auto pop3 = Client();  // holds this address's one session
  auto other =
      test::TRawConn::ConnectTo(static_cast<uint16_t>(std::stoi(imap.Server()->GetSockPort())));
  const std::string refused =
      "* BYE [UNAVAILABLE] too many sessions from 127.0.0.1 (at most 1)\r\n";
  EXPECT_EQ(Read(other, refused.size()), refused);
  imap.Close();
}

TEST_F(MailGWTest, DefaultServerAndNoSeparator) {
  test::TScriptedPeer server({WriteBytes("+OK\r\n"), ReadBytes(16), WriteBytes("+OK hi\r\n")});
  Started();
  FGateway->DelimChar = '\0';
  FGateway->DefMailServer = "127.0.0.1";
  FGateway->DefMailSrvPort = server.PortText();
  auto c = Client();
  c.SendAll("USER u#elsewhere\r\n");  // without a separator the whole line goes as it came
  EXPECT_EQ(Read(c, 8), "+OK hi\r\n");
  ASSERT_TRUE(server.Finished());
  EXPECT_EQ(server.Received(), "USER u#elsewhere");
}

}  // namespace
}  // namespace qv
