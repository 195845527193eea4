// Public header. What every form of the program shares: its caption, the program's icon, the
// Song face at 9 points, its size, and a place in the middle of the desktop.
#pragma once

class QWidget;

namespace qv {

void SetUpForm(QWidget& Form, const char* Caption, int Width, int Height);

}  // namespace qv
