#include "platform/MessageLoop.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>
#include <vector>

#include "platform/HiddenWindow.h"
#include "tests/support/LoopDriver.h"

namespace qv {
namespace {

struct TRecorder final : IWindowTarget {
  std::vector<UINT> Seen;
  std::function<void(TMessage&)> Also;
  void WindowProc(TMessage& M) override {
    Seen.push_back(M.Msg);
    if (Also) Also(M);
  }
};

TEST(MessageLoopTest, PostNeverRunsInlineAndKeepsOrder) {
  TRecorder r;
  HWND h = AllocateHWnd(&r);
  ASSERT_NE(h, 0u);
  PostMessage(h, WM_USER + 7, 0, 0);
  PostMessage(h, WM_USER + 8, 0, 0);
  EXPECT_TRUE(r.Seen.empty());
  TMessageLoop::Current().ProcessMessages();
  EXPECT_EQ(r.Seen, (std::vector<UINT>{WM_USER + 7, WM_USER + 8}));
  DeallocateHWnd(h);
}

TEST(MessageLoopTest, PostsFromAHandlerRunInALaterRoundOfTheSamePump) {
  TRecorder r;
  HWND h = AllocateHWnd(&r);
  int reposts = 3;
  r.Also = [&](TMessage&) {
    if (reposts-- > 0) PostMessage(h, WM_USER + 1, 0, 0);
  };
  PostMessage(h, WM_USER + 1, 0, 0);
  EXPECT_FALSE(TMessageLoop::Current().ProcessMessages());
  EXPECT_EQ(r.Seen.size(), 4u);
#ifndef _WIN32
  EXPECT_EQ(TMessageLoop::Current().QueuedCount(), 0u);
#endif
  DeallocateHWnd(h);
}

TEST(MessageLoopTest, RunNeverSleepsOnWhatItsOwnHandlersPosted) {
  TRecorder r;
  HWND h = AllocateHWnd(&r);
  int reposts = 3;
  r.Also = [&](TMessage&) {
    if (reposts-- > 0)
      PostMessage(h, WM_USER + 1, 0, 0);
    else
      PostQuitMessage(4);
  };
  PostMessage(h, WM_USER + 1, 0, 0);
  EXPECT_EQ(TMessageLoop::Current().Run(), 4);  // a step that slept on its posts would hang here
  EXPECT_EQ(r.Seen.size(), 4u);
  TMessageLoop::Current().ClearTerminated();
  DeallocateHWnd(h);
}

TEST(MessageLoopTest, TimersRepeatUntilKilledAndNeverPileUp) {
  TMessageLoop& loop = TMessageLoop::Current();
  TRecorder r;
  HWND h = AllocateHWnd(&r);
  std::vector<WPARAM> ids;
  r.Also = [&](TMessage& M) {
    if (M.Msg == WM_TIMER) ids.push_back(M.WParam);
  };
  EXPECT_EQ(SetTimer(h, 7, 10), 7u);
  EXPECT_EQ(SetTimer(h + 1000, 7, 2), 0u);  // no such window here
  EXPECT_TRUE(test::RunUntil([&] { return ids.size() >= 3; }));
  EXPECT_EQ(ids, std::vector<WPARAM>(ids.size(), 7));

  // A loop that stays away for many periods finds one message, not one per period.
  ids.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  loop.ProcessMessages();
  EXPECT_EQ(ids.size(), 1u);

  // Killed by a handler in the round that holds its message: that message is not dispatched,
  // and nothing more comes.
  ids.clear();
  bool killed = false;
  r.Also = [&](TMessage& M) {
    if (M.Msg == WM_USER + 3) killed = KillTimer(h, 7);
    if (M.Msg == WM_TIMER) ids.push_back(M.WParam);
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
#ifndef _WIN32
  pollfd p{loop.PollFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 1);  // a due timer wakes a loop that watches the descriptor
#endif
  PostMessage(h, WM_USER + 3, 0, 0);
  loop.ProcessMessages();
  EXPECT_TRUE(killed);
  EXPECT_FALSE(KillTimer(h, 7));
  test::RunFor(30);
  EXPECT_TRUE(ids.empty());
  // Set again by a handler in the round that holds its message: that message is of the old
  // timer, and the restarted one comes a whole period later.
  EXPECT_EQ(SetTimer(h, 7, 5), 7u);
  r.Also = [&](TMessage& M) {
    if (M.Msg == WM_USER + 4) SetTimer(h, 7, 60 * 1000);
    if (M.Msg == WM_TIMER) ids.push_back(M.WParam);
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  PostMessage(h, WM_USER + 4, 0, 0);
  loop.ProcessMessages();
  test::RunFor(20);
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(KillTimer(h, 7));
  // One posted by hand is an ordinary message, timer or not.
  PostMessage(h, WM_TIMER, 9, 0);
  loop.ProcessMessages();
  EXPECT_EQ(ids, std::vector<WPARAM>{9});
  ids.clear();

  // A released window takes its timers with it.
  EXPECT_EQ(SetTimer(h, 8, 1), 8u);
  DeallocateHWnd(h);
  test::RunFor(10);
  EXPECT_TRUE(ids.empty());
  EXPECT_FALSE(KillTimer(h, 8));
}

// Timers of many windows come in the order they fall due, whatever was restarted, killed or
// released before: a restarted timer is due only at its new time, a killed or released one never.
TEST(MessageLoopTest, TimersOfManyWindowsComeInTheOrderTheyFallDue) {
  std::vector<std::pair<char, WPARAM>> fired;
  struct TNamed final : IWindowTarget {
    TNamed(char N, std::vector<std::pair<char, WPARAM>>& F) : Name(N), Fired(F) {}
    char Name;
    std::vector<std::pair<char, WPARAM>>& Fired;
    void WindowProc(TMessage& M) override {
      if (M.Msg == WM_TIMER) Fired.emplace_back(Name, M.WParam);
    }
  } a('a', fired), b('b', fired), c('c', fired), d('d', fired);
  const HWND ha = AllocateHWnd(&a), hb = AllocateHWnd(&b), hc = AllocateHWnd(&c),
             hd = AllocateHWnd(&d);
  SetTimer(ha, 1, 40);
  SetTimer(hb, 1, 10);
  SetTimer(hb, 2, 45);
  SetTimer(hc, 1, 15);
  SetTimer(hd, 1, 5);
  SetTimer(hb, 1, 70);  // restarted: no longer the first
  EXPECT_TRUE(KillTimer(hc, 1));
  DeallocateHWnd(hd);
  ASSERT_TRUE(test::RunUntil([&] { return fired.size() >= 3; }));
  KillTimer(ha, 1);
  KillTimer(hb, 1);
  KillTimer(hb, 2);
  EXPECT_EQ(fired, (std::vector<std::pair<char, WPARAM>>{{'a', 1}, {'b', 2}, {'b', 1}}));
  for (HWND h : {ha, hb, hc}) DeallocateHWnd(h);
}

TEST(MessageLoopTest, MessagesForAReleasedWindowAreDroppedAndHandlesAreNotReused) {
  auto* r = new TRecorder;
  HWND h = AllocateHWnd(r);
  PostMessage(h, WM_USER + 5, 0, 0);
  DeallocateHWnd(h);
  delete r;  // the queued message must not reach the freed target (ASan would say so)
  TMessageLoop::Current().ProcessMessages();
  EXPECT_FALSE(PostMessage(h, WM_USER, 0, 0));
  TRecorder r2;
  HWND h2 = AllocateHWnd(&r2);
  EXPECT_NE(h2, h);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_TRUE(IsWindow(h2));
  DeallocateHWnd(h2);
}

TEST(MessageLoopTest, PostFromAnotherThreadWakesTheLoopAndThePollFd) {
  TRecorder r;
  HWND h = AllocateHWnd(&r);
  TMessageLoop& loop = TMessageLoop::Current();
  loop.ProcessMessages();
  std::thread t([h] { PostMessage(h, WM_USER + 9, 1, 2); });
  t.join();
#ifndef _WIN32
  pollfd p{loop.PollFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 2000), 1);
#endif
  EXPECT_TRUE(test::RunUntil([&] { return !r.Seen.empty(); }));
  EXPECT_EQ(r.Seen.front(), WM_USER + 9);
  DeallocateHWnd(h);
}

TEST(MessageLoopTest, QuitIsSeenByEachModeAndNotDispatched) {
  TMessageLoop& loop = TMessageLoop::Current();
  PostQuitMessage(0);
  EXPECT_TRUE(loop.ProcessMessages());
  EXPECT_TRUE(loop.Terminated());
  loop.ClearTerminated();

  TRecorder r;
  HWND h = AllocateHWnd(&r);
  PostMessage(h, WM_USER + 2, 0, 0);
  PostQuitMessage(3);
  EXPECT_EQ(loop.Run(), 3);
  EXPECT_EQ(r.Seen, std::vector<UINT>{WM_USER + 2});
  loop.ClearTerminated();
  DeallocateHWnd(h);
}

TEST(MessageLoopTest, WindowClassesAreProcessWide) {
  EXPECT_FALSE(IsWindowClassRegistered("TestClass"));
  EXPECT_TRUE(RegisterWindowClass("TestClass"));
  EXPECT_FALSE(RegisterWindowClass("TestClass"));
  bool seen = false;
  std::thread([&] { seen = IsWindowClassRegistered("TestClass"); }).join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(UnregisterWindowClass("TestClass"));
  EXPECT_FALSE(IsWindowClassRegistered("TestClass"));
}

}  // namespace
}  // namespace qv
