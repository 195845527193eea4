// quorvelapp: the control application. One thread runs Qt's loop and, through the bridge, the
// sockets' loop.
#include <QApplication>
#include <QSessionManager>

#include "app/LoopBridge.h"
#include "app/QtMessageBoxes.h"
#include "app/SongFont.h"
#include "app/demoMain.h"

int main(int argc, char** argv) {
  qv::InstallSongFont();
  QApplication app(argc, argv);
  QApplication::setApplicationName("quorvelapp");
  QApplication::setApplicationDisplayName(qv::kAppTitle);
  // The window decides when the program ends (after the exit question), not the last window.
  QApplication::setQuitOnLastWindowClosed(false);
  qv::InstallQtMessageBoxes();
  qv::TLoopBridge bridge;

  qv::TMain main(qv::TMainOptions{QApplication::applicationFilePath().toStdString()});
  QObject::connect(&main, &qv::TMain::Closed, &app, &QApplication::quit);
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &main, [&main](QSessionManager& m) {
    if (!m.allowsInteraction() || !main.SessionEndQuery()) m.cancel();
    else m.release();
  });

  if (main.windowState() & Qt::WindowMinimized)
    main.showMinimized();
  else
    main.show();
  return QApplication::exec();
}
