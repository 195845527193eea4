// Internal to app/win32: windows.h whole, with the common controls and the shell, for the
// Windows window. The build leaves windows.h's user part out everywhere else (NOUSER), so
// include this first, before any other header; the macros that are also names of ours are
// undone at once, and the system's functions are called by their W names.
#pragma once

#undef NOUSER
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
// clang-format on

#undef PostMessage
#undef SendMessage
#undef MessageBox
#undef Shell_NotifyIcon

// Common controls 6 has it (as LM_GETIDEALHEIGHT's number); the headers give it only for newer
// systems than the program's least.
#ifndef LM_GETIDEALSIZE
#define LM_GETIDEALSIZE (WM_USER + 0x301)
#endif

#include <string>

namespace qv {

// UTF-8, as the program keeps its texts, to the system's UTF-16 and back.
std::wstring Wide(const std::string& Utf8);
std::string Utf8(const std::wstring& Text);
// A control's text, as UTF-8.
std::string ControlText(::HWND Control);
// How much room Text takes in Control's font.
SIZE TextSize(::HWND Control, const std::string& Text);
// The native window behind a handle of ours, and back.
inline ::HWND Native(uint64_t Handle) {
  return reinterpret_cast<::HWND>(static_cast<uintptr_t>(Handle));
}
inline uint64_t Handle(::HWND Window) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(Window));
}

}  // namespace qv
