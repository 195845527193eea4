// The send queue and the receive calls on real loopback connections.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/WsaErrors.h"
#include "tests/support/SocketFixture.h"
#include "tests/support/UnderWine.h"

namespace qv {
namespace {

using WSocketSendTest = test::SocketFixture;

std::string Pattern(size_t N) {
  std::string s(N, '\0');
  for (size_t i = 0; i < N; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST_F(WSocketSendTest, ThreeThousandBytesGoOutInPlaceAndDataSentComesFromThePostedReport) {
  auto* s = Make();
  auto peer = ConnectPeer(*s);
  test::RunFor(20);
  std::vector<int> sends;
  int dataSent = 0;
  s->OnSendData = [&](TObject*, int n) { sends.push_back(n); };
  s->OnDataSent = [&](TObject*, uint16_t e) {
    EXPECT_EQ(e, 0);
    ++dataSent;
  };
  std::string data = Pattern(3000);
  EXPECT_EQ(s->Send(data.data(), 3000), 3000);
  EXPECT_EQ(sends, (std::vector<int>{3000}));  // one send call from the caller's buffer
  EXPECT_EQ(dataSent, 0);                      // never inside Send
  EXPECT_EQ(s->TEST_BlockCount(), 0);          // nothing was refused, so nothing was queued
  EXPECT_EQ(s->TEST_QueuedBytes(), 0);
  EXPECT_TRUE(s->AllSent());
  ASSERT_TRUE(test::RunUntil([&] { return dataSent == 1; }));
  EXPECT_EQ(peer.ReadN(3000), data);
}

TEST_F(WSocketSendTest, SendDataHandlersThatSendOrAbortKeepTheStreamIntact) {
  // A handler that sends more from OnSendData: every byte goes out once, in order.
  auto* s = Make();
  auto peer = ConnectPeer(*s);
  test::RunFor(20);
  bool added = false;
  s->OnSendData = [&](TObject*, int) {
    if (!added) {
      added = true;
      s->SendText("+tail");
    }
  };
  const std::string data = Pattern(3000);
  s->SendText(data);
  EXPECT_EQ(ReadRunning(peer, 3005), data + "+tail");

  // A handler that aborts from OnSendData: the send stops there (and the sanitizer build
  // shows that no freed block is touched).
  auto* a = Make();
  auto peer2 = ConnectPeer(*a);
  test::RunFor(20);
  int calls = 0;
  a->OnSendData = [&](TObject*, int) {
    ++calls;
    a->Abort();
  };
  a->SendText(data);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a->State(), wsClosed);
  EXPECT_EQ(peer2.ReadToEnd().size(), 3000u);  // what the one send call took
}

// Flush inside OnSendData would wait for a send loop that it suspends itself; it is refused
// with a clear error instead of hanging, and the stream stays intact.
TEST_F(WSocketSendTest, FlushFromOnSendDataIsRefusedAndNeverHangs) {
  for (bool withOnError : {true, false}) {
    SCOPED_TRACE(withOnError ? "OnError assigned" : "no OnError");
    auto* s = Make();
    auto peer = ConnectPeer(*s);
    test::RunFor(20);
    int errors = 0;
    std::string raised;
    if (withOnError) s->OnError = [&](TObject*) { ++errors; };
    s->OnSendData = [&](TObject*, int) {
      if (!raised.empty() || errors > 0) return;
      try {
        s->Flush();
      } catch (ESocketException& E) {
        raised = E.Message();
      }
    };
    const std::string data = Pattern(5000);
    EXPECT_EQ(s->SendText(data), 5000);
    if (withOnError)
      EXPECT_EQ(errors, 1);
    else
      EXPECT_EQ(raised, "Flush cannot run inside OnSendData");
    EXPECT_EQ(ReadRunning(peer, 5000), data);
    Forget(s);
    delete s;
  }
}

TEST_F(WSocketSendTest, SlowReaderGetsEverythingAndDataSentFiresOnceDrained) {
  auto* s = Make();
  auto peer = ConnectPeer(*s);
  test::RunFor(20);
  int dataSent = 0;
  s->OnDataSent = [&](TObject*, uint16_t) { ++dataSent; };
  const size_t total = 16 * 1024 * 1024;  // more than the kernel's buffers on both sides hold
  std::string data = Pattern(total);
  EXPECT_EQ(s->Send(data.data(), static_cast<int>(total)), static_cast<int>(total));
  EXPECT_FALSE(s->AllSent());  // the network took only part
  EXPECT_GT(s->TEST_QueuedBytes(), 0);
  std::string got;
  ASSERT_TRUE(test::RunUntil(
      [&] {
        got += peer.ReadN(1 << 20, 1);  // a reader that takes a little at a time
        return got.size() == total && dataSent == 1;
      },
      20000))
      << got.size() << " of " << total << " bytes, OnDataSent " << dataSent;
  EXPECT_TRUE(got == data);
  EXPECT_EQ(s->TEST_QueuedBytes(), 0);
}

TEST_F(WSocketSendTest, SendOnAClosedSocketReportsWithOrWithoutOnError) {
  for (bool withHandler : {false, true}) {
    SCOPED_TRACE(withHandler ? "OnError" : "exception");
    auto* s = Make();
    test::TEventLog log;
    log.Attach(*s);
    if (!withHandler) s->OnError = nullptr;
    int r = 0;
    if (withHandler) {
      r = s->SendText("x");
      EXPECT_EQ(log.Flow(), "state 7>7,error");
    } else {
      try {
        s->SendText("x");
        ADD_FAILURE() << "no exception";
      } catch (ESocketException& E) {
        EXPECT_EQ(E.Message(), "Error 10057 in function Send\r\nSocket is not connected");
      }
      EXPECT_EQ(log.Flow(), "state 7>7");
      r = -1;
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(s->LastError(), WSAENOTCONN);
  }
}

TEST_F(WSocketSendTest, EmptySendsAndTheAllSentFlag) {
  auto* s = Make();
  auto peer = ConnectPeer(*s);
  test::RunFor(20);
  int dataSent = 0;
  s->OnDataSent = [&](TObject*, uint16_t) { ++dataSent; };
  // No block queued since the connect: the flag stays cleared and nothing is posted.
  EXPECT_EQ(s->Send("", 0), 0);
  EXPECT_FALSE(s->AllSent());
  test::RunFor(20);
  EXPECT_EQ(dataSent, 0);
  s->Flush();  // nothing to send: returns at once, although the flag stays cleared
  EXPECT_EQ(s->State(), wsConnected);
  // An empty text does not even touch the flag.
  EXPECT_EQ(s->SendText(""), 0);
  EXPECT_FALSE(s->AllSent());
  // Once a block exists, an empty send finds it drained and announces it.
  EXPECT_EQ(s->SendText("abc"), 3);
  ASSERT_TRUE(test::RunUntil([&] { return dataSent == 1; }));
  EXPECT_EQ(s->Send("", 0), 0);
  EXPECT_TRUE(s->AllSent());
  ASSERT_TRUE(test::RunUntil([&] { return dataSent == 2; }));
  EXPECT_EQ(peer.ReadN(3), "abc");
}

TEST_F(WSocketSendTest, PeerResetMidSendClosesWithTheError) {
  auto* s = Make();
  test::TEventLog log;
  auto peer = ConnectPeer(*s);
  peer.SetRecvBuffer(4096);
  test::RunFor(20);
  log.Attach(*s);
  std::string chunk = Pattern(16 << 20);
  s->Send(chunk.data(), static_cast<int>(chunk.size()));  // more than the buffers hold
  ASSERT_FALSE(s->AllSent());
  peer.Reset();
  ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
  test::RunFor(20);
  // Whichever the kernel tells first, the send error or the reset report, it closes the
  // socket with the reset and announces it once. (Wine's close report for a peer's reset says
  // 0 where Windows and Linux say 10054; its send error says 10054. Once either way.)
  EXPECT_EQ(log.Count("closed 10054") + log.Count("closed 0"), 1) << log.Flow();
  if (!test::UnderWine()) {
    EXPECT_EQ(log.Count("closed 10054"), 1) << log.Flow();
  }
  // A write report that ends in the close does not announce a drained queue after it.
  const auto closedAt =
      std::find_if(log.Events.begin(), log.Events.end(),
                   [](const std::string& E) { return E.rfind("closed", 0) == 0; });
  EXPECT_EQ(std::find(closedAt, log.Events.end(), "sent 0"), log.Events.end()) << log.Flow();
}

TEST_F(WSocketSendTest, ReceiveTextAndTheDiscardingLoop) {
  auto* s = Make();
  auto peer = ConnectPeer(*s);
  test::RunFor(20);
  EXPECT_EQ(s->ReceiveText(), "");  // nothing pending: a 255-byte read that would block
  EXPECT_EQ(s->LastError(), WSAEWOULDBLOCK);
  // Without a data handler incoming bytes are read and dropped, in reads of up to 1024.
  peer.SendAll(Pattern(5000));
  test::RunFor(50);
  EXPECT_EQ(s->RcvdCount(), 0);
  EXPECT_EQ(s->ReadCount(), 0);  // discarded bytes are not counted as received
  // A handler that reads nothing is not called again and again for the same bytes.
  int calls = 0;
  s->OnDataAvailable = [&](TObject*, uint16_t) { ++calls; };
  peer.SendAll("tail");
  test::RunFor(30);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s->RcvdCount(), 4);
  EXPECT_EQ(s->ReceiveText(), "tail");
  EXPECT_EQ(s->ReadCount(), 4);
}

TEST_F(WSocketSendTest, SendFlagsMapBothWays) {
  auto* s = Make();
  EXPECT_EQ(s->SendFlags(), wsSendNormal);
  s->SetSendFlags(wsSendUrgent);
  EXPECT_EQ(s->SendFlags(), wsSendUrgent);
  try {
    s->SetSendFlags(static_cast<TSocketSendFlags>(7));
    ADD_FAILURE();
  } catch (ESocketException& E) {
    EXPECT_EQ(E.Message(), "Invalid SendFlags");
  }
  EXPECT_EQ(s->SendFlags(), wsSendUrgent);
}

}  // namespace
}  // namespace qv
