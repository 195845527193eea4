/*
 * Builds the timestamp at the head of a log line: the locale's short date, plus the long time
 * format without its time-zone letters unless the time is midnight.
 */
#include "app/LogClock.h"

#include <QRegularExpression>

namespace qv {

std::string LogDateTimeText(const QLocale& Locale, const QDateTime& When) {
  QString text = Locale.toString(When.date(), QLocale::ShortFormat);
  const QTime time = When.time();
  if (time.hour() != 0 || time.minute() != 0 || time.second() != 0) {
    // Example: "HH:mm:ss t" becomes "HH:mm:ss".
    static const QRegularExpression zone(QStringLiteral("\\s*\\bt+\\b\\s*"));
    const QString format =
        Locale.timeFormat(QLocale::LongFormat).replace(zone, QStringLiteral(" ")).trimmed();
    text += ' ' + Locale.toString(time, format);
  }
  return text.toStdString();
}

}  // namespace qv
