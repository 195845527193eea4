/*
 * Builds the fixed-size about dialog: a sunken panel fills it, and on it sit two pictures read
 * from resources compiled into the program, the rights line and three hyperlinks placed down the
 * left edge at the same spots as the Windows about box's parts. AboutPictureBytes registers the
 * resources once, on its first call, and reads a picture's bytes; AboutPicture decodes those bytes
 * as JPEG into a pixmap. Link gives each link the same font, the parent's button colour, a
 * pointing-hand cursor and its place.
 */
#include "app/uAboutBox.h"

#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QPixmap>

#include "app/FormLook.h"
#include "app/JpegImage.h"
#include "app/cwHyperLink.h"

// The pictures are compiled into this static library; a program that links it must register
// them itself, or the linker drops them.
static void LoadAboutPictures() { Q_INIT_RESOURCE(about); }

namespace qv {

QByteArray AboutPictureBytes(const QString& Name) {
  // The initializer of this function-local static runs LoadAboutPictures only on the first call,
  // before any resource path is opened; the comma expression exists only to give the static a
  // value.
  static const bool registered = (LoadAboutPictures(), true);
  (void)registered;
  QFile file(":/about/" + Name);
  // A name with no resource, or one that cannot be opened, yields an empty array rather than an
  // error.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QPixmap AboutPicture(const QString& Name) {
  return QPixmap::fromImage(DecodeJpeg(AboutPictureBytes(Name)));
}

namespace {

TcwHyperLink* Link(QWidget* Parent, int Top, const char* Caption, const char* Url) {
  auto* link = new TcwHyperLink(Parent);
  link->SetFontName(QStringLiteral("宋体"));
  link->SetCaption(QString::fromUtf8(Caption));
  link->SetURL(Url);
  // The colour is read from the panel's palette once, when the link is made.
  link->SetColor(Parent->palette().color(QPalette::Button));
  link->setCursor(Qt::PointingHandCursor);
  link->move(2, Top);
  return link;
}

}  // namespace

TAboutBox::TAboutBox(QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
  SetUpForm(*this, "Quorvel", kWidth, kHeight);
  setFixedSize(kWidth, kHeight);

  Panel1 = new QFrame(this);
  Panel1->setFrameShape(QFrame::Panel);
  Panel1->setFrameShadow(QFrame::Sunken);
  Panel1->setLineWidth(2);
  Panel1->setGeometry(0, 0, kWidth, kHeight);

  ProgramIcon = new QLabel(Panel1);
  ProgramIcon->setAlignment(Qt::AlignCenter);
  ProgramIcon->setGeometry(6, 18, 130, 60);
  const QPixmap product = AboutPicture(QStringLiteral("product.jpg"));
  // Without a usable picture the label keeps its 130 x 60 box and stays empty; with one it takes
  // the picture's own size.
  if (!product.isNull()) {
    ProgramIcon->setPixmap(product);
    ProgramIcon->resize(product.size());
  }

  ProductName = new QLabel(QStringLiteral("© 2026 Quorvel 团队"), Panel1);
  ProductName->adjustSize();
  ProductName->move(146, 18);

  Image1 = new QLabel(Panel1);
  Image1->setGeometry(168, 36, 80, 80);
  Image1->setPixmap(AboutPicture(QStringLiteral("emblem.jpg")));

  cwHyperLink2 = Link(Panel1, 98, "Quorvel 主页", "https://quorvel.org/");
  cwHyperLink5 = Link(Panel1, 122, "下载最新版本", "https://quorvel.org/download/");
  cwHyperLink3 = Link(Panel1, 148, "使用帮助与支持", "https://quorvel.org/support/");
}

}  // namespace qv
