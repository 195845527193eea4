// Synchronous waits that keep the message loop running.
#include <gtest/gtest.h>

#include "tests/support/SocketFixture.h"

namespace qv {
namespace {

using WSocketSyncTest = test::SocketFixture;

TEST_F(WSocketSyncTest, AFlagAlreadySetReturnsAtOnceWithoutPumping) {
  auto* s = Make();
  bool ran = false;
  s->OnBgException = [&](TObject*, Exception&, bool& CanClose) {
    ran = true;
    CanClose = false;
  };
  PostMessage(s->Handle(), WM_TRIGGER_EXCEPTION, 0, 0);
  bool flag = true;
  EXPECT_EQ(s->WaitForFlag(flag), 0);
  EXPECT_FALSE(ran);  // the queued message is still waiting
  TMessageLoop::Current().ProcessMessages();
  EXPECT_TRUE(ran);
}

TEST_F(WSocketSyncTest, AnEventDuringTheWaitSetsTheFlag) {
  auto* s = Make();
  bool connected = false;
  s->OnSessionConnected = [&](TObject*, uint16_t) { connected = true; };
  test::TRawListener listener;
  const int r = s->RunAndWait(connected, [&] {
    s->SetAddr("127.0.0.1");
    s->SetPort(listener.PortText());
    s->Connect();
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(s->State(), wsConnected);
}

TEST_F(WSocketSyncTest, RunAndWaitClearsTheFlagFirstAndAQuitEndsTheWait) {
  auto* s = Make();
  bool flag = true;
  PostQuitMessage(0);  // the application ends while we wait
  EXPECT_EQ(s->RunAndWait(flag), WSocketSyncTerminated);
  EXPECT_FALSE(flag);
  TMessageLoop::Current().ClearTerminated();

  s->MultiThreaded = true;  // the socket's own flag records the quit
  PostQuitMessage(0);
  EXPECT_EQ(s->WaitForFlag(flag), WSocketSyncTerminated);
  EXPECT_TRUE(s->Terminated());
  TMessageLoop::Current().ClearTerminated();
}

}  // namespace
}  // namespace qv
