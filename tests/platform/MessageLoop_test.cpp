#include "platform/MessageLoop.h"

#include <gtest/gtest.h>
#include <poll.h>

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
  EXPECT_EQ(TMessageLoop::Current().QueuedCount(), 0u);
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
  pollfd p{loop.PollFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 2000), 1);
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
