// Public header: unit cwHyperLink. TcwHyperLink is a text that looks like a web link: blue,
// red under the mouse, magenta at rest once it was clicked; a left press opens its address
// through the desktop. It sizes itself to its caption whenever it paints.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

namespace qv {

class TcwHyperLink : public QWidget {
  Q_OBJECT

 public:
  explicit TcwHyperLink(QWidget* Parent = nullptr);

  const QString& FontName() const { return FFontName; }
  void SetFontName(const QString& Value);
  const QColor& Color() const { return FColor; }
  void SetColor(const QColor& Value);
  const QString& Caption() const { return FCaption; }
  void SetCaption(const QString& Value);
  const QString& URL() const { return FURL; }
  void SetURL(const QString& Value);
  bool ShowHint() const { return FShowHint; }
  void SetShowHint(bool Value);

  // The colour the text has now, and the one it has at rest.
  const QColor& TextColor() const { return FDrawFontColor; }
  const QColor& LinkColor() const { return FLinkColor; }
  const QFont& DrawFont() const { return FDrawFont; }

  static const char* const kDefaultURL;

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void enterEvent(QEnterEvent* Event) override;
  void leaveEvent(QEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;

 private:
  void SetTextColor(const QColor& Value);
  // Height: the caption's text height + 2; width: its text width + 6.
  void FitCaption();

  QString FFontName;
  QColor FColor;
  QString FCaption;
  QString FURL;
  bool FShowHint = false;
  QFont FDrawFont;
  QColor FDrawFontColor;
  QColor FLinkColor;
};

}  // namespace qv
