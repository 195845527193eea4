// Test support for the window tests: run Qt's loop (and through the bridge the sockets' loop)
// until a predicate holds or a bound passes.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>

namespace qv::test {

inline bool PumpUntil(const std::function<bool()>& Done, int BoundMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!Done()) {
    if (timer.elapsed() > BoundMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace qv::test
