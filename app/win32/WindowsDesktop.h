// Public header of app/win32: the desktop services of platform/ as the Windows window gives
// them: the notification area is the shell's (Shell_NotifyIconW), the pointer, the keys and
// the foreground are the system's, message boxes belong to the main window and carry the
// program's title, and the tray menu is a menu resource popped up at the pointer.
#pragma once

#include <cstdint>
#include <string>

#include "app/antTaskbarIcon.h"

namespace qv {

// Installs the services; MainWindow (native, as an integer) is the owner of message boxes and
// "the application's window" a foreground request without a window means. Call again once the
// main window exists.
void InstallWindowsDesktop(uint64_t MainWindow);

// A popup menu from the program's resources; its commands go to Owner as WM_COMMAND.
class TWin32PopupMenu : public TPopupMenu {
 public:
  TWin32PopupMenu(int MenuId, uint64_t Owner);
  ~TWin32PopupMenu() override;
  void Popup(int X, int Y) override;
  // Renames an entry (Start or Stop, whichever applies).
  void SetText(int Command, const std::string& Text);

 private:
  void* FMenu;  // HMENU
  void* FPopup;
  uint64_t FOwner;
};

}  // namespace qv
