// Public header. A few threads for work that blocks (the system's name services, HTTP, scrypt),
// so that the loop never waits for it. Threads are made as work comes, up to a bound, and then
// kept; work beyond them waits its turn. A pool lives for the whole process (make it with new
// and never free it): a worker may still be inside its work when main returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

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

}  // namespace qv
