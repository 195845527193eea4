#include "platform/ShellOpen.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/HiddenWindow.h"

extern char** environ;

namespace qv {

namespace {

constexpr UINT WM_OPENER_ENDED = WM_USER + 1;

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

void RunXdgOpen(const std::string& Target, TShellOpenFailed OnFailed) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(Target.c_str()), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
    if (OnFailed) OnFailed(TShellOpenError::NotStarted);
    return;
  }
  HWND watch = 0;
  if (OnFailed) {
    auto* w = new TOpenerWatch(std::move(OnFailed));
    watch = w->Handle();
    if (watch == 0) delete w;
  }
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
  RunXdgOpen(Target, std::move(OnFailed));
}

}  // namespace qv
