// Public header. The wall-clock time as people read it in a log line.
#pragma once

#include <string>

namespace qv {

// "YYYY-MM-DD HH:MM:SS" in the local time zone.
std::string LocalTimeText();

}  // namespace qv
