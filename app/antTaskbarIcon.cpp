/*
 * Keeps the state of one notification-area icon in fields and sends it to the area as a whole
 * record, rebuilt from those fields on every request. Setters change a field and then ask for a
 * modify; ShowIcon adds the icon and HideIcon deletes it. The hidden window made in the
 * constructor receives the area's callback messages and turns them into mouse, click and menu
 * events. The destructor marks the component as going before hiding the icon, so OnHide stays
 * silent, and frees the window last.
 */
#include "app/antTaskbarIcon.h"

#include <cstring>

#include "base/Strings.h"
#include "platform/HiddenWindow.h"
#include "platform/UserInput.h"

namespace qv {

namespace {

// Holds the button's element plus each modifier key that is down when the message is handled, not
// when the button moved.
TShiftState CurrentShift(TShiftStateElem Button) {
  TShiftState shift{Button};
  if (KeyDown(VK_SHIFT)) shift = shift + ssShift;
  if (KeyDown(VK_CONTROL)) shift = shift + ssCtrl;
  if (KeyDown(VK_MENU)) shift = shift + ssAlt;
  return shift;
}

// Cut S to at most Limit bytes without splitting a UTF-8 character.
std::string CutToBytes(const std::string& S, size_t Limit) {
  if (S.size() <= Limit) return S;
  // With one ASCII byte followed by three-byte characters and a limit of 63, byte 63 is the third
  // byte of a character, so end steps back past 63 and 62 to the lead byte at 61, and 61 bytes are
  // kept.
  size_t end = Limit;
  while (end > 0 && (static_cast<unsigned char>(S[end]) & 0xC0) == 0x80) --end;
  return S.substr(0, end);
}

}  // namespace

TantTaskbarIcon::TantTaskbarIcon(TComponent* AOwner) : TComponent(AOwner) {
  FHandle = AllocateHWnd(this);
}

TantTaskbarIcon::~TantTaskbarIcon() {
  MarkDestroying();
  SetVisible(false);
  DeallocateHWnd(FHandle);
}

void TantTaskbarIcon::Loaded() {
  TComponent::Loaded();
  // Reading Visible from storage has shown the icon already; the second add is refused by the
  // area and changes nothing.
  if (FVisible) ShowIcon();
}

void TantTaskbarIcon::SetIcon(HICON Value) {
  FIcon = Value;
  UpDate();
}

void TantTaskbarIcon::SetImageList(const TImageList* Value) {
  FImageList = Value;
  TakeIconFromList();
}

void TantTaskbarIcon::SetImageIndex(int32_t Value) {
  FImageIndex = Value;
  TakeIconFromList();
}

void TantTaskbarIcon::SetIconID(int32_t Value) {
  // For example, a shown icon moving from 0 to 3 is deleted under 0 and added under 3; a hidden
  // one only takes the new number.
  if (Value == FIconID) return;
  // A shown icon leaves under its old identifier and comes back under the new one.
  const bool wasVisible = FVisible;
  SetVisible(false);
  FIconID = Value;
  SetVisible(wasVisible);
}

void TantTaskbarIcon::SetVisible(bool Value) {
  // An equal value returns early, so no second add or delete is sent and no event fires.
  if (Value == FVisible) return;
  FVisible = Value;
  if (Value)
    ShowIcon();
  else
    HideIcon();
}

void TantTaskbarIcon::SetEnabled(bool Value) { FEnabled = Value; }

void TantTaskbarIcon::SetHint(const std::string& Value) {
  FHint = CutToBytes(Value, kMostHintBytes);
  UpDate();
}

void TantTaskbarIcon::ShowIcon() {
  // NIF_ICON is in the flags only while the icon is shown, so a modify sent while hidden carries
  // no icon.
  FFlags |= NIF_ICON;
  AddToTaskbar();
  FVisible = true;
  if (OnShow && !Destroying()) OnShow(this);
}

void TantTaskbarIcon::HideIcon() {
  FFlags &= ~NIF_ICON;
  DeleteFromTaskbar();
  FVisible = false;
  if (OnHide && !Destroying()) OnHide(this);
}

void TantTaskbarIcon::FillNotifyRecord() {
  // Zeroing the record first leaves every tip byte after the hint at zero.
  FData = TNotifyIconData{};
  FData.cbSize = 88;
  FData.Wnd = FHandle;
  FData.ID = static_cast<uint32_t>(FIconID);
  FData.Flags = FFlags;
  FData.CallbackMessage = kCallbackMessage;
  FData.Icon = FIcon;
  std::memcpy(FData.Tip, FHint.data(), FHint.size());
}

void TantTaskbarIcon::Request(uint32_t Message, const char* What) {
  try {
    FillNotifyRecord();
    Shell_NotifyIcon(Message, FData);  // a refusal is not examined
  } catch (const std::exception&) {
    throw EantTaskbarIcon(Format("%s.%s failed", Name().c_str(), What));
  }
}

void TantTaskbarIcon::AddToTaskbar() { Request(NIM_ADD, "AddToTaskbar"); }
void TantTaskbarIcon::DeleteFromTaskbar() { Request(NIM_DELETE, "DeleteFromTaskbar"); }
void TantTaskbarIcon::UpDate() { Request(NIM_MODIFY, "UpDate"); }

void TantTaskbarIcon::TakeIconFromList() {
  if (!FImageList) return;
  // Without a list the current icon is kept; an index outside the list clears it, for example
  // index 2 of a two-icon list.
  FIcon = nullptr;
  if (FImageIndex >= 0 && static_cast<size_t>(FImageIndex) < FImageList->size())
    FIcon = (*FImageList)[static_cast<size_t>(FImageIndex)];
  UpDate();
}

void TantTaskbarIcon::IconWindowProc(TMessage& Msg) {
  if (Msg.Msg != kCallbackMessage || !FEnabled) {
    Msg.Result = 0;  // what the default procedure does with everything here
    return;
  }
  const TPoint at = GetCursorPos();
  switch (static_cast<UINT>(Msg.LParam)) {
    case WM_LBUTTONDOWN:
      FLeftPressed = true;
      DoMouseDown(mbLeft, CurrentShift(ssLeft), at.X, at.Y);
      break;
    case WM_LBUTTONUP: {
      DoMouseUp(mbLeft, CurrentShift(ssLeft), at.X, at.Y);
      const bool pressed = FLeftPressed;
      FLeftPressed = false;
      // Only a release after a press seen here counts as a click. A double click gives down, up
      // with a click, the double-click action, and a final up with no second click.
      if (pressed) ClickIcon();
      break;
    }
    case WM_LBUTTONDBLCLK:
      DblClickIcon();
      break;
    case WM_RBUTTONDOWN:
      SetForegroundWindow(FHandle);
      DoMouseDown(mbRight, CurrentShift(ssRight), at.X, at.Y);
      break;
    case WM_RBUTTONUP:
      // The menu is shown before the mouse-up event. Popup returns only when the menu has closed,
      // so OnMouseUp comes after it closes.
      ShowPopupAtCursor();
      DoMouseUp(mbRight, CurrentShift(ssRight), at.X, at.Y);
      break;
    default:
      break;
  }
}

void TantTaskbarIcon::DoMouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
  if (OnMouseDown) OnMouseDown(this, Button, Shift, X, Y);
}

void TantTaskbarIcon::DoMouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
  SetForegroundWindow(0);  // the application's window
  if (OnMouseUp) OnMouseUp(this, Button, Shift, X, Y);
}

void TantTaskbarIcon::ClickIcon() {
  if (OnClick) OnClick(this);
}

void TantTaskbarIcon::DblClickIcon() {
  if (OnDblClick) OnDblClick(this);
}

void TantTaskbarIcon::ShowPopupAtCursor() {
  if (!FPopupMenu) return;
  const TPoint at = GetCursorPos();
  FPopupMenu->Popup(at.X, at.Y);
  // The empty message goes to the hidden window after the menu has closed, and OnPopupMenu also
  // fires only then.
  PostMessage(FHandle, WM_NULL, 0, 0);
  if (OnPopupMenu) OnPopupMenu(this);
}

}  // namespace qv
