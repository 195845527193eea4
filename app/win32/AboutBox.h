// Public header of app/win32: the about box on Windows (unit uAboutBox there), from its dialog
// resource: the two pictures, the maker's line and the three links as SysLink controls, which
// open their address in the browser. One instance is shown modally by About; another is the
// start-up splash, shown without waiting for the user.
#pragma once

#include <cstdint>

namespace qv {

class TAboutBox {
 public:
  // Owner: the window that owns it (native, as an integer; 0 for none).
  explicit TAboutBox(uint64_t Owner) : FOwner(Owner) {}
  // Modal; the user closes it with the title bar's close box (or Escape).
  void ShowModal();
  // The splash: shown, painted, held HoldMs while the thread blocks, closed.
  static void Splash(int HoldMs);

  static constexpr int kWidth = 276;  // the client area
  static constexpr int kHeight = 179;

 private:
  uint64_t FOwner;
};

}  // namespace qv
