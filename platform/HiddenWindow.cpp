#include "platform/HiddenWindow.h"

#include <atomic>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/Readiness.h"

namespace qv {

namespace {

std::atomic<HWND> gNextHandle{1};

// Which loop each window lives on, for posts from other threads. A loop removes its windows
// under this lock before it goes away, so a poster never reaches a destroyed loop.
std::mutex gRegistryLock;
std::unordered_map<HWND, TMessageLoop*>& Registry() {
  static auto* r = new std::unordered_map<HWND, TMessageLoop*>();
  return *r;
}

std::mutex gClassLock;
std::set<std::string>& Classes() {
  static auto* c = new std::set<std::string>();
  return *c;
}

}  // namespace

void ForgetLoopWindows(TMessageLoop* Loop) {
  std::lock_guard<std::mutex> g(gRegistryLock);
  auto& reg = Registry();
  for (auto it = reg.begin(); it != reg.end();) {
    if (it->second == Loop)
      it = reg.erase(it);
    else
      ++it;
  }
}

HWND AllocateHWnd(IWindowTarget* Target) {
  if (!Target) return 0;
  TMessageLoop& loop = TMessageLoop::Current();
  HWND h = gNextHandle.fetch_add(1);
  loop.AddWindow(h, Target);
  std::lock_guard<std::mutex> g(gRegistryLock);
  Registry()[h] = &loop;
  return h;
}

bool DeallocateHWnd(HWND Handle) {
  TMessageLoop* loop = TMessageLoop::CurrentIfAny();
  std::lock_guard<std::mutex> g(gRegistryLock);
  auto it = Registry().find(Handle);
  if (it == Registry().end() || it->second != loop) return false;
  Registry().erase(it);
  loop->RemoveWindow(Handle);
  return true;
}

bool IsWindow(HWND Handle) {
  std::lock_guard<std::mutex> g(gRegistryLock);
  return Registry().count(Handle) != 0;
}

bool PostMessage(HWND Handle, UINT Msg, WPARAM WParam, LPARAM LParam) {
  TMessage m{Handle, Msg, WParam, LParam};
  // A window of the calling thread is found in its own loop, without the process-wide lock:
  // sockets post to themselves on every send that drains the queue.
  TMessageLoop* own = TMessageLoop::CurrentIfAny();
  if (own && own->HasWindow(Handle)) {
    own->Enqueue(m, own->Readiness().RegIdForPost(Handle, Msg, WParam), 0);
    return true;
  }
  std::lock_guard<std::mutex> g(gRegistryLock);
  auto it = Registry().find(Handle);
  if (it == Registry().end()) return false;
  it->second->Enqueue(m, 0, 0);
  return true;
}

bool RegisterWindowClass(const std::string& Name) {
  std::lock_guard<std::mutex> g(gClassLock);
  return Classes().insert(Name).second;
}

bool UnregisterWindowClass(const std::string& Name) {
  std::lock_guard<std::mutex> g(gClassLock);
  return Classes().erase(Name) != 0;
}

bool IsWindowClassRegistered(const std::string& Name) {
  std::lock_guard<std::mutex> g(gClassLock);
  return Classes().count(Name) != 0;
}

}  // namespace qv
