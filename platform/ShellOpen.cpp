#ifdef _WIN32
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/HiddenWindow.h"
#include "platform/ShellOpen.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace qv {

namespace {

constexpr UINT WM_OPENER_ENDED = WM_USER + 1;

#ifdef _WIN32
// What ShellExecute returned (a number above 32 is success).
TShellOpenError ErrorOfStatus(int Status) {
  switch (Status) {
    case 0:
    case SE_ERR_OOM:
      return TShellOpenError::NotStarted;
    case SE_ERR_FNF:
    case SE_ERR_PNF:
      return TShellOpenError::NoSuchFile;
    case SE_ERR_NOASSOC:
    case SE_ERR_ASSOCINCOMPLETE:
      return TShellOpenError::NoProgram;
    default:
      return TShellOpenError::Other;
  }
}
constexpr int kOpened = 0;  // the status a watch is told for success
#else
// xdg-open's wait status.
TShellOpenError ErrorOfStatus(int Status) {
  if (!WIFEXITED(Status)) return TShellOpenError::Other;
  switch (WEXITSTATUS(Status)) {
    case 2:
      return TShellOpenError::NoSuchFile;
    case 3:
      return TShellOpenError::NoProgram;
    case 4:
      return TShellOpenError::ProgramFailed;
    default:
      return TShellOpenError::Other;
  }
}
#endif

// Carries the caller's handler back to its thread: the reaper thread posts xdg-open's wait
// status here, and the window frees itself when that message is dispatched. If the loop goes
// first, the message is dropped with the window and nothing is called.
class TOpenerWatch final : public IWindowTarget {
 public:
  explicit TOpenerWatch(TShellOpenFailed OnFailed) : FOnFailed(std::move(OnFailed)) {
    FHandle = AllocateHWnd(this);
  }
  HWND Handle() const { return FHandle; }
  void WindowProc(TMessage& Msg) override {
    if (Msg.Msg != WM_OPENER_ENDED) return;
    const int status = static_cast<int>(Msg.WParam);
    TShellOpenFailed onFailed = std::move(FOnFailed);
    DeallocateHWnd(FHandle);
    delete this;
    if (status != 0) onFailed(ErrorOfStatus(status));
  }

 private:
  HWND FHandle = 0;
  TShellOpenFailed FOnFailed;
};

HWND WatchFor(TShellOpenFailed OnFailed) {
  if (!OnFailed) return 0;
  auto* w = new TOpenerWatch(std::move(OnFailed));
  const HWND watch = w->Handle();
  if (watch == 0) delete w;
  return watch;
}

#ifdef _WIN32
void RunDefault(const std::string& Target, TShellOpenFailed OnFailed) {
  const HWND watch = WatchFor(std::move(OnFailed));
  // The shell may take its time (a program to start, a network folder): not on the caller's
  // thread.
  std::thread([Target, watch] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const auto r = reinterpret_cast<INT_PTR>(
        ShellExecuteA(nullptr, "open", Target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    CoUninitialize();
    if (watch != 0)
      PostMessage(watch, WM_OPENER_ENDED, static_cast<WPARAM>(r > 32 ? kOpened : r), 0);
  }).detach();
}
#else
void RunDefault(const std::string& Target, TShellOpenFailed OnFailed) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(Target.c_str()), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
    if (OnFailed) OnFailed(TShellOpenError::NotStarted);
    return;
  }
  const HWND watch = WatchFor(std::move(OnFailed));
  // xdg-open may wait for the program it starts; reap it without holding up the caller.
  std::thread([pid, watch] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      status = 0;  // reaped elsewhere: nothing is known, nothing is said, the watch is freed
      break;
    }
    if (watch != 0) PostMessage(watch, WM_OPENER_ENDED, static_cast<WPARAM>(status), 0);
  }).detach();
}
#endif

TShellOpenService& Service() {
  static TShellOpenService service;
  return service;
}

}  // namespace

TShellOpenService SetShellOpenService(TShellOpenService NewService) {
  return std::exchange(Service(), std::move(NewService));
}

void ShellOpen(const std::string& Target, TShellOpenFailed OnFailed) {
  if (Service()) return Service()(Target, std::move(OnFailed));
  RunDefault(Target, std::move(OnFailed));
}

}  // namespace qv
