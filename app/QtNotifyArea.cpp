/*
 * Keeps one QSystemTrayIcon per (window, id) pair and turns its activations into the mouse
 * messages the record's callback expects. Add creates, fills and shows an icon; Modify applies the
 * flagged fields again; Delete hides it and lets Qt delete it later. Add returns false when the
 * pair already exists, Modify and Delete when it does not.
 */
#include "app/QtNotifyArea.h"

#include "app/antTaskbarIcon.h"
#include "platform/MessageLoop.h"

namespace qv {

TQtNotifyArea::TQtNotifyArea() = default;

std::vector<UINT> TQtNotifyArea::MouseActions(QSystemTrayIcon::ActivationReason Reason) {
  switch (Reason) {
    case QSystemTrayIcon::Trigger:
      // Each action goes as the lParam of the record's callback message, with the icon's id as
      // wParam.
      return {WM_LBUTTONDOWN, WM_LBUTTONUP};
    // The first press of a double click came as a click already.
    case QSystemTrayIcon::DoubleClick:
      return {WM_LBUTTONDBLCLK, WM_LBUTTONUP};
    case QSystemTrayIcon::Context:
      return {WM_RBUTTONDOWN, WM_RBUTTONUP};
    default:
      // Other reasons, such as a middle click, send nothing.
      return {};
  }
}
TQtNotifyArea::~TQtNotifyArea() = default;

void TQtNotifyArea::Apply(QSystemTrayIcon& Tray, const TNotifyIconData& Data) {
  // Only flagged fields change; the icon handle is a QIcon pointer, so a null handle leaves the
  // current icon in place.
  if ((Data.Flags & NIF_ICON) && Data.Icon) Tray.setIcon(*IconFromHandle(Data.Icon));
  if (Data.Flags & NIF_TIP) Tray.setToolTip(QString::fromUtf8(Data.Tip));
}

bool TQtNotifyArea::Add(const TNotifyIconData& Data) {
  const TKey key{Data.Wnd, Data.ID};
  // A duplicate pair is refused and the existing icon stays as it was.
  if (FIcons.count(key)) return false;
  auto tray = std::make_unique<QSystemTrayIcon>();
  Apply(*tray, Data);
  if (Data.Flags & NIF_MESSAGE) {
    // Copied out of Data so the connection keeps nothing that Add's caller owns.
    const HWND wnd = Data.Wnd;
    const uint32_t id = Data.ID;
    const UINT message = Data.CallbackMessage;
    QObject::connect(tray.get(), &QSystemTrayIcon::activated,
                     [wnd, id, message](QSystemTrayIcon::ActivationReason Reason) {
                       // SendMessage delivers each action before the next, in the order
                       // MouseActions gives.
                       for (UINT action : MouseActions(Reason))
                         SendMessage(wnd, message, id, action);
                     });
  }
  tray->show();
  FIcons.emplace(key, std::move(tray));
  return true;
}

bool TQtNotifyArea::Modify(const TNotifyIconData& Data) {
  auto it = FIcons.find({Data.Wnd, Data.ID});
  if (it == FIcons.end()) return false;
  Apply(*it->second, Data);
  return true;
}

bool TQtNotifyArea::Delete(const TNotifyIconData& Data) {
  auto it = FIcons.find({Data.Wnd, Data.ID});
  if (it == FIcons.end()) return false;
  // The request may come from a handler of this very icon's activation.
  it->second->hide();
  // release() takes the icon out of the unique_ptr so the erase that follows does not delete it;
  // deleteLater frees it once control returns to Qt's loop.
  it->second.release()->deleteLater();
  FIcons.erase(it);
  return true;
}

bool TQtNotifyArea::Available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace qv
