/*
 * Shows the platform's message boxes as Qt dialogs and widens them to their captions. The
 * installed service takes one of three paths: once the loop has been told to quit, the text goes
 * to standard error; inside a socket event, an error is posted to show after it and a question
 * gets No; otherwise a modal dialog is shown at once.
 */
#include "app/QtMessageBoxes.h"

#include <QApplication>
#include <QGridLayout>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QSpacerItem>
#include <QTimer>
#include <QTranslator>
#include <cstdio>

#include "app/LoopBridge.h"
#include "platform/MessageBox.h"
#include "platform/MessageLoop.h"

namespace qv {

namespace {

bool ShowNow(TMessageBoxKind Kind, const QString& Text) {
  const bool question = Kind == mbConfirmation;
  QMessageBox box(question ? QMessageBox::Question : QMessageBox::Critical, kAppTitle, Text,
                  question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
                  QApplication::activeWindow());
  FitCaption(box);
  // Only questions depend on the button: an error box reports true whatever closed it.
  return box.exec() == QMessageBox::Yes || !question;
}

}  // namespace

void FitCaption(QMessageBox& Box) {
  // The frame's buttons and icon take about as much again as the caption's text.
  const int wanted = Box.fontMetrics().horizontalAdvance(Box.windowTitle()) * 2 + 120;
  // The spacer has zero height and spans every column of a new last row, so it only sets a minimum
  // width; a layout that is not a grid is left alone.
  if (auto* grid = qobject_cast<QGridLayout*>(Box.layout()))
    grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

bool InstallChineseQtTexts() {
  // Parented to qApp so it lives as long as the application; a failed load deletes it at once.
  auto* translator = new QTranslator(qApp);
  if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                        QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

void InstallQtMessageBoxes() {
  SetMessageBoxService([](TMessageBoxKind Kind, const std::string& Text) {
    // A program on its way out (a second copy) asks nobody anything.
    if (TMessageLoop::Current().QuitPosted()) {
      std::fprintf(stderr, "%s\n", Text.c_str());
      // Errors answer true and questions false, as if No had been chosen.
      return Kind == mbError;
    }
    const QString text = QString::fromStdString(Text);
    if (!TLoopBridge::InSocketEvent()) return ShowNow(Kind, text);
    if (Kind == mbConfirmation) return false;
    // The posted box shows after the socket event has returned.
    QTimer::singleShot(0, qApp, [text] { ShowNow(mbError, text); });
    return true;
  });
}

}  // namespace qv
