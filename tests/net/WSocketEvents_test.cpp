// Event and state sequences of the socket core: connecting, the three closing orders, stale
// and paused reports, background exceptions, deferred close and free, destruction.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/HiddenWindow.h"
#include "platform/WsaErrors.h"
#include "tests/support/SocketFixture.h"
#include "tests/support/SystemSockets.h"

namespace qv {
namespace {

// Reaches the protected report functions of the socket.
struct TProbeSocket : TWSocket {
  using TCustomWSocket::ReportSocketError;
  using TWSocket::TWSocket;
};

// Posts a readiness report to S's own window, as the platform would.
void PostReport(TCustomWSocket& S, int Event, int Error = 0, TSocket Handle = TSocket(-2)) {
  PostMessage(S.Handle(), WM_ASYNCSELECT,
              static_cast<WPARAM>(Handle == TSocket(-2) ? S.HSocket() : Handle),
              WSAMakeSelectReply(Event, Error));
}

// Waits (without dispatching anything) until the kernel holds bytes for S.
bool BytesArrive(TCustomWSocket& S) {
  pollfd p{S.HSocket(), POLLIN, 0};
  return test::PollSockets(&p, 1, 5000) == 1;
}

using WSocketEventsTest = test::SocketFixture;

TEST_F(WSocketEventsTest, RefusedConnectPassesThroughConnectedThenCloses) {
  auto* s = Make();
  test::TEventLog log;
  log.Attach(*s);
  s->SetAddr("127.0.0.1");
  s->SetPort(std::to_string(test::UnusedPort()));
  s->Connect();
  EXPECT_EQ(s->State(), wsConnecting);
  ASSERT_TRUE(test::RunUntil([&] { return log.Has("closed 0"); }));
  EXPECT_EQ(log.Flow(), "state 7>1,state 1>3,state 3>4,connected 10061,state 4>7,closed 0");
  test::RunFor(30);
  EXPECT_EQ(log.Count("connected 10061"), 1);
}

TEST_F(WSocketEventsTest, PeerCloseAnnouncesTheCloseWhileStillConnected) {
  auto* s = Make();
  test::TEventLog log;
  log.Attach(*s);
  TSocketState stateAtClose = wsInvalidState;
  s->OnSessionClosed = [&](TObject*, uint16_t e) {
    log.Add("closed", e);
    stateAtClose = s->State();
  };
  auto peer = ConnectPeer(*s);
  ASSERT_TRUE(test::RunUntil([&] { return log.Has("sent 0"); }));  // first writability
  peer.Close();
  ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
  EXPECT_EQ(log.Flow(), "state 7>1,state 1>3,state 3>4,connected 0,sent 0,closed 0,state 4>7");
  EXPECT_EQ(stateAtClose, wsConnected);
}

TEST_F(WSocketEventsTest, CloseChangesStateBeforeAnnouncingAndOnlyOnce) {
  auto* s = Make();
  test::TEventLog log;
  auto peer = ConnectPeer(*s);
  log.Attach(*s);
  s->Close();
  s->Close();
  EXPECT_EQ(log.Flow(), "state 4>7,closed 0");
  EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(WSocketEventsTest, ResetReportClosesFirstAndSkipsTheDefaults) {
  auto* s = Make<TProbeSocket>();
  test::TEventLog log;
  auto peer = ConnectPeer(*s);
  log.Attach(*s);
  s->OnError = nullptr;
  s->LingerOnOff = wsLingerOff;
  WSASetLastError(WSAECONNRESET);
  try {
    s->ReportSocketError("Receive");
    ADD_FAILURE() << "no exception";
  } catch (ESocketException& E) {
    EXPECT_EQ(E.Message(), "Error 10054 in function Receive\r\nConnection reset by peer");
  }
  EXPECT_EQ(log.Flow(), "closed 10054,state 4>7");
  EXPECT_EQ(s->State(), wsClosed);
  EXPECT_EQ(s->HSocket(), INVALID_SOCKET);
  EXPECT_EQ(s->LastError(), 10054);
  EXPECT_EQ(s->LingerOnOff, wsLingerOff);  // ResetDefaults did not run
  EXPECT_TRUE(peer.WaitClosed());
}

// Every route to a close, local or reported: its order of the state change and the close
// event, the close told once, and the handle forgotten.
TEST_F(WSocketEventsTest, EveryCloseRouteTellsTheCloseOnceInItsOrder) {
  const std::string lots(16 << 20, 'x');
  const struct {
    const char* Route;
    std::function<void(TProbeSocket&, test::TRawConn&)> Close;
    const char* Flow;
  } cases[] = {
      {"Close", [](TProbeSocket& S, test::TRawConn&) { S.Close(); }, "state 4>7,closed 0"},
      {"Abort", [](TProbeSocket& S, test::TRawConn&) { S.Abort(); }, "state 4>7,closed 0"},
      {"the peer's close", [](TProbeSocket&, test::TRawConn& P) { P.Close(); },
       "closed 0,state 4>7"},
      {"a reset met by a report",
       [](TProbeSocket& S, test::TRawConn&) {
         WSASetLastError(WSAECONNRESET);
         S.ReportSocketError("Receive");
       },
       "closed 10054,state 4>7,error"},
      {"a failed send",
       [&lots](TProbeSocket& S, test::TRawConn& P) {
         // Nothing is read, so the queue waits; the peer resets, and the next send meets the
         // reset before the loop has run its report.
         S.Send(lots.data(), static_cast<int>(lots.size()));
         P.Reset();
         S.Send("more", 4);
       },
       "state 4>7,closed 10054"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Route);
    auto* s = Make<TProbeSocket>();
    auto peer = ConnectPeer(*s);
    peer.SetRecvBuffer(4096);
    test::RunFor(20);
    test::TEventLog log;
    log.Attach(*s);
    c.Close(*s, peer);
    ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
    test::RunFor(30);
    EXPECT_EQ(log.Flow(), c.Flow);
    EXPECT_EQ(s->HSocket(), INVALID_SOCKET);
  }
}

// A handler that opens a new connection while the old one's close is being told keeps it:
// the old close's clean-up must not take the new handle with it.
TEST_F(WSocketEventsTest, AConnectFromTheCloseEventKeepsTheNewConnection) {
  auto* s = Make();
  auto peer = ConnectPeer(*s);
  test::RunFor(20);
  int connects = 0;
  s->OnSessionClosed = [&](TObject*, uint16_t) {
    if (connects++ > 0) return;
    s->SetAddr("127.0.0.1");
    s->SetPort(FListener.PortText());
    s->Connect();
  };
  s->Close();
  ASSERT_NE(s->HSocket(), INVALID_SOCKET);
  test::TRawConn second(FListener.Accept());
  ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsConnected; }));
  s->SendText("still here");
  EXPECT_EQ(second.ReadN(10), "still here");
  s->Close();
  EXPECT_EQ(connects, 2);  // the new connection's close is told too
}

