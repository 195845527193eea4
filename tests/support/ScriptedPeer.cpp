/*
 * A worker thread runs the script, started in the constructor's initialiser list. FThread is the
 * last member, so the listener and script exist before Run begins. Received and Finished read the
 * mutex-guarded state from the test's thread. The destructor sets FStop and joins.
 */
#include "tests/support/ScriptedPeer.h"

#include <chrono>

namespace qv::test {

TScriptedPeer::TScriptedPeer(std::vector<TStep> Script, bool Ipv6)
    : FListener(Ipv6), FScript(std::move(Script)), FThread([this] { Run(); }) {}

TScriptedPeer::~TScriptedPeer() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStop = true;
  }
  // Join waits out the linger loop in Run, which checks FStop about every 10 ms.
  FThread.join();
}

void TScriptedPeer::Run() {
  // If no client connects within 10 s, conn is invalid, every step is skipped, and FDone is still
  // set.
  TRawConn conn(FListener.Accept(10000));
  for (const TStep& step : FScript) {
    // After a Close step or a failed accept, the remaining steps are skipped.
    if (!conn.Valid()) break;
    switch (step.Kind) {
      case TStep::Read: {
        std::string got = conn.ReadN(step.Count, 5000);
        std::lock_guard<std::mutex> g(FLock);
        FReceived += got;
        break;
      }
      case TStep::Write:
        conn.SendAll(step.Bytes);
        break;
      case TStep::Pause:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.Ms));
        break;
      case TStep::Close:
        conn.Close();
        break;
    }
  }
  {
    std::lock_guard<std::mutex> g(FLock);
    FDone = true;
  }
  // Keep the connection until the other side closes or the test is done with the peer.
  for (int i = 0; conn.Valid() && i < 300; ++i) {
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FStop) break;
    }
    // At most 300 passes of about 10 ms each keep the connection for roughly 3 s. FStop or the
    // peer closing ends the loop sooner.
    if (conn.WaitClosed(10)) break;
  }
}

std::string TScriptedPeer::Received() {
  std::lock_guard<std::mutex> g(FLock);
  return FReceived;
}

bool TScriptedPeer::Finished(int BoundMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FDone) return true;
    }
    // The deadline is checked after FDone, so a finished script is reported even when BoundMs is
    // 0.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace qv::test
