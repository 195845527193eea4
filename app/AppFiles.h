// Public header. Where the control application keeps its files, from the executable's path.
#pragma once

#include <string>

namespace qv {

// The settings file, named after the executable: its file name in lower case (ASCII letters),
// a three-letter extension replaced by "ini" and ".ini" added to a name without one (so both
// quorvelapp and quorvelapp.exe give quorvelapp.ini). Copies under one file name share it
// wherever they lie, so it sits in the user's settings folder, not beside the program.
std::string SettingsFileName(const std::string& ExePath);
// The connection log file, "quorveltrail.ini" beside the executable.
std::string LogFileName(const std::string& ExePath);
// Where the log lives when the executable's folder cannot be written (an installed program):
// $XDG_STATE_HOME/quorvel/quorveltrail.ini (default ~/.local/state/quorvel/).
std::string StateLogFileName();

// What a failed Start tells the user: the port, the cause in plain words and what to do, then
// the error as the socket reported it (its number and function).
std::string StartRefusalText(const std::string& Port, const std::string& Refusal);
// The executable's folder with its trailing separator ("/"; on Windows "\\" or "/" or ":").
std::string ExeDir(const std::string& ExePath);
// The application's title: the main window's caption, the dialogs' and the tray hint.
inline constexpr const char* kAppTitle = "Quorvel V2.0";
// quorvelapp --help: its options, and where its settings and log are on this system.
const char* AppUsage();
// The name the program's autostart entry goes by.
inline constexpr const char* kAutostartName = "quorvelapp";

}  // namespace qv
