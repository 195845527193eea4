// Test support: a loopback peer on its own thread that follows a script, for what a real peer
// will not do on demand (answer in pieces, answer and send data in one write, close at a
// chosen moment). It accepts one connection and runs the steps in order.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RawPeer.h"

namespace qv::test {

struct TStep {
  enum TKind { Read, Write, Pause, Close } Kind;
  size_t Count = 0;   // Read: bytes to wait for
  std::string Bytes;  // Write: bytes to send in one call
  int Ms = 0;         // Pause
};

inline TStep ReadBytes(size_t N) { return {TStep::Read, N, {}, 0}; }
inline TStep WriteBytes(std::string B) { return {TStep::Write, 0, std::move(B), 0}; }
inline TStep PauseMs(int Ms) { return {TStep::Pause, 0, {}, Ms}; }
inline TStep CloseConn() { return {TStep::Close, 0, {}, 0}; }

class TScriptedPeer {
 public:
  explicit TScriptedPeer(std::vector<TStep> Script, bool Ipv6 = false);
  ~TScriptedPeer();
  uint16_t Port() const { return FListener.Port(); }
  std::string PortText() const { return FListener.PortText(); }
  // Every byte the peer has read so far, in order.
  std::string Received();
  // Blocks until every step of the script has run (or BoundMs passed).
  bool Finished(int BoundMs = 5000);

 private:
  void Run();
  TRawListener FListener;
  std::vector<TStep> FScript;
  std::mutex FLock;
  std::string FReceived;
  bool FDone = false;
  bool FStop = false;  // set when the test is done with the peer
  std::thread FThread;
};

}  // namespace qv::test
