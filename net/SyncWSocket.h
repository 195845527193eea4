// Public header (included through WSocket.h). TCustomSyncWSocket: waits for a flag that a
// socket event sets, while the message loop keeps running (so that event can happen).
#pragma once

#include <cstdint>
#include <functional>

#include "net/LineWSocket.h"

namespace qv {

// The wait ended because the application is ending, not because the flag was set.
constexpr int32_t WSocketSyncTerminated = 12001;

class TCustomSyncWSocket : public TCustomLineWSocket {
 public:
  using TCustomLineWSocket::TCustomLineWSocket;

  // Pumps messages until Flag is true (0) or the application or this socket's loop has seen a
  // quit (12001). There is no time limit; nothing is cancelled on termination.
  virtual int32_t WaitForFlag(bool& Flag);
  // Clears Flag, runs Method (which starts the operation whose event sets it), then waits.
  virtual int32_t RunAndWait(bool& Flag, const std::function<void()>& Method = nullptr);
};

}  // namespace qv
