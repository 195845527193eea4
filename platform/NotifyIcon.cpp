/*
 * Sends Shell_NotifyIcon requests to the installed TNotifyArea, or to a function-local headless
 * area when none is installed. The headless area only records which (window, identifier) pairs
 * exist. SetNotifyArea swaps the installed pointer and never deletes either one.
 */
#include "platform/NotifyIcon.h"

#include <set>
#include <utility>

namespace qv {

namespace {

// The area of a machine without a window system: it remembers which icons are present.
class THeadlessArea : public TNotifyArea {
 public:
  // An icon is keyed by window and identifier alone. insert's second member is false for a key
  // already present, so a second add of the same pair fails, and modify only checks presence.
  bool Add(const TNotifyIconData& Data) override { return FIcons.insert(Key(Data)).second; }
  bool Modify(const TNotifyIconData& Data) override { return FIcons.count(Key(Data)) != 0; }
  bool Delete(const TNotifyIconData& Data) override { return FIcons.erase(Key(Data)) != 0; }
  bool Available() const override { return false; }

 private:
  static std::pair<HWND, uint32_t> Key(const TNotifyIconData& Data) { return {Data.Wnd, Data.ID}; }
  std::set<std::pair<HWND, uint32_t>> FIcons;
};

THeadlessArea& Headless() {
  static THeadlessArea area;
  return area;
}

TNotifyArea*& Installed() {
  static TNotifyArea* area = nullptr;
  return area;
}

}  // namespace

TNotifyArea* SetNotifyArea(TNotifyArea* Area) { return std::exchange(Installed(), Area); }

TNotifyArea& NotifyArea() { return Installed() ? *Installed() : Headless(); }

bool Shell_NotifyIcon(uint32_t Message, const TNotifyIconData& Data) {
  switch (Message) {
    case NIM_ADD:
      return NotifyArea().Add(Data);
    case NIM_MODIFY:
      return NotifyArea().Modify(Data);
    case NIM_DELETE:
      return NotifyArea().Delete(Data);
    // Any other message code is refused without touching the area.
    default:
      return false;
  }
}

}  // namespace qv
