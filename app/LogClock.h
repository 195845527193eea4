// Public header. The date and time at the head of a connection-log line.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <string>

namespace qv {

// The date in Locale's short format, then, unless the time is exactly midnight, a blank and
// the time in its long format without the time zone (the log shows local wall-clock time).
std::string LogDateTimeText(const QLocale& Locale, const QDateTime& When);

}  // namespace qv
