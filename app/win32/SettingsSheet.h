// Public header of app/win32: the settings beside the main window's own on Windows, as a
// property sheet: one page per page of the shared field list (mail servers, clients, access),
// written by the same check-and-write as on Linux when the user presses OK.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// Modal; OK writes what the user changed.
void ShowSettingsSheet(uint64_t Owner, const std::string& SettingsFile,
                       const std::string& KnownServersFile);

}  // namespace qv
