// Public header. Opening a document or a web address with the desktop's own program, as a
// shell "open" verb would, as a replaceable service. The default runs xdg-open without waiting
// for it; when xdg-open reports that it could not open the target, the caller hears of it.
#pragma once

#include <functional>
#include <string>

namespace qv {

// Why the desktop could not open a target, from xdg-open's documented exit statuses.
enum class TShellOpenError {
  NotStarted,     // xdg-open is not installed or could not be run
  NoSuchFile,     // the target names no file
  NoProgram,      // the desktop has no program for this kind of target
  ProgramFailed,  // the program chosen for it failed
  Other,          // any other status, or xdg-open was killed
};

// Called on the thread that asked, through its message loop, only when the target could not
// be opened. It may come long after the call: xdg-open can wait for the viewer it starts.
using TShellOpenFailed = std::function<void(TShellOpenError Error)>;

// Target is a path (relative ones count from the current directory) or an address.
using TShellOpenService = std::function<void(const std::string& Target, TShellOpenFailed OnFailed)>;

// Installs Service (an empty one restores the default); returns the one it replaces.
TShellOpenService SetShellOpenService(TShellOpenService Service);
void ShellOpen(const std::string& Target, TShellOpenFailed OnFailed = {});

}  // namespace qv
