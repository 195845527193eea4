// The sockets' loop inside Qt's: rounds run from Qt's loop, never inside one another, and a
// dialog asked for inside a socket event waits until the event is over.
#include "app/LoopBridge.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/QtMessageBoxes.h"
#include "platform/HiddenWindow.h"
#include "platform/MessageBox.h"
#include "tests/app/QtPump.h"

namespace qv {
namespace {

constexpr UINT kPing = WM_USER + 77;

// A hidden window that runs a handler for each message it gets.
class TTarget : public IWindowTarget {
 public:
  explicit TTarget(std::function<void(TMessage&)> Handler)
      : FHandler(std::move(Handler)), FHandle(AllocateHWnd(this)) {}
  ~TTarget() { DeallocateHWnd(FHandle); }
  void WindowProc(TMessage& Msg) override { FHandler(Msg); }
  HWND Handle() const { return FHandle; }

 private:
  std::function<void(TMessage&)> FHandler;
  HWND FHandle;
};

using test::PumpUntil;

TEST(LoopBridgeTest, AHandlerThatLetsQtRunIsNeverEnteredAgainByTheNextMessage) {
  TLoopBridge bridge;
  int depth = 0, deepest = 0, handled = 0;
  TTarget target([&](TMessage&) {
    ++depth;
    deepest = std::max(deepest, depth);
    if (handled++ == 0) {
      EXPECT_TRUE(TLoopBridge::InSocketEvent());
      // Posted from another thread, so that the loop's descriptor turns readable at once.
      std::thread([&] { PostMessage(target.Handle(), kPing, 0, 0); }).join();
      // A pump of Qt's own (as a nested dialog or a Flush through Qt would run).
      QElapsedTimer t;
      t.start();
      while (t.elapsed() < 100) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    --depth;
  });
  PostMessage(target.Handle(), kPing, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return handled == 2; }));
  EXPECT_EQ(deepest, 1);
  EXPECT_FALSE(TLoopBridge::InSocketEvent());
}

TEST(LoopBridgeTest, AnErrorRaisedInsideASocketEventIsShownAfterIt) {
  TLoopBridge bridge;
  InstallQtMessageBoxes();
  bool answered = false, eventOver = false;
  TTarget target([&](TMessage&) {
    answered = ShowMessageBox(mbError, "the mail server went away");
    EXPECT_FALSE(QApplication::activeModalWidget());  // not opened inside the event
    eventOver = true;
  });
  PostMessage(target.Handle(), kPing, 0, 0);
  QString shown;
  // The dialog opens from Qt's loop; read it and press OK.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      EXPECT_TRUE(eventOver);
      shown = box->windowTitle() + "|" + box->text();
      EXPECT_EQ(box->icon(), QMessageBox::Critical);
      box->accept();
    }
  });
  poll.start(10);
  EXPECT_TRUE(PumpUntil([&] { return !shown.isEmpty(); }));
  EXPECT_TRUE(answered);
  EXPECT_EQ(shown, "Quorvel V2.0|the mail server went away");
  SetMessageBoxService({});
}

// Any exception, not only the socket layer's own: reported once, the rest of the round still
// dispatched, and the bridge still runs later rounds.
TEST(LoopBridgeTest, AHandlerThatThrowsIsReportedOnceAndTheLoopGoesOn) {
  TLoopBridge bridge;
  std::vector<std::string> shown;
  SetMessageBoxService([&](TMessageBoxKind, const std::string& Text) {
    shown.push_back(Text);
    return true;
  });
  std::vector<int> seen;
  TTarget target([&](TMessage& M) {
    seen.push_back(static_cast<int>(M.WParam));
    if (M.WParam == 1) throw std::runtime_error("handler gave up");
  });
  PostMessage(target.Handle(), kPing, 1, 0);
  PostMessage(target.Handle(), kPing, 2, 0);
  EXPECT_TRUE(PumpUntil([&] { return seen.size() == 2; }));
  PostMessage(target.Handle(), kPing, 3, 0);
  EXPECT_TRUE(PumpUntil([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(shown, std::vector<std::string>{"handler gave up"});
  SetMessageBoxService({});
}

}  // namespace
}  // namespace qv
