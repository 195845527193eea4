// The asynchronous-select rules, observed on real loopback sockets through the platform calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/HiddenWindow.h"
#include "platform/SocketCalls.h"
#include "platform/WsaErrors.h"
#include "tests/support/LoopDriver.h"
#include "tests/support/RawPeer.h"
#include "tests/support/UnderWine.h"

namespace qv {
namespace {

// Every message reaching the fixture's window is treated as a report, so this number only has to
// match what each WSAAsyncSelect call and the hand-posted report pass.
constexpr UINT kReport = WM_USER + 1;

// Records each report as "<event> <error>" text, in order, so a test can compare whole sequences
// or count exact entries.
struct TReports : IWindowTarget {
  std::vector<std::string> Seen;
  std::function<void(int Event)> OnReport;
  void WindowProc(TMessage& M) override {
    // The event and the error code both come out of LParam; an event outside the five listed is
    // recorded as "?".
    int ev = WSAGetSelectEvent(M.LParam);
    const char* name = ev == FD_READ      ? "read"
                       : ev == FD_WRITE   ? "write"
                       : ev == FD_ACCEPT  ? "accept"
                       : ev == FD_CONNECT ? "connect"
                       : ev == FD_CLOSE   ? "close"
                                          : "?";
    // A refused connect, for example, is recorded as "connect 10061".
    Seen.push_back(std::string(name) + " " + std::to_string(WSAGetSelectError(M.LParam)));
    if (OnReport) OnReport(ev);
  }
  // Only exact matches count, so "read 0" is never matched by "read 10054".
  int Count(const std::string& S) const {
    int n = 0;
    for (auto& x : Seen) n += x == S;
    return n;
  }
};

using test::Loopback;

// Gives each test a fresh hidden window for reports; TearDown closes any socket still open before
// releasing that window.
class ReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override { FWindow = AllocateHWnd(&FReports); }
  void TearDown() override {
    if (FSock != INVALID_SOCKET) closesocket(FSock);
    DeallocateHWnd(FWindow);
  }
  // Connects FSock to Port, selected with every event; waits for the outcome.
  void ConnectTo(uint16_t Port) {
    FSock = socket_(AF_INET, TSockOpt::SockStream, 0);
    ASSERT_EQ(WSAAsyncSelect(FSock, FWindow, kReport, 59), 0);
    ASSERT_EQ(connect_(FSock, Loopback(Port)), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);  // never completes inside the call
    // Either outcome ends the wait; a connect that yields neither report fails once RunUntil's
    // 5000 ms bound passes.
    ASSERT_TRUE(test::RunUntil(
        [&] { return FReports.Count("connect 0") + FReports.Count("connect 10061") > 0; }));
  }
  TReports FReports;
  HWND FWindow = 0;
  TSocket FSock = INVALID_SOCKET;
};

TEST_F(ReadinessTest, RefusedConnectIsOneConnectReportWithTheError) {
  // Nothing listens on the port it returns, so the connect is refused.
  ConnectTo(test::UnusedPort());
  // Running on afterwards shows that no write or close report follows the refusal.
  test::RunFor(50);
  EXPECT_EQ(FReports.Seen, std::vector<std::string>{"connect 10061"});
}

TEST_F(ReadinessTest, ReadIsReportedOnceUntilTheSocketIsRead) {
  test::TRawListener listener;
  ConnectTo(listener.Port());
  test::TRawConn peer(listener.Accept());
  test::RunFor(30);
  // A successful connect gives exactly one connect report, then one write report.
  EXPECT_EQ(FReports.Seen, (std::vector<std::string>{"connect 0", "write 0"}));

  peer.SendAll("abc");
  ASSERT_TRUE(test::RunUntil([&] { return FReports.Count("read 0") == 1; }));
  peer.SendAll("def");  // more data, but the socket was not read: no new report
  test::RunFor(30);
  EXPECT_EQ(FReports.Count("read 0"), 1);

  // Of the six bytes "abcdef", this two-byte read takes "ab" and leaves four, which the next read
  // returns.
  char buf[2];
  EXPECT_EQ(recv_(FSock, buf, 2, 0), 2);  // filled the buffer: bytes may remain, report again
  ASSERT_TRUE(test::RunUntil([&] { return FReports.Count("read 0") == 2; }));
  char all[64];
  EXPECT_EQ(recv_(FSock, all, sizeof all, 0), 4);  // drained: silence until new bytes
  test::RunFor(30);
  EXPECT_EQ(FReports.Count("read 0"), 2);
  // The peer is still open, so an empty socket fails with WSAEWOULDBLOCK rather than returning
  // zero.
  EXPECT_EQ(recv_(FSock, all, sizeof all, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_F(ReadinessTest, PendingQueryThatFindsNothingWithdrawsAQueuedReadReport) {
  test::TRawListener listener;
  ConnectTo(listener.Port());
  test::TRawConn peer(listener.Accept());
  peer.SendAll("xy");
  // This lets the read report for "xy" be dispatched before the reads below.
  test::RunFor(30);
  char buf[1];
  EXPECT_EQ(recv_(FSock, buf, 1, 0), 1);  // queues a fresh report
  EXPECT_EQ(recv_(FSock, buf, 1, 0), 1);
  EXPECT_EQ(PendingCount(FSock), 0);  // ... which is now withdrawn
  // A report withdrawn while queued must not reach the window later either.
  int before = FReports.Count("read 0");
  test::RunFor(30);
  EXPECT_EQ(FReports.Count("read 0"), before);
}

TEST_F(ReadinessTest, CloseIsReportedOnceGracefulOrReset) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "graceful");
    FReports.Seen.clear();
    test::TRawListener listener;
    ConnectTo(listener.Port());
    test::TRawConn peer(listener.Accept());
    if (reset)
      peer.Reset();
    else
      peer.Close();
    // Wine reports a reset as a graceful close, where Windows and Linux give WSAECONNRESET;
    // under Wine the reset case checks what all three agree on: one close report, no read.
    std::string expected = reset && !test::UnderWine() ? "close 10054" : "close 0";
    ASSERT_TRUE(test::RunUntil([&] { return FReports.Count(expected) == 1; }))
        << ::testing::PrintToString(FReports.Seen);
    test::RunFor(30);
    EXPECT_EQ(FReports.Count(expected), 1);
    EXPECT_EQ(FReports.Count("read 0"), 0);  // an end of file alone is not data
    // Marking the socket invalid keeps the next round and TearDown from closing it a second time.
    closesocket(FSock);
    FSock = INVALID_SOCKET;
  }
}

TEST_F(ReadinessTest, WriteIsReportedAgainOnlyAfterASendFellShort) {
  test::TRawListener listener;
  ConnectTo(listener.Port());
  test::TRawConn peer(listener.Accept());
  test::RunFor(20);
  ASSERT_EQ(FReports.Count("write 0"), 1);
  // Sends 64 KiB at a time; total counts only the bytes the socket accepted.
  std::string chunk(65536, 'x');
  long total = 0;
  for (;;) {  // fill every buffer between us and the silent peer
    long r = send_(FSock, chunk.data(), chunk.size(), 0);
    if (r == SOCKET_ERROR) break;
    total += r;
  }
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  test::RunFor(20);
  // A send that failed with WSAEWOULDBLOCK gives no new write report while the buffers stay full.
  EXPECT_EQ(FReports.Count("write 0"), 1);
  // Reading exactly the bytes that were accepted frees the buffers, which brings the second write
  // report.
  EXPECT_EQ(peer.ReadN(static_cast<size_t>(total)).size(), static_cast<size_t>(total));
  ASSERT_TRUE(test::RunUntil([&] { return FReports.Count("write 0") == 2; }));
  test::RunFor(20);
  EXPECT_EQ(FReports.Count("write 0"), 2);
}

TEST_F(ReadinessTest, AcceptIsReportedOnceUntilTheNextAccept) {
  FSock = socket_(AF_INET, TSockOpt::SockStream, 0);
  // Port 0 lets the system pick a free port, which getsockname then reads back for the two
  // connecting peers.
  ASSERT_EQ(bind_(FSock, Loopback(0)), 0);
  ASSERT_EQ(listen_(FSock, 5), 0);
  TSockAddrIn me{};
  int len = sizeof me;
  getsockname_(FSock, &me, &len);
  ASSERT_EQ(WSAAsyncSelect(FSock, FWindow, kReport, 43), 0);
  auto a = test::TRawConn::ConnectTo(ntohs(me.sin_port));
  auto b = test::TRawConn::ConnectTo(ntohs(me.sin_port));
  ASSERT_TRUE(test::RunUntil([&] { return FReports.Count("accept 0") == 1; }));
  test::RunFor(30);
  // Two connections are waiting, yet only one accept report comes until accept is called.
  EXPECT_EQ(FReports.Count("accept 0"), 1);
  TSocket c1 = accept_(FSock, nullptr);
  ASSERT_GE(c1, 0);  // a second connection still waits: reported again
  ASSERT_TRUE(test::RunUntil([&] { return FReports.Count("accept 0") == 2; }));
  TSocket c2 = accept_(FSock, nullptr);
  ASSERT_GE(c2, 0);
  test::RunFor(30);
  EXPECT_EQ(FReports.Count("accept 0"), 2);
  closesocket(c1);
  closesocket(c2);
}

TEST_F(ReadinessTest, ClosingAHandleDropsItsQueuedReportsEvenWhenTheNumberIsReused) {
  test::TRawListener listener;
  ConnectTo(listener.Port());
  test::TRawConn peer(listener.Accept());
  peer.SendAll("data");
  // Harvest the read report into the queue without dispatching it.
  ASSERT_TRUE(test::RunUntil([&] { return FReports.Count("write 0") == 1; }));
  test::RunFor(1);
  // A write report for the same socket number is posted by hand, so that a harvested read report
  // and a posted one are both queued when the socket is closed.
  PostMessage(FWindow, kReport, static_cast<WPARAM>(FSock), WSAMakeSelectReply(FD_WRITE, 0));
  TSocket old = FSock;
  closesocket(FSock);
  FSock = socket_(AF_INET, TSockOpt::SockStream, 0);
  // The new socket must carry the old number, otherwise the test would not show that reports are
  // matched to the handle rather than the number.
  ASSERT_EQ(FSock, old);  // Linux hands the number out again at once
  ASSERT_EQ(WSAAsyncSelect(FSock, FWindow, kReport, 59), 0);
  FReports.Seen.clear();
  test::RunFor(30);
  // Neither queued report for the closed socket reaches the window, although the same number is
  // selected again.
  EXPECT_TRUE(FReports.Seen.empty());
}

TEST_F(ReadinessTest, AnEmptyMaskStopsAllReportsAndReselectingReportsWhatIsPending) {
  test::TRawListener listener;
  ConnectTo(listener.Port());
  test::TRawConn peer(listener.Accept());
  test::RunFor(20);
  // A zero message and mask cancel all reporting for the socket.
  ASSERT_EQ(WSAAsyncSelect(FSock, FWindow, 0, 0), 0);
  FReports.Seen.clear();
  peer.SendAll("late");
  test::RunFor(30);
  EXPECT_TRUE(FReports.Seen.empty());
  // Selecting again reports the data that arrived meanwhile, without any new bytes being sent.
  ASSERT_EQ(WSAAsyncSelect(FSock, FWindow, kReport, 59), 0);
  ASSERT_TRUE(test::RunUntil([&] { return FReports.Count("read 0") == 1; }));
}

}  // namespace
}  // namespace qv
