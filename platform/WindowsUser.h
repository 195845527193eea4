// Internal to platform/ on Windows: windows.h whole, for the files that implement platform/ on
// the system's windows, messages and shell. The build leaves windows.h's user part out
// everywhere else (NOUSER), so that its A/W macros never rename the functions platform/
// declares. Include this first, before any other header: windows.h is read once, and only here
// with its user part; the macros that are also platform/'s names are undone at once, and the
// system's functions are called by their A or W names.
#pragma once

#undef NOUSER
// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#undef PostMessage
#undef SendMessage
#undef MessageBox

#include <shlobj.h>

#include <string>

#include "platform/Types.h"

namespace qv {
class IWindowTarget;
// A folder of the user's or the machine's (FOLDERID_RoamingAppData, say), in the system's code
// page as the A functions take file names; "" when the system has none.
std::string KnownFolder(const KNOWNFOLDERID& Id);
// The system's words for an error number (GetLastError), without the line end.
std::string SystemErrorText(unsigned long Code);
// A hidden window of the loop's own (the round marker's, the socket selections'): as
// AllocateHWnd, but left out of the loop's WindowCount, which counts the program's windows.
HWND AllocateLoopHWnd(IWindowTarget* Target);
}  // namespace qv
