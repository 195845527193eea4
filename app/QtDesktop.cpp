/*
 * Gives platform/ its desktop services through Qt: a user-input record of three callbacks (pointer
 * position, modifier-key state, bringing the application's window forward) and one notification
 * area shared by the whole process.
 */
#include "app/QtDesktop.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>

#include "app/QtNotifyArea.h"
#include "platform/UserInput.h"

namespace qv {

void InstallQtDesktop(QWidget* MainWindow) {
  // The QPointer turns null when the window is destroyed, so the forward callback never touches a
  // freed widget; with nullptr it does nothing.
  QPointer<QWidget> main = MainWindow;
  SetUserInput(TUserInput{[] {
                            const QPoint p = QCursor::pos();
                            return TPoint{p.x(), p.y()};
                          },
                          [](int Key) {
                            const Qt::KeyboardModifiers m =
                                QGuiApplication::queryKeyboardModifiers();
                            // Only Shift, Control and Alt are answered, each from Qt's current
                            // modifier state; any other key reads as not pressed.
                            return (Key == VK_SHIFT && (m & Qt::ShiftModifier)) ||
                                   (Key == VK_CONTROL && (m & Qt::ControlModifier)) ||
                                   (Key == VK_MENU && (m & Qt::AltModifier));
                          },
                          [main](HWND Window) {
                            // Hidden windows have nothing to show; the application's window comes
                            // forward only when it is on screen.
                            if (Window == 0 && main && main->isVisible()) main->activateWindow();
                          }});
  // A function-local static: one area for the process, kept by every call and alive after this
  // returns.
  static TQtNotifyArea area;
  SetNotifyArea(&area);
}

}  // namespace qv
