/*
 * Keeps one process-wide TUserInput and routes the three desktop calls to its members, each
 * falling back to its default when that member is empty.
 */
#include "platform/UserInput.h"

#include <utility>

namespace qv {

namespace {
TUserInput& Service() {
  static TUserInput service;
  return service;
}
}  // namespace

// std::exchange returns the previous record whole, so it can be reinstalled later.
TUserInput SetUserInput(TUserInput NewService) {
  return std::exchange(Service(), std::move(NewService));
}

TPoint GetCursorPos() { return Service().CursorPos ? Service().CursorPos() : TPoint{}; }

bool KeyDown(int VirtualKey) { return Service().KeyDown && Service().KeyDown(VirtualKey); }

void SetForegroundWindow(HWND Window) {
  if (Service().SetForeground) Service().SetForeground(Window);
}

}  // namespace qv
