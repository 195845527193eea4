// Windows: hidden windows are message-only windows of one class of ours, whose procedure hands
// the window's target the messages of the program (timers and WM_USER and above); the system's
// own go to the default procedure.
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on

#include <mutex>
#include <unordered_set>

#include "platform/HiddenWindow.h"
#include "platform/MessageBox.h"
#include "platform/MessageLoop.h"

// The parent that makes a window message-only (outside our namespace, whose HWND is the
// library's handle type).
static const ::HWND kMessageOnly = HWND_MESSAGE;

namespace qv {

namespace {

constexpr wchar_t kClassName[] = L"QuorvelHiddenWindow";

thread_local std::unordered_set<HWND> tProgramWindows;  // made by AllocateHWnd and still there

::HWND Native(HWND Handle) { return reinterpret_cast<::HWND>(static_cast<uintptr_t>(Handle)); }

LRESULT CALLBACK HiddenWindowProc(::HWND Window, ::UINT Msg, ::WPARAM WParam, ::LPARAM LParam) {
  auto* target = reinterpret_cast<IWindowTarget*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
  if (!target || (Msg < WM_USER && Msg != WM_TIMER))
    return DefWindowProcW(Window, Msg, WParam, LParam);
  TMessage m{reinterpret_cast<uintptr_t>(Window), Msg, WParam, LParam};
  // A handler's exception ends that handler, not the loop (as on Linux): it must not unwind
  // through the system's dispatcher.
  try {
    target->WindowProc(m);
  } catch (const std::exception& E) {
    ShowMessageBox(mbError, E.what());
  } catch (...) {
    ShowMessageBox(mbError, "An unknown exception escaped an event handler");
  }
  return m.Result;
}

bool RegisterOurClass() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = HiddenWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc) != 0;
  }();
  return registered;
}

}  // namespace

HWND AllocateLoopHWnd(IWindowTarget* Target) {
  if (!Target || !RegisterOurClass()) return 0;
  ::HWND window = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, kMessageOnly, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
  if (!window) return 0;
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Target));
  return reinterpret_cast<uintptr_t>(window);
}

HWND AllocateHWnd(IWindowTarget* Target) {
  const HWND window = AllocateLoopHWnd(Target);
  if (window) tProgramWindows.insert(window);
  return window;
}

size_t TMessageLoop::WindowCount() const { return tProgramWindows.size(); }

bool DeallocateHWnd(HWND Handle) {
  // Only the window's own thread may destroy it; its timers go with it.
  ::HWND window = Native(Handle);
  if (!::IsWindow(window) || GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId())
    return false;
  SetWindowLongPtrW(window, GWLP_USERDATA, 0);  // what is still queued for it reaches no one
  tProgramWindows.erase(Handle);
  return DestroyWindow(window) != 0;
}

bool IsWindow(HWND Handle) { return Handle != 0 && ::IsWindow(Native(Handle)); }

bool RegisterWindowClass(const std::string& Name) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = Name.c_str();
  return RegisterClassExA(&wc) != 0;
}

bool UnregisterWindowClass(const std::string& Name) {
  return UnregisterClassA(Name.c_str(), GetModuleHandleW(nullptr)) != 0;
}

bool IsWindowClassRegistered(const std::string& Name) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  return GetClassInfoExA(GetModuleHandleW(nullptr), Name.c_str(), &wc) != 0;
}

}  // namespace qv
