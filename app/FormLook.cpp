/*
 * Gives a form the shared look: its UTF-8 caption, the drawn program icon, a 9-point Song font and
 * the requested size. It then centres the form on the primary screen's available area; resizing
 * first ensures the new size counts.
 */
#include "app/FormLook.h"

#include <QFont>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "app/Glyphs.h"

namespace qv {

void SetUpForm(QWidget& Form, const char* Caption, int Width, int Height) {
  Form.setWindowTitle(QString::fromUtf8(Caption));
  Form.setWindowIcon(ProgramIcon());
  QFont font(QStringLiteral("宋体"));
  font.setPointSize(9);
  Form.setFont(font);
  Form.resize(Width, Height);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    Form.move(screen->availableGeometry().center() - Form.rect().center());
}

}  // namespace qv