#ifndef NDEBUG
// Deleting a socket from its own handler leaves the code that called the handler with a freed
// object; a debug build stops there and names the handler (Release is the way to do it).
TEST_F(WSocketEventsTest, DeletingASocketInsideItsHandlerStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* s = new TWSocket(nullptr);
        s->OnChangeState = [s](TObject*, TSocketState, TSocketState) { delete s; };
        s->SetAddr("127.0.0.1");
        s->SetPort("1");
        s->Connect();
      },
      "socket deleted inside its OnChangeState handler");
}
#endif

TEST_F(WSocketEventsTest, CloseReportDeliversPendingDataFirstEvenWithoutReceiveLoop) {
  for (bool noLoop : {false, true}) {
    SCOPED_TRACE(noLoop ? "wsoNoReceiveLoop" : "receive loop");
    auto* s = Make();
    if (noLoop) s->ComponentOptions = TWSocketOptions{wsoNoReceiveLoop};
    test::TEventLog log;
    log.Attach(*s);
    s->OnDataAvailable = [&](TObject*, uint16_t) {
      char c;
      if (s->Receive(&c, 1) == 1) log.Received += c;  // one byte per event
    };
    auto peer = ConnectPeer(*s);
    test::RunFor(20);
    peer.SendAll("hello");
    ASSERT_TRUE(BytesArrive(*s));
    PostReport(*s, FD_CLOSE);  // queued ahead of the read report the loop will harvest
    ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
    EXPECT_EQ(log.Received, "hello");
    EXPECT_EQ(log.Flow(), "state 7>1,state 1>3,state 3>4,connected 0,sent 0,closed 0,state 4>7");
  }
}

