// Public header. Starting a program when the user logs in: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<Name>.desktop, per user.
#pragma once

#include <string>

namespace qv {

// Writes (or replaces) the entry that starts ExecPath. A failure raises Exception
// "Failed to set data for '<Name>'".
void SetAutostart(const std::string& Name, const std::string& ExecPath);
// Removes the entry if there is one; a failure is not reported.
void RemoveAutostart(const std::string& Name);
// The program the entry starts, or "" when there is no entry.
std::string AutostartExec(const std::string& Name);
// Where the entry lives.
std::string AutostartFile(const std::string& Name);

}  // namespace qv
