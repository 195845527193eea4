// Public header. What a component may ask of the desktop about the user's hands: where the
// pointer is, which modifier keys are down, and bringing a window to the front. A replaceable
// service; without a window system the pointer is at (0, 0), no key is down and nothing moves.
#pragma once

#include <functional>

#include "platform/Types.h"

namespace qv {

struct TPoint {
  int X = 0;
  int Y = 0;
};

#ifndef VK_SHIFT  // (windows.h has them with these numbers)
constexpr int VK_SHIFT = 16;
constexpr int VK_CONTROL = 17;
constexpr int VK_MENU = 18;  // Alt
#endif

struct TUserInput {
  std::function<TPoint()> CursorPos;
  std::function<bool(int VirtualKey)> KeyDown;
  // Window 0 is the application's own main window.
  std::function<void(HWND Window)> SetForeground;
};

// Installs Service (members left empty keep their default); returns the one it replaces.
TUserInput SetUserInput(TUserInput Service);
TPoint GetCursorPos();
bool KeyDown(int VirtualKey);
void SetForegroundWindow(HWND Window);

}  // namespace qv
