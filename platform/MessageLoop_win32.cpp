// Windows: the loop is the thread's own message queue, read with PeekMessage and GetMessage and
// dispatched to the windows' procedures; timers are the system's.
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on

#include <memory>

#include "platform/HiddenWindow.h"
#include "platform/MessageLoop.h"

namespace qv {

namespace {

thread_local std::unique_ptr<TMessageLoop> tLoop;

::HWND Native(HWND Handle) { return reinterpret_cast<::HWND>(static_cast<uintptr_t>(Handle)); }

// The round marker's window: a hidden window whose procedure ignores everything.
struct TRoundEnd final : IWindowTarget {
  void WindowProc(TMessage&) override {}
};
thread_local TRoundEnd tRoundEnd;

}  // namespace

TMessageLoop& TMessageLoop::Current() {
  if (!tLoop) {
    tLoop.reset(new TMessageLoop());
    tLoop->FRoundWindow = AllocateLoopHWnd(&tRoundEnd);
  }
  return *tLoop;
}

TMessageLoop* TMessageLoop::CurrentIfAny() { return tLoop.get(); }

bool TMessageLoop::MessagesWaiting() const {
  return (HIWORD(GetQueueStatus(QS_POSTMESSAGE)) & QS_POSTMESSAGE) != 0;
}

TMessageLoop::~TMessageLoop() {
  if (FRoundWindow) DeallocateHWnd(FRoundWindow);
}

bool TMessageLoop::DispatchOne(void* Msg) {
  MSG& m = *static_cast<MSG*>(Msg);
  if (m.message == WM_QUIT) {
    FTerminated = true;
    FExitCode = static_cast<int>(m.wParam);
    return true;
  }
  if (m.hwnd == Native(FRoundWindow) && m.message == kRoundEnd) return false;  // a past round's
  if (FDialogWindow && IsDialogMessageW(Native(FDialogWindow), &m)) return false;
  TranslateMessage(&m);
  DispatchMessageW(&m);
  return false;
}

bool TMessageLoop::ProcessMessages() {
  bool quit = false;
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
    if (DispatchOne(&m)) quit = true;
  return quit;
}

bool TMessageLoop::WaitAndDispatch(int TimeoutMs) {
  MSG m;
  if (!PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE))
    MsgWaitForMultipleObjectsEx(0, nullptr,
                                TimeoutMs < 0 ? INFINITE : static_cast<DWORD>(TimeoutMs),
                                QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  // A round is what was queued when it began: a marker posted now comes after all of it, and
  // what the round's handlers post comes after the marker.
  ::PostMessageW(Native(FRoundWindow), kRoundEnd, 0, 0);
  bool quit = false, any = false;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.hwnd == Native(FRoundWindow) && m.message == kRoundEnd) {
      // The system makes WM_TIMER only while no posted message waits, so a marker always
      // comes before a due timer: a round that found nothing else takes the one after it.
      if (!any && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE) && DispatchOne(&m)) quit = true;
      break;
    }
    any = true;
    if (DispatchOne(&m)) quit = true;
  }
  return quit;
}

int TMessageLoop::Run() {
  MSG m;
  for (;;) {
    const BOOL got = GetMessageW(&m, nullptr, 0, 0);
    if (got == -1) return FExitCode;  // no queue to read: nothing more will come
    if (got == 0) {
      FTerminated = true;
      FExitCode = static_cast<int>(m.wParam);
      return FExitCode;
    }
    DispatchOne(&m);
  }
}

bool PostAsSelectionReport(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam);  // SocketCalls

bool PostMessage(HWND Handle, UINT Msg, WPARAM WParam, LPARAM LParam) {
  return PostAsSelectionReport(Handle, Msg, WParam, LParam) ||
         ::PostMessageW(Native(Handle), Msg, WParam, LParam) != 0;
}

LRESULT SendMessage(HWND Handle, UINT Msg, WPARAM WParam, LPARAM LParam) {
  return ::SendMessageW(Native(Handle), Msg, WParam, LParam);
}

void PostQuitMessage(int ExitCode) {
  TMessageLoop::Current().MarkQuitPosted();
  ::PostQuitMessage(ExitCode);
}

uint64_t SetTimer(HWND Handle, uint64_t Id, unsigned Ms) {
  if (GetWindowThreadProcessId(Native(Handle), nullptr) != GetCurrentThreadId()) return 0;
  return ::SetTimer(Native(Handle), Id, Ms, nullptr);
}

bool KillTimer(HWND Handle, uint64_t Id) { return ::KillTimer(Native(Handle), Id) != 0; }

}  // namespace qv
