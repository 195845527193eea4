// Public header. Modal message boxes as a replaceable service. Without a window system the
// default writes the text to standard error and answers as a user who reads it would: OK for
// an error, No for a question. An application with windows installs its own service. On
// Windows the default is the system's message box for a program without a console or an
// error stream.
#pragma once

#include <functional>
#include <string>

namespace qv {

enum TMessageBoxKind { mbError, mbConfirmation };

// Shows Text and returns true for OK or Yes, false for No.
using TMessageBoxService = std::function<bool(TMessageBoxKind Kind, const std::string& Text)>;

// Installs Service (an empty one restores the default); returns the one it replaces.
TMessageBoxService SetMessageBoxService(TMessageBoxService Service);
bool ShowMessageBox(TMessageBoxKind Kind, const std::string& Text);

}  // namespace qv
