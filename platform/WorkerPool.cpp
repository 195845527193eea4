/*
 * Runs queued work on detached threads made on demand, and carries calls back to the loop of the
 * thread that made a TLoopCalls. Serve counts itself in FIdle while it waits, so Run can choose
 * between waking an idle thread and starting another. TLoopCalls posts one window message per
 * queued call, and each message runs the oldest call.
 */
#include "platform/WorkerPool.h"

#include <thread>

#include "platform/HiddenWindow.h"

namespace qv {

void TWorkerPool::Run(std::function<void()> Work) {
  std::lock_guard<std::mutex> g(FLock);
  FWork.push_back(std::move(Work));
  // A thread is started only when none is waiting and fewer than FMost exist; otherwise the work
  // waits for a thread to come free.
  if (FIdle == 0 && FThreads < FMost) {
    ++FThreads;
    std::thread([this] { Serve(); }).detach();
  } else {
    FWake.notify_one();
  }
}

size_t TWorkerPool::Threads() {
  std::lock_guard<std::mutex> g(FLock);
  return FThreads;
}

void TWorkerPool::Serve() {
  std::unique_lock<std::mutex> lk(FLock);
  for (;;) {
    ++FIdle;
    FWake.wait(lk, [this] { return !FWork.empty(); });
    --FIdle;
    std::function<void()> work = std::move(FWork.front());
    FWork.pop_front();
    // The lock is released while the work runs, so Run and the other threads are not held up by
    // it.
    lk.unlock();
    work();
    lk.lock();
  }
}

namespace {
constexpr UINT WM_LOOP_CALL = WM_USER + 0x51;
}

TLoopCalls::TLoopCalls() : FWindow(AllocateHWnd(this)) {}

TLoopCalls::~TLoopCalls() { DeallocateHWnd(FWindow); }

TLoopCalls::TPost TLoopCalls::Poster() const {
  return [queue = FQueue, window = FWindow](std::function<void()> Call) {
    {
      std::lock_guard<std::mutex> g(queue->Lock);
      queue->Calls.push_back(std::move(Call));
    }
    PostMessage(window, WM_LOOP_CALL, 0, 0);  // dropped once the window has gone
  };
}

void TLoopCalls::WindowProc(TMessage& Msg) {
  if (Msg.Msg != WM_LOOP_CALL) return;
  std::function<void()> call;
  {
    std::lock_guard<std::mutex> g(FQueue->Lock);
    if (FQueue->Calls.empty()) return;
    call = std::move(FQueue->Calls.front());
    FQueue->Calls.pop_front();
  }
  call();  // may delete this object: nothing of it is touched after
}

}  // namespace qv
