// Public header. One thread, two loops: the Qt event loop runs the program and watches our
// message loop's descriptor; when it turns readable, one round of our loop runs (readiness
// reports and posted messages of every socket). A round that leaves work behind makes the
// descriptor readable again, so Qt's own events get their turn between rounds even while a
// relay is busy.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace qv {

class TLoopBridge : public QObject {
  Q_OBJECT

 public:
  explicit TLoopBridge(QObject* Parent = nullptr);
  ~TLoopBridge() override;

  // True while a round of our loop runs, that is inside some socket's event. Modal dialogs
  // must not open then: their nested loop would run Qt's events under a half-done handler.
  static bool InSocketEvent();

 private:
  void RunRound();
  QSocketNotifier* FNotifier;
};

}  // namespace qv
