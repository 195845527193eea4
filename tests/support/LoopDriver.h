// Test support: drives the calling thread's message loop until a condition holds or a bound
// passes. Never a bare sleep, never a hang.
#pragma once

#include <chrono>

#include "platform/MessageLoop.h"

namespace qv::test {

template <typename Pred>
bool RunUntil(Pred P, int BoundMs = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
  while (!P()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    TMessageLoop::Current().WaitAndDispatch(10);
  }
  return true;
}

// Runs the loop for a while, to show that something does NOT happen.
inline void RunFor(int Ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (std::chrono::steady_clock::now() < deadline) TMessageLoop::Current().WaitAndDispatch(5);
}

}  // namespace qv::test
