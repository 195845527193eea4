// Windows: the console's Ctrl-C and Ctrl-Break, and its closing, logging off and shutting down,
// through a console control handler (which the system calls on a thread of its own).
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on
#include <atomic>
#include <csignal>

#include "platform/MessageLoop.h"
#include "platform/StopSignals.h"

namespace qv {

namespace {

std::atomic<HWND> gWindow{0};
std::atomic<UINT> gMsg{0};
std::atomic<int> gEarly{0};  // a stop asked for before anyone listened for it

}  // namespace

bool PostStopRequest(int Signal);

namespace {

BOOL WINAPI OnConsoleControl(DWORD Event) {
  const bool interrupt = Event == CTRL_C_EVENT || Event == CTRL_BREAK_EVENT;
  // The same numbers as the signals on Linux: an interrupt from the keyboard, or a request to
  // end from the system.
  if (!PostStopRequest(interrupt ? SIGINT : SIGTERM))
    return FALSE;  // the window is gone: the system's own handling
  // The process ends when this returns from a close or a shutdown: it waits here for the loop
  // to finish and return from main, which ends this thread with the process.
  if (!interrupt) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

// Also the service manager's stop (Service_win32.cpp).
bool PostStopRequest(int Signal) {
  if (gWindow.load() == 0) {
    gEarly = Signal;
    return true;
  }
  return PostMessage(gWindow.load(), gMsg.load(), static_cast<WPARAM>(Signal), 0);
}

bool PostStopSignals(HWND Window, UINT Msg) {
  gMsg = Msg;
  gWindow = Window;
  if (const int early = gEarly.exchange(0)) PostStopRequest(early);
  return SetConsoleCtrlHandler(OnConsoleControl, TRUE) != 0;
}

}  // namespace qv
