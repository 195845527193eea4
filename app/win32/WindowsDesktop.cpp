// clang-format off
#include "app/win32/Win32.h"
// clang-format on
#include "app/win32/WindowsDesktop.h"

#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "app/AppFiles.h"
#include "platform/MessageBox.h"
#include "platform/NotifyIcon.h"
#include "platform/UserInput.h"

namespace qv {

std::wstring Wide(const std::string& Utf8Text) {
  if (Utf8Text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, Utf8Text.data(), static_cast<int>(Utf8Text.size()),
                                    nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Utf8Text.data(), static_cast<int>(Utf8Text.size()), wide.data(),
                      n);
  return wide;
}

std::string Utf8(const std::wstring& Text) {
  if (Text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), narrow.data(), n,
                      nullptr, nullptr);
  return narrow;
}

std::string ControlText(::HWND Control) {
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(Control)) + 1, L'\0');
  text.resize(
      static_cast<size_t>(GetWindowTextW(Control, text.data(), static_cast<int>(text.size()))));
  return Utf8(text);
}

SIZE TextSize(::HWND Control, const std::string& Text) {
  HDC dc = GetDC(Control);
  HGDIOBJ old =
      SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(Control, WM_GETFONT, 0, 0)));
  const std::wstring wide = Wide(Text);
  SIZE size{};
  GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(Control, dc);
  return size;
}

namespace {

::HWND gMainWindow = nullptr;

// The shell's notification area. The record's tip is UTF-8 here and UTF-16 there; the icon is
// a Windows icon handle.
class TShellNotifyArea : public TNotifyArea {
 public:
  bool Add(const TNotifyIconData& Data) override {
    const bool added = Request(NIM_ADD, Data);
    if (added) FIcons.insert(Key(Data));
    return added;
  }
  bool Modify(const TNotifyIconData& Data) override { return Request(NIM_MODIFY, Data); }
  bool Delete(const TNotifyIconData& Data) override {
    FIcons.erase(Key(Data));
    return Request(NIM_DELETE, Data);
  }
  // An icon the shell took (there is no Explorer to take one, say, under another shell): only
  // then can a window hidden to it be brought back.
  bool Available() const override { return !FIcons.empty(); }

 private:
  static std::pair<uint64_t, uint32_t> Key(const TNotifyIconData& Data) {
    return {Data.Wnd, Data.ID};
  }
  static bool Request(DWORD Message, const TNotifyIconData& Data) {
    NOTIFYICONDATAW record{};
    record.cbSize = sizeof(record);
    record.hWnd = Native(Data.Wnd);
    record.uID = Data.ID;
    record.uFlags = Data.Flags & (NIF_MESSAGE | NIF_ICON | NIF_TIP);
    record.uCallbackMessage = Data.CallbackMessage;
    record.hIcon = reinterpret_cast<::HICON>(const_cast<TIconTag*>(Data.Icon));
    const std::wstring tip = Wide(std::string(Data.Tip, strnlen(Data.Tip, sizeof(Data.Tip))));
    wcsncpy(record.szTip, tip.c_str(), std::size(record.szTip) - 1);
    return Shell_NotifyIconW(Message, &record) != FALSE;
  }
  std::set<std::pair<uint64_t, uint32_t>> FIcons;
};

}  // namespace

void InstallWindowsDesktop(uint64_t MainWindow) {
  gMainWindow = Native(MainWindow);
  static TShellNotifyArea area;
  SetNotifyArea(&area);
  TUserInput input;
  input.CursorPos = [] {
    POINT at{};
    ::GetCursorPos(&at);
    return TPoint{at.x, at.y};
  };
  input.KeyDown = [](int Key) { return (GetKeyState(Key) & 0x8000) != 0; };
  input.SetForeground = [](uint64_t Window) {
    ::SetForegroundWindow(Window ? Native(Window) : gMainWindow);
  };
  SetUserInput(input);
  SetMessageBoxService([](TMessageBoxKind Kind, const std::string& Text) {
    // The window the user works in owns the box (a dialog over the main window included), so
    // that nothing behind it takes a click while it waits; with none of ours active (hidden in
    // the tray) the box has no owner and comes forward itself.
    ::HWND owner = GetActiveWindow();
    const UINT style = Kind == mbError ? MB_OK | MB_ICONERROR : MB_YESNO | MB_ICONQUESTION;
    const int answer = MessageBoxW(owner, Wide(Text).c_str(), Wide(kAppTitle).c_str(),
                                   style | (owner ? 0 : MB_SETFOREGROUND));
    return answer == IDOK || answer == IDYES;
  });
}

TWin32PopupMenu::TWin32PopupMenu(int MenuId, uint64_t Owner)
    : FMenu(LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(MenuId))),
      FPopup(GetSubMenu(static_cast<HMENU>(FMenu), 0)),
      FOwner(Owner) {}

TWin32PopupMenu::~TWin32PopupMenu() { DestroyMenu(static_cast<HMENU>(FMenu)); }

void TWin32PopupMenu::Popup(int X, int Y) {
  // The owner comes forward first, or the menu would not close when the user clicks elsewhere.
  ::SetForegroundWindow(Native(FOwner));
  TrackPopupMenu(static_cast<HMENU>(FPopup), TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, X, Y, 0,
                 Native(FOwner), nullptr);
}

void TWin32PopupMenu::SetText(int Command, const std::string& Text) {
  const std::wstring wide = Wide(Text);
  ModifyMenuW(static_cast<HMENU>(FPopup), static_cast<UINT>(Command), MF_BYCOMMAND | MF_STRING,
              static_cast<UINT_PTR>(Command), wide.c_str());
}

}  // namespace qv
