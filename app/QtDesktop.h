// Public header. The desktop services of platform/ as Qt provides them: the pointer and the
// modifier keys, bringing the application's window to the front, and the notification area.
// The desktop's "open" stays platform/'s own xdg-open: Qt starts xdg-open detached and cannot
// tell that it found no program for the guide.
#pragma once

class QWidget;

namespace qv {

// MainWindow is what "the application's window" means to SetForegroundWindow(0).
void InstallQtDesktop(QWidget* MainWindow);

}  // namespace qv
