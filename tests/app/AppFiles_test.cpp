// Where the control application keeps its files.
#include "app/AppFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/JustOne.h"

namespace qv {
namespace {

#ifdef _WIN32
// A Windows path ends its folder at the last "\\", "/" or ":", and the guard's name, the log
// beside the program and the settings file's name follow from there.
TEST(AppFilesTest, WindowsPathsEndTheirFolderAtABackslashASlashOrAColon) {
  // Each case gives a path, the folder ExeDir must return with its last separator kept, and the
  // bare file name that becomes the guard's mutex name.
  const struct {
    const char* ExePath;
    const char* Dir;
    const char* Name;
  } cases[] = {
      {"C:\\Program Files\\Quorvel\\quorvelapp.exe", "C:\\Program Files\\Quorvel\\",
       "quorvelapp.exe"},
      {"C:/Tools/QuorvelApp.EXE", "C:/Tools/", "QuorvelApp.EXE"},
      {"D:quorvelapp.exe", "D:", "quorvelapp.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExeDir(c.ExePath), c.Dir) << c.ExePath;
    EXPECT_EQ(TXJustOne::MutexName(c.ExePath), c.Name) << c.ExePath;
    EXPECT_EQ(LogFileName(c.ExePath), std::string(c.Dir) + "quorveltrail.ini") << c.ExePath;
    const std::string settings = SettingsFileName(c.ExePath);
    // Only the last 15 characters are compared: a backslash and the lowercased name, which is the
    // same for all three paths.
    EXPECT_EQ(settings.substr(settings.size() - 15), "\\quorvelapp.ini") << settings;
  }
}
#else
TEST(AppFilesTest, TheSettingsFileIsNamedAfterTheExecutableInTheUsersSettingsFolder) {
  // Fixes the config root so the expected paths are known. The last argument replaces any value
  // already set.
  setenv("XDG_CONFIG_HOME", "/home/u/.config", 1);
  const struct {
    const char* Exe;
    const char* Settings;
  } cases[] = {
      {"/usr/local/bin/quorvelapp", "/home/u/.config/quorvelapp.ini"},
      {"/opt/old/QuorvelApp.EXE", "/home/u/.config/quorvelapp.ini"},  // copies share one file
      {"/tmp/relay", "/home/u/.config/relay.ini"},
      {"/tmp/my.relay", "/home/u/.config/my.relay.ini"},  // not a three-letter extension
  };
  for (const auto& c : cases) EXPECT_EQ(SettingsFileName(c.Exe), c.Settings) << c.Exe;
  // Removed again so that no later test sees the fake folder.
  unsetenv("XDG_CONFIG_HOME");
  // The trail log sits beside the executable, whatever the config folder: /opt/q/quorvelapp gives
  // /opt/q/quorveltrail.ini.
  EXPECT_EQ(LogFileName("/opt/q/quorvelapp"), "/opt/q/quorveltrail.ini");
  EXPECT_EQ(ExeDir("/opt/q/quorvelapp"), "/opt/q/");
  setenv("XDG_STATE_HOME", "/home/u/.state", 1);
  EXPECT_EQ(StateLogFileName(), "/home/u/.state/quorvel/quorveltrail.ini");
  unsetenv("XDG_STATE_HOME");
  // With XDG_STATE_HOME unset, the state log falls back to HOME/.local/state.
  setenv("HOME", "/home/v", 1);
  EXPECT_EQ(StateLogFileName(), "/home/v/.local/state/quorvel/quorveltrail.ini");
}
#endif

TEST(AppFilesTest, AFailedStartNamesThePortTheCauseAndWhatToDo) {
  // Each refusal is paired with a phrase that must appear in the message. The last case is not a
  // socket error, so no advice is added.
  const struct {
    const char* Refusal;
    const char* Cause;  // nullptr: no words beyond the socket's
  } cases[] = {
      {"Error 10013 in function Bind\r\nPermission denied", "大于 1023"},
      {"Error 10048 in function Bind\r\nAddress already in use", "已被另一个程序占用"},
      {"Error 10049 in function Bind\r\nCannot assign requested address", "addr"},
      {"not a network of clients: '10.0.0.0/99'", nullptr},
  };
  for (const auto& c : cases) {
    const std::string text = StartRefusalText("110", c.Refusal);
    // rfind with position 0 can only match at the start, so this checks that the text opens with
    // the port sentence.
    EXPECT_EQ(text.rfind("无法在端口 110 上启动代理。", 0), 0u) << text;
    // The refusal must end the message exactly as it was given.
    EXPECT_EQ(text.substr(text.size() - std::string(c.Refusal).size()),
              c.Refusal);  // number and function kept
    if (c.Cause)
      EXPECT_NE(text.find(c.Cause), std::string::npos) << text;
    else
      EXPECT_EQ(text, std::string("无法在端口 110 上启动代理。\n\n") + c.Refusal);
  }
}

}  // namespace
}  // namespace qv
