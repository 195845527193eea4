/*
 * Draws the button glyphs and the program icon with QPainter in a 16 by 16 coordinate space. Each
 * glyph is a painting function that Glyph runs at 16 and 32 pixels, so one QIcon carries both
 * sizes.
 */
#include "app/Glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <functional>

namespace qv {

namespace {

// Paints on a transparent square of Size pixels whose drawing space is 16 x 16.
QPixmap Draw(int Size, const std::function<void(QPainter&)>& Paint) {
  QPixmap pixmap(Size, Size);
  // The transparent fill lets the background show outside the drawn shapes.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Example: at 32 pixels each unit is 2 pixels, so StopGlyph's square at 3..13 covers pixels
  // 6..26.
  p.scale(Size / 16.0, Size / 16.0);
  Paint(p);
  return pixmap;
}

QIcon Glyph(const std::function<void(QPainter&)>& Paint) {
  QIcon icon;
  // Each size is painted anew from the same function rather than scaled from the other.
  for (int size : {16, 32}) icon.addPixmap(Draw(size, Paint));
  return icon;
}

// Paints a filled circle with a centred white letter. The 1.5 inset leaves room for the 1-unit
// outline, and the 11-pixel font lies in the 16-unit space, so it scales with the pixmap.
void Disc(QPainter& P, QColor Fill, const QString& Letter) {
  // The outline is the fill colour darkened.
  P.setPen(QPen(Fill.darker(140), 1));
  P.setBrush(Fill);
  P.drawEllipse(QRectF(1.5, 1.5, 13, 13));
  QFont f("DejaVu Sans");
  f.setBold(true);
  f.setPixelSize(11);
  P.setFont(f);
  P.setPen(Qt::white);
  P.drawText(QRectF(1.5, 1.5, 13, 13), Qt::AlignCenter, Letter);
}

}  // namespace

QIcon StartGlyph() {
  return Glyph([](QPainter& p) {
    QPainterPath path;
    path.moveTo(4, 2);
    path.lineTo(14, 8);
    path.lineTo(4, 14);
    path.closeSubpath();
    p.setPen(QPen(QColor(0, 110, 0), 1));
    p.setBrush(QColor(40, 170, 60));
    p.drawPath(path);
  });
}

QIcon StopGlyph() {
  return Glyph([](QPainter& p) {
    p.setPen(QPen(QColor(130, 0, 0), 1));
    p.setBrush(QColor(210, 40, 40));
    p.drawRoundedRect(QRectF(3, 3, 10, 10), 1.5, 1.5);
  });
}

QIcon HelpGlyph() {
  return Glyph([](QPainter& p) { Disc(p, QColor(40, 100, 200), "?"); });
}

QIcon AboutGlyph() {
  return Glyph([](QPainter& p) { Disc(p, QColor(0, 140, 140), "i"); });
}

QIcon HomeGlyph() {
  return Glyph([](QPainter& p) {
    QPainterPath roof;
    // No brush has been set on this painter yet, so the roof is only a stroke.
    roof.moveTo(1, 8);
    roof.lineTo(8, 1.5);
    roof.lineTo(15, 8);
    p.setPen(QPen(QColor(150, 50, 20), 1.6));
    p.drawPath(roof);
    p.setPen(QPen(QColor(90, 70, 40), 1));
    p.setBrush(QColor(235, 200, 120));
    p.drawRect(QRectF(3.5, 7.5, 9, 7));
    p.setBrush(QColor(120, 80, 40));
    p.drawRect(QRectF(7, 10, 2.5, 4.5));
  });
}

QIcon ClearLogGlyph() {
  return Glyph([](QPainter& p) {
    // A page with lines, struck through.
    p.setPen(QPen(QColor(90, 90, 90), 1));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(3.5, 1.5, 9, 13));
    // Four text lines are ruled across the page before the strike is drawn.
    for (double y : {4.5, 7.0, 9.5, 12.0}) p.drawLine(QPointF(5.5, y), QPointF(10.5, y));
    p.setPen(QPen(QColor(200, 30, 30), 2, Qt::SolidLine, Qt::RoundCap));
    // The strike is drawn last, from lower left to upper right, so it lies over the page.
    p.drawLine(QPointF(2, 14), QPointF(14, 2));
  });
}

QIcon ProgramIcon() {
  return Glyph([](QPainter& p) {
    p.setPen(QPen(QColor(40, 60, 120), 1));
    p.setBrush(QColor(250, 245, 220));
    p.drawRect(QRectF(1.5, 3.5, 13, 9));
    QPainterPath flap;
    flap.moveTo(1.5, 3.5);
    flap.lineTo(8, 8.5);
    flap.lineTo(14.5, 3.5);
    // The flap is only an outline over the already filled envelope body.
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
    QPainterPath arrow;
    arrow.moveTo(7, 12);
    arrow.lineTo(12, 12);
    arrow.lineTo(12, 10);
    // The arrow's tip reaches x 15.5 and its lower edge y 16, which puts it at the corner of the
    // drawing space.
    arrow.lineTo(15.5, 13);
    arrow.lineTo(12, 16);
    arrow.lineTo(12, 14);
    arrow.lineTo(7, 14);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(0, 100, 0), 0.8));
    p.setBrush(QColor(40, 170, 60));
    p.drawPath(arrow);
  });
}

}  // namespace qv
