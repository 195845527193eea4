/*
 * Draws a caption as a link in a widget that sizes itself to the text, changes colour with the
 * pointer, and opens its URL on a left press. FDrawFontColor is the colour painted now; FLinkColor
 * is the colour restored when the pointer leaves, and it becomes the visited colour after a press.
 */
#include "app/cwHyperLink.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>

#include "platform/ShellOpen.h"

namespace qv {

namespace {
const QColor kUnvisited(0, 0, 255);
const QColor kHover(255, 0, 0);
const QColor kVisited(255, 0, 255);
}  // namespace

const char* const TcwHyperLink::kDefaultURL = "https://quorvel.org/";

TcwHyperLink::TcwHyperLink(QWidget* Parent) : QWidget(Parent), FURL(kDefaultURL) {
  FCaption = FURL;
  resize(100, 10);
  FDrawFont.setBold(true);
  FDrawFont.setUnderline(true);
  FLinkColor = kUnvisited;
  FDrawFontColor = kUnvisited;
  SetColor(palette().color(QPalette::Button));
  setCursor(Qt::PointingHandCursor);
  FitCaption();
  update();
}

void TcwHyperLink::SetFontName(const QString& Value) {
  if (Value == FFontName) return;
  FFontName = Value;
  FDrawFont.setFamily(Value);
  FitCaption();
  update();
}

void TcwHyperLink::SetColor(const QColor& Value) {
  if (Value == FColor) return;
  FColor = Value;
  update();
}

void TcwHyperLink::SetCaption(const QString& Value) {
  if (Value == FCaption) return;
  FCaption = Value;
  FitCaption();
  update();
}

void TcwHyperLink::SetURL(const QString& Value) { FURL = Value; }

void TcwHyperLink::SetShowHint(bool Value) {
  FShowHint = Value;
  setToolTip(Value ? FURL : QString());
}

void TcwHyperLink::SetTextColor(const QColor& Value) {
  FDrawFontColor = Value;
  update();
}

void TcwHyperLink::FitCaption() {
  const QFontMetrics metrics(FDrawFont);
  // The 6 and the 2 leave room for the 3-pixel left and 1-pixel top offsets that paintEvent draws
  // at, with as much again on the far side: an advance of 120 and a height of 14 give 126 by 16.
  const QSize fitted(metrics.horizontalAdvance(FCaption) + 6, metrics.height() + 2);
  // Resizing only on a change keeps the call from paintEvent from resizing on every paint.
  if (size() != fitted) resize(fitted);
}

void TcwHyperLink::paintEvent(QPaintEvent* Event) {
  FitCaption();
  QPainter painter(this);
  painter.fillRect(Event->rect(), FColor);
  // The underline is drawn by hand: a Song face puts it below the text height the control is
  // sized to, where the font's own would be cut off and the link would not look like one.
  QFont text = FDrawFont;
  text.setUnderline(false);
  painter.setFont(text);
  painter.setPen(FDrawFontColor);
  painter.drawText(QRect(3, 1, width() - 3, height() - 1), Qt::AlignLeft | Qt::AlignTop, FCaption);
  if (FDrawFont.underline()) {
    const QFontMetrics metrics(FDrawFont);
    const int thickness = std::max(1, metrics.lineWidth());
    // The underline goes at the baseline plus the font's underline position, clamped inside the
    // widget: ascent 12, position 4, height 16 and thickness 1 give 17, which is clamped to 15.
    const int y = std::min(1 + metrics.ascent() + metrics.underlinePos(), height() - thickness);
    painter.fillRect(QRect(3, y, metrics.horizontalAdvance(FCaption), thickness), FDrawFontColor);
  }
}

void TcwHyperLink::enterEvent(QEnterEvent* Event) {
  SetTextColor(kHover);
  QWidget::enterEvent(Event);
}

void TcwHyperLink::leaveEvent(QEvent* Event) {
  SetTextColor(FLinkColor);
  QWidget::leaveEvent(Event);
}

void TcwHyperLink::mousePressEvent(QMouseEvent* Event) {
  if (Event->button() == Qt::LeftButton) {
    ShellOpen(FURL.toStdString());  // what the desktop makes of it is not examined
    // The text keeps the hover colour until the pointer leaves.
    FLinkColor = kVisited;
  }
  QWidget::mousePressEvent(Event);
}

}  // namespace qv
