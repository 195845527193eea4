// quorvelapp.exe: the control window on Windows. One thread: its message queue carries the
// window's messages and the sockets' reports alike.
// clang-format off
#include "app/win32/Win32.h"
// clang-format on
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/AppFiles.h"
#include "app/win32/AboutBox.h"
#include "app/win32/MainWindow.h"
#include "platform/MessageLoop.h"
#include "platform/Process.h"

namespace {

// A window program has no console of its own: what it prints goes to the one it was started
// from, if any (or wherever its output was sent).
void PrintToCaller(const char* Text) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if ((!out || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS))
    freopen("CONOUT$", "w", stdout);
  std::fputs(Text, stdout);
  std::fflush(stdout);
}

// Returns false (after saying why) when the arguments are not understood; Exit is set when
// the program has answered already.
bool ParseArguments(int argc, char** argv, qv::TMainOptions& Options, bool& Exit) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintToCaller(qv::AppUsage());
      Exit = true;
      return true;
    }
    if (arg == "--version" || arg == "-V") {
      PrintToCaller("quorvelapp " QV_VERSION "\n");
      Exit = true;
      return true;
    }
    if (arg == "--splash-ms" && i + 1 < argc) {
      char* end = nullptr;
      const long ms = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || ms < 0 || ms > 60000) {
        PrintToCaller(
            ("quorvelapp: --splash-ms wants 0 to 60000, not '" + std::string(argv[i]) + "'\n")
                .c_str());
        return false;
      }
      Options.SplashMs = static_cast<int>(ms);
      continue;
    }
    PrintToCaller(("quorvelapp: unknown option '" + arg + "'\n" + qv::AppUsage()).c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qv::TMainOptions options{qv::ExecutablePath()};
  bool exit = false;
  if (!ParseArguments(argc, argv, options, exit)) return 2;
  if (exit) return 0;
  qv::TMain main(options);
  qv::TAboutBox aboutBox(main.Handle());
  main.AboutBox = &aboutBox;
  main.ShowAtStart();
  return qv::TMessageLoop::Current().Run();
}
