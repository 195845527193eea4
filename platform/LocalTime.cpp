/*
 * Formats the current local time using each system's reentrant localtime variant.
 */
#include "platform/LocalTime.h"

#include <ctime>

namespace qv {

std::string LocalTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // strftime returns 0 if the text does not fit, which gives an empty string.
  return std::string(text, n);
}

}  // namespace qv
