// Public header. The notification area of the desktop through QSystemTrayIcon: one tray icon per
// record, and its activations turned into the mouse actions a shell would send (a click is a
// left press and release; a double click is the double-click action and a release; the context
// request is a right press and release), delivered to the record's window at once.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "app/antTaskbarIcon.h"
#include "platform/NotifyIcon.h"

namespace qv {

// The area's handle for a QIcon, and back: the window keeps the icon, the area reads it.
inline HICON IconHandle(const QIcon& Icon) { return reinterpret_cast<HICON>(&Icon); }
inline const QIcon* IconFromHandle(HICON Handle) { return reinterpret_cast<const QIcon*>(Handle); }

// A Qt menu as the icon's popup; nothing pops up once the menu is gone.
class TQtPopupMenu : public TPopupMenu {
 public:
  explicit TQtPopupMenu(QMenu* Menu) : FMenu(Menu) {}
  QMenu* Menu() const { return FMenu; }
  void Popup(int X, int Y) override {
    if (FMenu) FMenu->exec(QPoint(X, Y));
  }

 private:
  QPointer<QMenu> FMenu;
};

class TQtNotifyArea : public TNotifyArea {
 public:
  TQtNotifyArea();
  ~TQtNotifyArea() override;
  bool Add(const TNotifyIconData& Data) override;
  bool Modify(const TNotifyIconData& Data) override;
  bool Delete(const TNotifyIconData& Data) override;
  bool Available() const override;

  // The mouse actions a shell would send for an activation, in order.
  static std::vector<UINT> MouseActions(QSystemTrayIcon::ActivationReason Reason);

 private:
  using TKey = std::pair<HWND, uint32_t>;
  static void Apply(QSystemTrayIcon& Tray, const TNotifyIconData& Data);
  std::map<TKey, std::unique_ptr<QSystemTrayIcon>> FIcons;
};

}  // namespace qv
