// Test support: a fixture that makes sockets, connects them to a loopback peer and frees them
// at the end (a socket a test frees itself is handed back with Forget).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "net/WSocket.h"
#include "platform/AsyncLookup.h"
#include "tests/support/EventLog.h"
#include "tests/support/LoopDriver.h"
#include "tests/support/RawPeer.h"

namespace qv::test {

class SocketFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto* s : FOwned) delete s;
    FOwned.clear();
    TMessageLoop::Current().ProcessMessages();
    EXPECT_EQ(WSocketCount(), 0) << "a socket object leaked";
    EXPECT_EQ(TMessageLoop::Current().WindowCount(), 0u) << "a hidden window leaked";
    EXPECT_EQ(PendingAsyncLookups(), 0u) << "a lookup outlived its socket";
  }

  template <typename T = TWSocket>
  T* Make() {
    auto* s = new T(nullptr);
    FOwned.push_back(s);
    return s;
  }
  void Forget(TCustomWSocket* S) {
    FOwned.erase(std::remove(FOwned.begin(), FOwned.end(), S), FOwned.end());
  }

  // Connects S to FListener and returns the accepted far end once S is connected.
  TRawConn ConnectPeer(TCustomWSocket& S) {
    S.SetAddr("127.0.0.1");
    S.SetPort(FListener.PortText());
    S.Connect();
    TRawConn peer(FListener.Accept());
    EXPECT_TRUE(RunUntil([&] { return S.State() == wsConnected; }));
    return peer;
  }

  // Reads N bytes from a raw peer while the loop keeps running (the server may be on it).
  std::string ReadRunning(TRawConn& Peer, size_t N, int BoundMs = 5000) {
    std::string got;
    RunUntil(
        [&] {
          got += Peer.ReadN(N - got.size(), 1);
          return got.size() >= N;
        },
        BoundMs);
    return got;
  }
  // True once the raw peer sees the connection closed, with the loop running meanwhile.
  bool ClosedRunning(TRawConn& Peer, int BoundMs = 5000) {
    return RunUntil([&] { return Peer.WaitClosed(1); }, BoundMs);
  }

  TRawListener FListener;
  std::vector<TCustomWSocket*> FOwned;
};

}  // namespace qv::test
