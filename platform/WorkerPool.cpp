#include "platform/WorkerPool.h"

#include <thread>

namespace qv {

void TWorkerPool::Run(std::function<void()> Work) {
  std::lock_guard<std::mutex> g(FLock);
  FWork.push_back(std::move(Work));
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
    lk.unlock();
    work();
    lk.lock();
  }
}

}  // namespace qv
