// Public header. Opening a document or a web address with the desktop's own program, as a
// shell "open" verb would, as a replaceable service. The default runs xdg-open without waiting
// for it; what it does with the target is not examined.
#pragma once

#include <functional>
#include <string>

namespace qv {

// Target is a path (relative ones count from the current directory) or an address.
using TShellOpenService = std::function<void(const std::string& Target)>;

// Installs Service (an empty one restores the default); returns the one it replaces.
TShellOpenService SetShellOpenService(TShellOpenService Service);
void ShellOpen(const std::string& Target);

}  // namespace qv
