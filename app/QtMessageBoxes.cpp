#include "app/QtMessageBoxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>

#include "app/LoopBridge.h"
#include "platform/MessageBox.h"
#include "platform/MessageLoop.h"

namespace qv {

namespace {

bool ShowNow(TMessageBoxKind Kind, const QString& Text) {
  QWidget* parent = QApplication::activeWindow();
  if (Kind == mbConfirmation)
    return QMessageBox::question(parent, kAppTitle, Text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
  QMessageBox::critical(parent, kAppTitle, Text, QMessageBox::Ok);
  return true;
}

}  // namespace

void InstallQtMessageBoxes() {
  SetMessageBoxService([](TMessageBoxKind Kind, const std::string& Text) {
    // A program on its way out (a second copy) asks nobody anything.
    if (TMessageLoop::Current().QuitPosted()) {
      std::fprintf(stderr, "%s\n", Text.c_str());
      return Kind == mbError;
    }
    const QString text = QString::fromStdString(Text);
    if (!TLoopBridge::InSocketEvent()) return ShowNow(Kind, text);
    if (Kind == mbConfirmation) return false;
    QTimer::singleShot(0, qApp, [text] { ShowNow(mbError, text); });
    return true;
  });
}

}  // namespace qv
