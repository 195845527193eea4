// Public header. The desktop's notification area ("tray") as a service that stands in for the
// shell's notification-icon function: one record per icon, added, modified and deleted by
// request, and mouse actions on an icon sent to the record's window as its callback message
// (wParam the icon's identifier, lParam the action, WM_LBUTTONDOWN ... WM_RBUTTONUP).
//
// Without a window system the default area keeps the records and shows nothing; it refuses,
// as the shell does, an add of an icon already present and a modify or delete of one absent.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Types.h"

namespace qv {

// An icon picture as the shell knows it: opaque, made and owned by whoever shows it.
using HICON = const struct TIconTag*;

// (windows.h and shellapi.h, where a file takes them in whole, have them with these numbers.)
#ifndef WM_LBUTTONDOWN
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
#endif

#ifndef NIM_ADD
constexpr uint32_t NIM_ADD = 0;
constexpr uint32_t NIM_MODIFY = 1;
constexpr uint32_t NIM_DELETE = 2;
constexpr uint32_t NIF_MESSAGE = 1;
constexpr uint32_t NIF_ICON = 2;
constexpr uint32_t NIF_TIP = 4;
#endif

struct TNotifyIconData {
  uint32_t cbSize = 88;
  HWND Wnd = 0;
  uint32_t ID = 0;
  uint32_t Flags = 0;
  UINT CallbackMessage = 0;
  HICON Icon = nullptr;
  char Tip[64] = {};  // zero-terminated, 8-bit
};

class TNotifyArea {
 public:
  virtual ~TNotifyArea() = default;
  // Each returns false when the request is refused.
  virtual bool Add(const TNotifyIconData& Data) = 0;
  virtual bool Modify(const TNotifyIconData& Data) = 0;
  virtual bool Delete(const TNotifyIconData& Data) = 0;
  // True when the desktop shows a notification area, so that a window hidden to its icon can be
  // brought back.
  virtual bool Available() const = 0;
};

// Installs Area (nullptr restores the default); returns the one it replaces (nullptr for the
// default). The caller keeps ownership.
TNotifyArea* SetNotifyArea(TNotifyArea* Area);
TNotifyArea& NotifyArea();
// The shell's function: NIM_ADD, NIM_MODIFY or NIM_DELETE.
bool Shell_NotifyIcon(uint32_t Message, const TNotifyIconData& Data);

}  // namespace qv
