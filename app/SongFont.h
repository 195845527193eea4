// Public header. The window's font is the Song face the program was drawn for, "宋体"
// ("SimSun" in Latin letters). Debian has no such font; its Song-style faces stand in for it.
#pragma once

namespace qv {

// Maps both names to Debian's Song faces. Must run before any widget is built, so that no
// caption is ever laid out in a sans face or as boxes.
void InstallSongFont();

}  // namespace qv
