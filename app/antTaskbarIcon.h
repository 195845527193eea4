// Public header: unit antTaskbarIcon. TantTaskbarIcon puts one icon with a tooltip into the
// desktop's notification area and turns mouse actions on it into events. The area sends its
// notifications to the component's hidden window as the callback message; a click is a left
// press and release, a double click adds the double-click action.
//
// Threads: the loop's thread; the area calls the hidden window directly from that thread.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <functional>
#include <string>
#include <vector>

#include "base/Component.h"
#include "base/Exceptions.h"
#include "base/Set.h"
#include "platform/MessageLoop.h"
#include "platform/NotifyIcon.h"

namespace qv {

class EantTaskbarIcon : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EantTaskbarIcon"; }
};

enum TMouseButton : uint8_t { mbLeft, mbRight, mbMiddle };
enum TShiftStateElem : uint8_t { ssShift, ssAlt, ssCtrl, ssLeft, ssRight, ssMiddle, ssDouble };
using TShiftState = TSet<TShiftStateElem>;

using TIconNotifyEvent = std::function<void(TObject* Sender)>;
using TIconMouseEvent =
    std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y)>;
using TImageList = std::vector<QIcon>;

class TantTaskbarIcon : public TComponent, private IWindowTarget {
 public:
  explicit TantTaskbarIcon(TComponent* AOwner);
  ~TantTaskbarIcon() override;

  const QIcon& Icon() const { return FIcon; }
  virtual void SetIcon(const QIcon& Value);
  const TImageList* ImageList() const { return FImageList; }
  virtual void SetImageList(const TImageList* Value);
  int32_t ImageIndex() const { return FImageIndex; }
  virtual void SetImageIndex(int32_t Value);
  int32_t IconID() const { return FIconID; }
  virtual void SetIconID(int32_t Value);
  bool Visible() const { return FVisible; }
  virtual void SetVisible(bool Value);
  bool Enabled() const { return FEnabled; }
  virtual void SetEnabled(bool Value);
  // 8-bit text of at most 63 bytes; a longer one is cut (never inside a character).
  const std::string& Hint() const { return FHint; }
  virtual void SetHint(const std::string& Value);
  QMenu* PopupMenu() const { return FPopupMenu; }
  // Cleared by itself when the menu is destroyed.
  void SetPopupMenu(QMenu* Value) { FPopupMenu = Value; }

  TIconMouseEvent OnMouseDown;
  TIconMouseEvent OnMouseUp;
  TIconNotifyEvent OnClick;
  TIconNotifyEvent OnDblClick;
  TIconNotifyEvent OnPopupMenu;
  TIconNotifyEvent OnShow;
  TIconNotifyEvent OnHide;

  void Loaded() override;
  virtual void UpDate();
  virtual void ShowIcon();
  virtual void HideIcon();
  virtual void ShowPopupAtCursor();

  HWND Handle() const { return FHandle; }

  static constexpr UINT kCallbackMessage = WM_USER + 1;
  static constexpr size_t kMostHintBytes = 63;

 protected:
  virtual void IconWindowProc(TMessage& Msg);
  virtual void FillNotifyRecord();
  virtual void AddToTaskbar();
  virtual void DeleteFromTaskbar();
  virtual void TakeIconFromList();
  virtual void DoMouseDown(TMouseButton Button, TShiftState Shift, int X, int Y);
  virtual void DoMouseUp(TMouseButton Button, TShiftState Shift, int X, int Y);
  virtual void ClickIcon();
  virtual void DblClickIcon();

 private:
  void WindowProc(TMessage& Msg) override { IconWindowProc(Msg); }
  // Runs one request to the area; whatever it raises becomes EantTaskbarIcon "<Name>.<What>
  // failed".
  void Request(uint32_t Message, const char* What);

  QIcon FIcon;
  const TImageList* FImageList = nullptr;
  int32_t FImageIndex = 0;
  int32_t FIconID = 0;
  bool FVisible = false;
  bool FEnabled = true;
  std::string FHint;
  QPointer<QMenu> FPopupMenu;
  TNotifyIconData FData;
  uint32_t FFlags = NIF_MESSAGE | NIF_TIP;
  bool FLeftPressed = false;
  HWND FHandle = 0;
};

// The area's handle for a QIcon, and back (the Qt area reads what the component hands over).
inline HICON IconHandle(const QIcon& Icon) { return reinterpret_cast<HICON>(&Icon); }
inline const QIcon* IconFromHandle(HICON Handle) { return reinterpret_cast<const QIcon*>(Handle); }

}  // namespace qv
