// TCustomSyncWSocket: synchronous waits on top of the message loop.
#include "net/SyncWSocket.h"

namespace qv {

namespace {
constexpr int kIdleWaitMs = 10;
}

int32_t TCustomSyncWSocket::WaitForFlag(bool& Flag) {
  for (;;) {
    if (Flag) return 0;
    if (TMessageLoop::Current().Terminated() || FTerminated) return WSocketSyncTerminated;
    PumpMessages();
    // Instead of yielding and pumping again at once, sleep in the loop until something
    // arrives (or a short while passes): the same events run, without burning a core.
    if (!Flag) WaitForMessages(kIdleWaitMs);
  }
}

int32_t TCustomSyncWSocket::RunAndWait(bool& Flag, const std::function<void()>& Method) {
  Flag = false;
  if (Method) Method();
  return WaitForFlag(Flag);
}

}  // namespace qv
