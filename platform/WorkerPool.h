// Public header. A few threads for work that blocks (the system's name services, HTTP, scrypt),
// so that the loop never waits for it. Threads are made as work comes, up to a bound, and then
// kept; work beyond them waits its turn. A pool lives for the whole process (make it with new
// and never free it): a worker may still be inside its work when main returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/MessageLoop.h"

namespace qv {

class TWorkerPool {
 public:
  explicit TWorkerPool(size_t MostThreads) : FMost(MostThreads) {}
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // Work runs on a worker; it tells its outcome itself (PostMessage to a window, say).
  void Run(std::function<void()> Work);
  // The threads made so far.
  size_t Threads();

 private:
  void Serve();

  const size_t FMost;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FWork;
  size_t FThreads = 0;
  size_t FIdle = 0;
};

// Calls handed in from any thread and run on the loop of the thread that made this, in the order
// they came: how work done on a worker tells its outcome to the loop. Calls still waiting when
// it goes are dropped, so none runs on an object that has gone with it.
class TLoopCalls final : IWindowTarget {
 public:
  using TPost = std::function<void(std::function<void()> Call)>;

  TLoopCalls();
  ~TLoopCalls();
  TLoopCalls(const TLoopCalls&) = delete;
  TLoopCalls& operator=(const TLoopCalls&) = delete;

  // What hands a call in, for a worker to keep: valid on any thread, and harmless once this
  // object has gone.
  TPost Poster() const;

 private:
  struct TQueue {
    std::mutex Lock;
    std::deque<std::function<void()>> Calls;
  };
  void WindowProc(TMessage& Msg) override;

  std::shared_ptr<TQueue> FQueue = std::make_shared<TQueue>();
  HWND FWindow = 0;
};

}  // namespace qv
