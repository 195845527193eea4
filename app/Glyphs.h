// Public header. The button glyphs and the program's icon, drawn here rather than shipped as
// pictures, so that they scale with the screen and need no files beside the program.
#pragma once

#include <QIcon>

namespace qv {

QIcon StartGlyph();
QIcon StopGlyph();
QIcon HelpGlyph();
QIcon AboutGlyph();
QIcon HomeGlyph();
QIcon ClearLogGlyph();
// An envelope with a relay arrow, 32 x 32 and 16 x 16.
QIcon ProgramIcon();

}  // namespace qv
