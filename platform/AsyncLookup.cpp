#include "platform/AsyncLookup.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/HiddenWindow.h"
#include "platform/WsaErrors.h"

namespace qv {

namespace {

constexpr size_t kMaxWorkers = 4;

struct TRequest {
  HWND Window;
  UINT Msg;
  bool Done = false;
  std::optional<THostEntry> Entry;
};

// Lives for the whole process: workers may still be inside a lookup when main returns.
class TLookupService {
 public:
  TLookupHandle Start(HWND Window, UINT Msg, std::function<std::optional<THostEntry>(int&)> Job) {
    std::lock_guard<std::mutex> g(FLock);
    TLookupHandle h = FNext++;
    FRequests.emplace(h, TRequest{Window, Msg, false, std::nullopt});
    FJobs.push_back({h, std::move(Job)});
    if (FIdle == 0 && FWorkers < kMaxWorkers) {
      ++FWorkers;
      std::thread([this] { Work(); }).detach();
    } else {
      FWake.notify_one();
    }
    return h;
  }

  int Cancel(TLookupHandle H) {
    std::lock_guard<std::mutex> g(FLock);
    if (FRequests.erase(H) == 0) {
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
    return 0;
  }

  std::optional<THostEntry> Take(TLookupHandle H) {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FRequests.find(H);
    if (it == FRequests.end() || !it->second.Done) return std::nullopt;
    auto entry = std::move(it->second.Entry);
    FRequests.erase(it);
    return entry;
  }

  size_t Pending() {
    std::lock_guard<std::mutex> g(FLock);
    return FRequests.size();
  }

 private:
  struct TJob {
    TLookupHandle Handle;
    std::function<std::optional<THostEntry>(int&)> Run;
  };

  void Work() {
    std::unique_lock<std::mutex> lk(FLock);
    for (;;) {
      ++FIdle;
      FWake.wait(lk, [this] { return !FJobs.empty(); });
      --FIdle;
      TJob job = std::move(FJobs.front());
      FJobs.pop_front();
      if (!FRequests.count(job.Handle)) continue;  // cancelled before it started
      lk.unlock();
      int error = 0;
      auto entry = job.Run(error);
      lk.lock();
      auto it = FRequests.find(job.Handle);
      if (it == FRequests.end()) continue;  // cancelled meanwhile: the result goes nowhere
      it->second.Done = true;
      it->second.Entry = std::move(entry);
      // The result waits for its taker; a window that is gone will never take it.
      if (!PostMessage(it->second.Window, it->second.Msg, job.Handle,
                       WSAMakeSelectReply(0, error)))
        FRequests.erase(it);
    }
  }

  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TJob> FJobs;
  std::unordered_map<TLookupHandle, TRequest> FRequests;
  TLookupHandle FNext = 1;
  size_t FWorkers = 0;
  size_t FIdle = 0;
};

TLookupService& Service() {
  static auto* s = new TLookupService();
  return *s;
}

}  // namespace

namespace {
// Runs Lookup on a worker; its failure is the worker thread's last error.
template <typename TLookup>
TLookupHandle StartLookup(HWND Window, UINT Msg, TLookup Lookup) {
  return Service().Start(Window, Msg, [Lookup](int& Error) {
    auto entry = Lookup();
    Error = entry ? 0 : WSAGetLastError();
    return entry;
  });
}
}  // namespace

TLookupHandle WSAAsyncGetHostByName(HWND Window, UINT Msg, const std::string& Name) {
  return StartLookup(Window, Msg, [Name] { return GetHostByName(Name); });
}

TLookupHandle WSAAsyncGetHostByAddr(HWND Window, UINT Msg, uint32_t Addr) {
  return StartLookup(Window, Msg, [Addr] { return GetHostByAddr(Addr); });
}

int WSACancelAsyncRequest(TLookupHandle Handle) { return Service().Cancel(Handle); }

std::optional<THostEntry> TakeAsyncLookupResult(TLookupHandle Handle) {
  return Service().Take(Handle);
}

size_t PendingAsyncLookups() { return Service().Pending(); }

}  // namespace qv
