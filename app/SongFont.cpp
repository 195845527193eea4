/*
 * Registers Debian's Song-style faces as substitutes for both the Chinese and the Latin name of
 * SimSun, so text asking for either name finds the same three faces, in order.
 */
#include "app/SongFont.h"

#include <QFont>
#include <QStringList>

namespace qv {

void InstallSongFont() {
  // fonts-arphic-uming, then the smaller fonts-arphic-gbsn00lp.
  const QStringList song = {QStringLiteral("AR PL UMing CN"), QStringLiteral("AR PL SungtiL GB"),
                            QStringLiteral("AR PL UMing TW")};
  QFont::insertSubstitutions(QStringLiteral("宋体"), song);
  QFont::insertSubstitutions(QStringLiteral("SimSun"), song);
}

}  // namespace qv
