#include "app/cwHyperLink.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>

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
  const QSize fitted(metrics.horizontalAdvance(FCaption) + 6, metrics.height() + 2);
  if (size() != fitted) resize(fitted);
}

void TcwHyperLink::paintEvent(QPaintEvent* Event) {
  FitCaption();
  QPainter painter(this);
  painter.fillRect(Event->rect(), FColor);
  painter.setFont(FDrawFont);
  painter.setPen(FDrawFontColor);
  painter.drawText(QRect(3, 1, width() - 3, height() - 1), Qt::AlignLeft | Qt::AlignTop, FCaption);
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
    FLinkColor = kVisited;
  }
  QWidget::mousePressEvent(Event);
}

}  // namespace qv
