#include "app/LoopBridge.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include "base/Scope.h"
#include "platform/MessageLoop.h"

namespace qv {

namespace {
int gRoundDepth = 0;
}

TLoopBridge::TLoopBridge(QObject* Parent)
    : QObject(Parent),
      FNotifier(
          new QSocketNotifier(TMessageLoop::Current().PollFd(), QSocketNotifier::Read, this)) {
  connect(FNotifier, &QSocketNotifier::activated, this, &TLoopBridge::RunRound);
}

TLoopBridge::~TLoopBridge() = default;

bool TLoopBridge::InSocketEvent() { return gRoundDepth > 0; }

void TLoopBridge::RunRound() {
  // A handler that pumps (Flush, WaitForFlag, a blocking close) runs our loop itself; were the
  // notifier live, a Qt event processed in such a pump could start another round inside it.
  FNotifier->setEnabled(false);
  bool quit;
  {
    TScopedDepth inRound(gRoundDepth);
    quit = TMessageLoop::Current().WaitAndDispatch(0);
  }
  FNotifier->setEnabled(true);
  if (quit) QCoreApplication::quit();
}

}  // namespace qv
