// clang-format off
#include "app/win32/Win32.h"
// clang-format on
#include "app/win32/AboutBox.h"

#include "app/win32/resource.h"
#include "platform/ShellOpen.h"

namespace qv {

namespace {

// The places of the box's parts, in pixels of its client area.
struct TPlace {
  int Id, X, Y;
};
constexpr TPlace kPlaces[] = {{IDC_PROGRAMICON, 6, 18}, {IDC_PRODUCTNAME, 146, 18},
                              {IDC_IMAGE1, 168, 36},    {IDC_LINK2, 2, 98},
                              {IDC_LINK5, 2, 122},      {IDC_LINK3, 2, 148}};

void LayOut(::HWND Box) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  SendMessageW(Box, WM_SETICON, ICON_SMALL,
               reinterpret_cast<LPARAM>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_PROGRAM),
                                                   IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                   GetSystemMetrics(SM_CYSMICON), LR_SHARED)));
  RECT frame{0, 0, TAboutBox::kWidth, TAboutBox::kHeight};
  AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(Box, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(Box, GWL_EXSTYLE)));
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  // Centred on the desktop.
  SetWindowPos(Box, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
               (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height,
               SWP_NOZORDER | SWP_NOACTIVATE);
  for (const TPlace& p : kPlaces) {
    ::HWND item = GetDlgItem(Box, p.Id);
    SIZE size{};
    if (p.Id == IDC_PROGRAMICON) {
      size = {130, 60};
    } else if (p.Id == IDC_IMAGE1) {
      size = {80, 80};
    } else if (p.Id == IDC_PRODUCTNAME) {
      size = TextSize(item, ControlText(item));
    } else {
      // A link is as wide as its text asks (the control measures it) and one line high.
      SendMessageW(item, LM_GETIDEALSIZE, static_cast<WPARAM>(TAboutBox::kWidth - 4),
                   reinterpret_cast<LPARAM>(&size));
      if (size.cx <= 0) size = {TAboutBox::kWidth - 4, 16};
    }
    SetWindowPos(item, nullptr, p.X, p.Y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

INT_PTR CALLBACK AboutProc(::HWND Box, UINT Msg, WPARAM WParam, LPARAM LParam) {
  switch (Msg) {
    case WM_INITDIALOG:
      LayOut(Box);
      return TRUE;
    case WM_PAINT: {
      // The panel's bevel: raised inside, lowered outside.
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(Box, &ps);
      RECT r;
      GetClientRect(Box, &r);
      DrawEdge(dc, &r, EDGE_ETCHED, BF_RECT);
      EndPaint(Box, &ps);
      return TRUE;
    }
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(LParam);
      if (header->code == NM_CLICK || header->code == NM_RETURN) {
        const auto* link = reinterpret_cast<const NMLINK*>(LParam);
        // The browser's answer is not waited for, nor examined; the link shows itself visited.
        ShellOpen(Utf8(link->item.szUrl));
        LITEM visited{};
        visited.mask = LIF_ITEMINDEX | LIF_STATE;
        visited.iLink = link->item.iLink;
        visited.state = visited.stateMask = LIS_VISITED;
        SendMessageW(header->hwndFrom, LM_SETITEM, 0, reinterpret_cast<LPARAM>(&visited));
      }
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(WParam) == IDCANCEL) EndDialog(Box, IDCANCEL);
      return TRUE;
    case WM_CLOSE:
      EndDialog(Box, IDCANCEL);
      return TRUE;
    default:
      return FALSE;
  }
}

INT_PTR CALLBACK SplashProc(::HWND Box, UINT Msg, WPARAM, LPARAM) {
  if (Msg == WM_INITDIALOG) LayOut(Box);
  return FALSE;
}

}  // namespace

void TAboutBox::ShowModal() {
  DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_ABOUT), Native(FOwner), AboutProc,
                  0);
}

void TAboutBox::Splash(int HoldMs) {
  ::HWND box = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_ABOUT), nullptr,
                                  SplashProc, 0);
  if (!box) return;
  ShowWindow(box, SW_SHOWNORMAL);
  UpdateWindow(box);
  // The thread holds for the splash's time and does nothing else, but it draws the splash
  // whenever the window system asks: a window may be shown only a moment after it was made
  // (a window manager between), and what was drawn before that would stay blank. Only the
  // splash's own messages are taken; everything else waits for the loop.
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(HoldMs > 0 ? HoldMs : 0);
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, box, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    const ULONGLONG now = GetTickCount64();
    if (now >= end) break;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now),
                              QS_PAINT | QS_SENDMESSAGE | QS_POSTMESSAGE);
  }
  DestroyWindow(box);
}

}  // namespace qv