TEST_F(WSocketEventsTest, AHandlerThatClosesInsideAReportEndsThatReport) {
  // Closing from the data event of a close report: the close is announced once, by the Close.
  auto* s = Make();
  test::TEventLog log;
  log.Attach(*s);
  s->OnDataAvailable = [&](TObject*, uint16_t) {
    log.Received += s->ReceiveText();
    s->Close();
  };
  auto peer = ConnectPeer(*s);
  test::RunFor(20);
  peer.SendAll("bye");
  ASSERT_TRUE(BytesArrive(*s));
  PostReport(*s, FD_CLOSE);
  ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
  test::RunFor(20);
  EXPECT_EQ(log.Received, "bye");
  EXPECT_EQ(log.Count("closed 0"), 1) << log.Flow();

  // Closing from OnSessionConnected of a read report: the report delivers no data after it.
  auto* r = Make();
  test::TEventLog rlog;
  rlog.Attach(*r);
  r->OnSessionConnected = [&](TObject*, uint16_t) { r->Close(); };
  int dataEvents = 0;
  r->OnDataAvailable = [&](TObject*, uint16_t) { ++dataEvents; };
  r->SetAddr("127.0.0.1");
  r->SetPort(FListener.PortText());
  r->Connect();
  PostReport(*r, FD_READ);  // ahead of the connect report
  test::TRawConn peer2(FListener.Accept());
  ASSERT_TRUE(test::RunUntil([&] { return r->State() == wsClosed; }));
  test::RunFor(20);
  EXPECT_EQ(dataEvents, 0);
}

TEST_F(WSocketEventsTest, NoReceiveLoopServesOneEventPerReadReport) {
  auto* s = Make();
  s->ComponentOptions = TWSocketOptions{wsoNoReceiveLoop};
  int events = 0;
  auto peer = ConnectPeer(*s);
  s->OnDataAvailable = [&](TObject*, uint16_t) { ++events; };  // reads nothing
  peer.SendAll("abc");
  ASSERT_TRUE(BytesArrive(*s));
  test::RunFor(50);
  EXPECT_EQ(events, 1);  // unread data is not reported again
}

TEST_F(WSocketEventsTest, StaleAndPausedReportsAreIgnored) {
  auto* s = Make();
  test::TEventLog log;
  auto peer = ConnectPeer(*s);
  test::RunFor(20);
  log.Attach(*s);
  PostReport(*s, FD_CLOSE, 0, s->HSocket() + 100);  // a handle that is not ours
  test::RunFor(20);
  EXPECT_EQ(s->State(), wsConnected);
  s->Pause();
  PostReport(*s, FD_CLOSE);
  peer.SendAll("while paused");
  test::RunFor(30);
  EXPECT_EQ(s->State(), wsConnected);
  EXPECT_TRUE(log.Events.empty());
  s->Resume();  // what arrived meanwhile is reported now
  ASSERT_TRUE(test::RunUntil([&] { return log.Received == "while paused"; }));
}

// A handler that pauses gets no further OnDataAvailable in that report, even with bytes left;
// the rest, and the close that came behind them, wait for the resume and then come in order.
TEST_F(WSocketEventsTest, APauseInsideTheReceiveLoopHoldsTheRestAndTheCloseUntilResume) {
  auto* s = Make();
  auto peer = ConnectPeer(*s);
  test::RunFor(20);
  std::string got;
  int calls = 0;
  bool closed = false;
  s->OnDataAvailable = [&](TObject*, uint16_t) {
    ++calls;
    char buf[4];
    const int n = s->Receive(buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (calls == 1) s->Pause();
  };
  s->OnSessionClosed = [&](TObject*, uint16_t) { closed = true; };
  peer.SendAll("0123456789");
  peer.Close();
  ASSERT_TRUE(test::RunUntil([&] { return calls == 1; }));
  test::RunFor(50);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, "0123");
  EXPECT_FALSE(closed);
  s->Resume();
  ASSERT_TRUE(test::RunUntil([&] { return closed; }));
  EXPECT_EQ(got, "0123456789");
}

TEST_F(WSocketEventsTest, ReadBeforeConnectReportConnectsOnce) {
  auto* s = Make();
  test::TEventLog log;
  log.Attach(*s);
  s->SetAddr("127.0.0.1");
  s->SetPort(FListener.PortText());
  s->Connect();
  ASSERT_EQ(s->State(), wsConnecting);
  PostReport(*s, FD_READ);  // ahead of the connect report
  test::TRawConn peer(FListener.Accept());
  ASSERT_TRUE(test::RunUntil([&] { return log.Has("sent 0"); }));
  test::RunFor(20);
  EXPECT_EQ(log.Flow(), "state 7>1,state 1>3,state 3>4,connected 0,sent 0");
}

