// The about box, its links and its pictures: the JPEG decoder on good, damaged, empty and
// greyscale pictures; the link's size and colours and its open request through the desktop.
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QtTest/QTest>
#include <algorithm>

#include "app/JpegImage.h"
#include "app/cwHyperLink.h"
#include "app/uAboutBox.h"
#include "platform/ShellOpen.h"

namespace qv {
namespace {

// Gives an empty array when the file cannot be opened, so a missing test picture makes the size
// check below fail.
QByteArray ReadFile(const QString& Path) {
  QFile f(Path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Decodes the bundled product picture and a greyscale file, then checks that each malformed input
// yields a null image.
TEST(JpegTest, GoodPicturesDecodeAndBadOnesGiveNothing) {
  const QByteArray product = AboutPictureBytes("product.jpg");
  ASSERT_FALSE(product.isEmpty());
  const QImage good = DecodeJpeg(product);
  // The size must match exactly, because the pixel reads below rely on it: rows 1 and 58 of 60.
  ASSERT_EQ(good.size(), QSize(130, 60));
  // The gradient runs from dark blue at the top to light blue at the bottom.
  const QColor top = good.pixelColor(2, 1), bottom = good.pixelColor(2, 58);
  EXPECT_GT(top.blue(), top.red());
  EXPECT_GT(bottom.blue(), top.blue());

  // A greyscale picture must come out with equal red, green and blue, and column 0 must be darker
  // at the top than at row 7.
  const QImage grey = DecodeJpeg(ReadFile(QStringLiteral(QV_TEST_DATA "/grey.jpg")));
  ASSERT_EQ(grey.size(), QSize(16, 8));
  const QColor g = grey.pixelColor(8, 4);
  EXPECT_EQ(g.red(), g.green());
  EXPECT_EQ(g.green(), g.blue());
  EXPECT_LT(grey.pixelColor(0, 0).red(), grey.pixelColor(0, 7).red());

  QByteArray damaged = product;
  // Only bytes 0 and 1, the start marker, are left intact.
  for (int i = 2; i < 40; ++i) damaged[i] = static_cast<char>(0xA5);  // the header is gone
  const struct {
    const char* Name;
    QByteArray Bytes;
  } bad[] = {
      {"empty", QByteArray()},
      {"not a picture", QByteArray("GIF89a and then some")},
      {"damaged header", damaged},
      {"truncated", product.left(product.size() / 2)},
      {"only the start marker", QByteArray("\xFF\xD8", 2)},
  };
  // Each case's name goes into the failure message, so a failure points at the input that caused
  // it.
  for (const auto& b : bad) EXPECT_TRUE(DecodeJpeg(b.Bytes).isNull()) << b.Name;
  // A name that is not among the about pictures also gives a null image.
  EXPECT_TRUE(AboutPicture("missing.jpg").isNull());
}

TEST(HyperLinkTest, SizesItselfToItsCaptionAndColoursByVisitAndHover) {
  TcwHyperLink link;
  // Forty wide letters make the caption far wider than the 10 by 10 size set next, so the check
  // shows that the control grows to fit its text.
  link.SetCaption(QString(40, 'w'));
  link.resize(10, 10);
  link.grab();  // a paint
  const QFontMetrics metrics(link.DrawFont());
  // The expected size is the caption's advance plus 6 across and the font height plus 2 down.
  EXPECT_EQ(link.size(),
            QSize(metrics.horizontalAdvance(QString(40, 'w')) + 6, metrics.height() + 2));
  EXPECT_TRUE(link.DrawFont().bold());
  EXPECT_TRUE(link.DrawFont().underline());
  EXPECT_EQ(link.URL(), TcwHyperLink::kDefaultURL);

  const QColor blue(0, 0, 255), red(255, 0, 0), magenta(255, 0, 255);
  // An unvisited link is blue. Hovering turns it red, and leaving restores blue until the link has
  // been opened.
  EXPECT_EQ(link.TextColor(), blue);
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&link, &enter);
  EXPECT_EQ(link.TextColor(), red);
  QCoreApplication::sendEvent(&link, &leave);
  EXPECT_EQ(link.TextColor(), blue);

  std::vector<std::string> opened;
  // Records the target instead of opening it. The service is reset at the end, so no later test
  // sees this recorder.
  SetShellOpenService(
      [&opened](const std::string& Target, TShellOpenFailed) { opened.push_back(Target); });
  link.SetURL("https://quorvel.org/support/");
  // The enter event comes first, so the link is hovered when clicked, which the red check that
  // follows relies on.
  QCoreApplication::sendEvent(&link, &enter);
  QTest::mouseClick(&link, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_EQ(link.TextColor(), red);  // still under the mouse
  QCoreApplication::sendEvent(&link, &leave);
  // Once clicked, leaving shows magenta, the visited colour. Later hovers no longer bring back
  // blue.
  EXPECT_EQ(link.TextColor(), magenta);
  QCoreApplication::sendEvent(&link, &enter);
  QCoreApplication::sendEvent(&link, &leave);
  EXPECT_EQ(link.TextColor(), magenta);  // visited for good
  EXPECT_EQ(opened, std::vector<std::string>{"https://quorvel.org/support/"});
  SetShellOpenService({});
}

// The underline is drawn within the control, whatever the font puts below its text.
TEST(HyperLinkTest, TheUnderlineIsSeen) {
  // An empty face keeps the default font; the second face is a named CJK font.
  for (const char* face : {"", "宋体"}) {
    TcwHyperLink link;
    link.SetFontName(QString::fromUtf8(face));
    link.SetCaption(QStringLiteral("使用帮助与支持 support"));
    const QImage image = link.grab().toImage();
    int longest = 0;
    for (int y = 0; y < image.height(); ++y) {
      int run = 0;
      for (int x = 0; x < image.width(); ++x) {
        // run counts consecutive pure blue pixels in a row, and longest keeps the widest such run
        // in the whole image.
        run = image.pixelColor(x, y) == QColor(0, 0, 255) ? run + 1 : 0;
        longest = std::max(longest, run);
      }
    }
    // The run must exceed 90% of the text width, which is the control width minus 6. For example,
    // a width of 206 needs a run over 180.
    EXPECT_GT(longest, (link.width() - 6) * 9 / 10) << "face '" << face << "': " << link.width();
  }
}

TEST(AboutBoxTest, LayoutPicturesAndLinks) {
  TAboutBox box;
  EXPECT_EQ(box.windowTitle(), "Quorvel");
  EXPECT_EQ(box.size(), QSize(TAboutBox::kWidth, TAboutBox::kHeight));
  // Equal minimum and maximum sizes mean the box cannot be resized.
  EXPECT_EQ(box.minimumSize(), box.maximumSize());
  // Whole rectangles are compared, so both the place and the size of each picture are fixed.
  EXPECT_EQ(box.ProgramIcon->geometry(), QRect(6, 18, 130, 60));
  EXPECT_FALSE(box.ProgramIcon->pixmap().isNull());
  EXPECT_EQ(box.Image1->geometry(), QRect(168, 36, 80, 80));
  EXPECT_FALSE(box.Image1->pixmap().isNull());
  EXPECT_EQ(box.ProductName->pos(), QPoint(146, 18));
  EXPECT_EQ(box.cwHyperLink2->pos(), QPoint(2, 98));
  EXPECT_EQ(box.cwHyperLink5->pos(), QPoint(2, 122));
  EXPECT_EQ(box.cwHyperLink3->pos(), QPoint(2, 148));
  EXPECT_TRUE(box.cwHyperLink2->URL().startsWith("https://"));
}

}  // namespace
}  // namespace qv
