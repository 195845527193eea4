// Public header: unit uAboutBox. TAboutBox shows the product's pictures, the maker's rights line
// and three links. The program entry makes one that About shows modally; start-up makes
// another, without owner, as the splash.
#pragma once

#include <QDialog>

class QFrame;
class QLabel;

namespace qv {

class TcwHyperLink;

class TAboutBox : public QDialog {
  Q_OBJECT

 public:
  explicit TAboutBox(QWidget* Parent = nullptr);

  QFrame* Panel1;
  QLabel* ProgramIcon;
  QLabel* ProductName;
  QLabel* Image1;
  TcwHyperLink* cwHyperLink2;
  TcwHyperLink* cwHyperLink5;
  TcwHyperLink* cwHyperLink3;

  static constexpr int kWidth = 276;
  static constexpr int kHeight = 179;
};

// The bytes of the about box's picture Name ("product.jpg", "emblem.jpg"), shipped inside the
// program; empty when there is no such picture.
QByteArray AboutPictureBytes(const QString& Name);
// The picture itself; an empty pixmap when it is missing or damaged, so that its place stays
// empty.
QPixmap AboutPicture(const QString& Name);

}  // namespace qv
