// Public header. The desktop services of platform/ as Qt provides them: the desktop's "open"
// (QDesktopServices, so a relative path is a file of the current folder), the pointer and the
// modifier keys, bringing the application's window to the front, and the notification area.
#pragma once

class QWidget;

namespace qv {

// MainWindow is what "the application's window" means to SetForegroundWindow(0).
void InstallQtDesktop(QWidget* MainWindow);

}  // namespace qv
