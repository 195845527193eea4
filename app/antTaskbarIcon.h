// Public header: unit antTaskbarIcon. TantTaskbarIcon puts one icon with a tooltip into the
// desktop's notification area and turns mouse actions on it into events. The area sends its
// notifications to the component's hidden window as the callback message; a click is a left
// press and release, a double click adds the double-click action.
//
// Threads: the loop's thread; the area calls the hidden window directly from that thread.
#pragma once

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
using TImageList = std::vector<HICON>;

// The menu the icon pops up: the window system's own, behind this face. Popup returns when the
// menu has closed.
class TPopupMenu {
 public:
  virtual ~TPopupMenu() = default;
  virtual void Popup(int X, int Y) = 0;
};

class TantTaskbarIcon : public TComponent, private IWindowTarget {
 public:
  explicit TantTaskbarIcon(TComponent* AOwner);
  ~TantTaskbarIcon() override;

  // The picture, made and kept by the window system's side (a Qt icon behind IconHandle, a
  // Windows icon handle).
  HICON Icon() const { return FIcon; }
  virtual void SetIcon(HICON Value);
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
  // The owner keeps the menu; it clears it here before the menu goes.
  TPopupMenu* PopupMenu() const { return FPopupMenu; }
  void SetPopupMenu(TPopupMenu* Value) { FPopupMenu = Value; }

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

  HICON FIcon = nullptr;
  const TImageList* FImageList = nullptr;
  int32_t FImageIndex = 0;
  int32_t FIconID = 0;
  bool FVisible = false;
  bool FEnabled = true;
  std::string FHint;
  TPopupMenu* FPopupMenu = nullptr;
  TNotifyIconData FData;
  uint32_t FFlags = NIF_MESSAGE | NIF_TIP;
  bool FLeftPressed = false;
  HWND FHandle = 0;
};

}  // namespace qv
