// Public header. The platform's message boxes shown as Qt dialogs: the program's title as
// caption, an error icon and OK, or a question with Yes and No.
#pragma once

#include "app/AppFiles.h"

class QMessageBox;

namespace qv {

// Installs the Qt dialogs as the platform's message-box service. An error raised inside a
// socket event is shown once that event is over (the answer is OK either way); a question
// cannot wait, and is answered No there. Once the program has been asked to end, the text goes
// to standard error instead and nobody is asked.
void InstallQtMessageBoxes();

// Qt's own texts (the standard buttons 是/否/确定, the file chooser) in Simplified Chinese like
// the rest of the program, whatever the desktop's language; false when the translation
// (qt6-translations-l10n) is not installed.
bool InstallChineseQtTexts();

// Widens a message box so that the window frame shows its whole caption.
void FitCaption(QMessageBox& Box);

}  // namespace qv