TEST_F(WSocketEventsTest, ExceptionInAHandlerAbortsUnlessTheBackgroundHandlerKeepsTheSocket) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "CanClose cleared" : "no OnBgException");
    auto* s = Make();
    auto peer = ConnectPeer(*s);
    std::string seen;
    s->OnSessionClosed = [](TObject*, uint16_t) { throw Exception("handler failed"); };
    if (keep) {
      s->OnBgException = [&](TObject*, Exception& E, bool& CanClose) {
        seen = E.Message();
        CanClose = false;
      };
    }
    PostReport(*s, FD_CLOSE);
    test::RunFor(30);
    if (keep) {
      EXPECT_EQ(seen, "handler failed");
      EXPECT_EQ(s->State(), wsConnected);
      EXPECT_NE(s->HSocket(), INVALID_SOCKET);
    } else {
      EXPECT_EQ(s->State(), wsClosed);
      EXPECT_TRUE(peer.WaitClosed());
    }
  }
}

TEST_F(WSocketEventsTest, TestExceptionMessageReachesTheBackgroundHandler) {
  auto* s = Make();
  std::string seen;
  bool isSocketException = false;
  s->OnBgException = [&](TObject*, Exception& E, bool&) {
    seen = E.Message();
    isSocketException = dynamic_cast<ESocketException*>(&E) != nullptr;
  };
  PostMessage(s->Handle(), WM_TRIGGER_EXCEPTION, 0, 0);
  ASSERT_TRUE(test::RunUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, "Test exception in WSocket");
  EXPECT_TRUE(isSocketException);
}

TEST_F(WSocketEventsTest, CloseDelayedAndReleaseFromAHandlerActAfterItReturns) {
  auto* s = Make();
  auto peer = ConnectPeer(*s);
  TSocketState afterCall = wsInvalidState;
  s->OnDataAvailable = [&](TObject*, uint16_t) {
    s->ReceiveText();
    s->CloseDelayed();
    afterCall = s->State();
  };
  peer.SendAll("x");
  ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
  EXPECT_EQ(afterCall, wsConnected);

  struct TWatched : TWSocket {
    using TWSocket::TWSocket;
    bool* Gone = nullptr;
    ~TWatched() override { *Gone = true; }
  };
  bool gone = false;
  auto* w = Make<TWatched>();
  w->Gone = &gone;
  auto peer2 = ConnectPeer(*w);
  bool goneInside = true;
  w->OnDataAvailable = [&](TObject* Sender, uint16_t) {
    auto* me = static_cast<TWSocket*>(Sender);
    me->ReceiveText();
    me->Release();
    goneInside = gone;
    me->SendText("still here");  // the object is alive until the handler has returned
  };
  Forget(w);
  peer2.SendAll("y");
  ASSERT_TRUE(test::RunUntil([&] { return gone; }));
  EXPECT_FALSE(goneInside);
  EXPECT_EQ(peer2.ReadN(10), "still here");
  EXPECT_TRUE(peer2.WaitClosed());
}

TEST_F(WSocketEventsTest, DestroyingAConnectedSocketClosesItWithoutTheCloseEvent) {
  auto* s = Make();
  test::TEventLog log;
  auto peer = ConnectPeer(*s);
  log.Attach(*s);
  Forget(s);
  delete s;
  EXPECT_FALSE(log.Has("closed 0"));
  EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(WSocketEventsTest, SocketsShareTheWindowClassUntilTheLastOneGoes) {
  auto* a = Make();
  auto* b = Make();
  EXPECT_EQ(WSocketCount(), 2);
  EXPECT_NE(a->Handle(), b->Handle());
  EXPECT_TRUE(IsWindowClassRegistered("XSocketWindowClass"));
  Forget(a);
  delete a;
  EXPECT_TRUE(IsWindowClassRegistered("XSocketWindowClass"));
  Forget(b);
  delete b;
  EXPECT_FALSE(IsWindowClassRegistered("XSocketWindowClass"));
  EXPECT_EQ(WSocketCount(), 0);
}

}  // namespace
}  // namespace qv
