// quorvelapp: the control application. One thread runs Qt's loop and, through the bridge, the
// sockets' loop.
#include <QApplication>
#include <QSessionManager>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/AppFiles.h"
#include "app/LoopBridge.h"
#include "app/QtDesktop.h"
#include "app/QtMessageBoxes.h"
#include "app/SongFont.h"
#include "app/demoMain.h"
#include "app/uAboutBox.h"
#include "platform/MessageLoop.h"
#include "platform/Process.h"

namespace {

// Returns false (after saying why) when the arguments are not understood.
bool ParseArguments(int argc, char** argv, qv::TMainOptions& Options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--splash-ms" && i + 1 < argc) {
      char* end = nullptr;
      const long ms = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || ms < 0 || ms > 60000) {
        std::fprintf(stderr, "quorvelapp: --splash-ms wants 0 to 60000, not '%s'\n", argv[i]);
        return false;
      }
      Options.SplashMs = static_cast<int>(ms);
      continue;
    }
    // Qt's own options (-platform, -display ...) were taken out by QApplication already.
    std::fprintf(stderr, "quorvelapp: unknown option '%s'\n%s", arg.c_str(), qv::AppUsage());
    return false;
  }
  return true;
}

}  // namespace

// Help and version are answered before anything of a window exists, so that they work without
// a display too.
static void AnswerWithoutWindow(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(qv::AppUsage(), stdout);
      std::exit(0);
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("quorvelapp %s\n", QV_VERSION);
      std::exit(0);
    }
  }
}

int main(int argc, char** argv) {
  AnswerWithoutWindow(argc, argv);
  qv::InstallSongFont();
  qv::RaiseDescriptorLimit();
  QApplication app(argc, argv);
  QApplication::setApplicationName("quorvelapp");
  // The menu entry it was installed with: its icon and name in task bars and on Wayland.
  QGuiApplication::setDesktopFileName("quorvelapp");
  // The application's title ("Quorvel V2.0") is the main window's caption and the dialogs'. It is
  // not made Qt's display name: Qt would append that to every caption, the about box's too.
  qv::TMainOptions options{qv::ExecutablePath()};
  if (!ParseArguments(argc, argv, options)) return 2;
  // The window decides when the program ends (after the exit question), not the last window.
  QApplication::setQuitOnLastWindowClosed(false);
  // Standard buttons and dialogs in the language of the rest of the program.
  qv::InstallChineseQtTexts();
  qv::InstallQtMessageBoxes();
  qv::InstallQtDesktop(nullptr);
  qv::TLoopBridge bridge;

  qv::TMain main(options);
  qv::InstallQtDesktop(&main);
  qv::TAboutBox aboutBox(&main);
  main.AboutBox = &aboutBox;
  QObject::connect(&main, &qv::TMain::Closed, &app, &QApplication::quit);
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &main, [&main](QSessionManager& m) {
    if (!m.allowsInteraction() || !main.SessionEndQuery())
      m.cancel();
    else
      m.release();
  });

  main.ShowAtStart();
  // An end asked for during the start-up (a second copy) may have met the sockets' loop before
  // Qt's loop ran, when Qt could not yet be told.
  if (qv::TMessageLoop::Current().Terminated()) {
    QCoreApplication::processEvents();
    return 0;
  }
  return QApplication::exec();
}
