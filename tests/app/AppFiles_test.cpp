// Where the control application keeps its files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/AppFiles.h"

namespace qv {
namespace {

TEST(AppFilesTest, TheSettingsFileIsNamedAfterTheExecutableInTheUsersSettingsFolder) {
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
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(LogFileName("/opt/q/quorvelapp"), "/opt/q/quorveltrail.ini");
  EXPECT_EQ(ExeDir("/opt/q/quorvelapp"), "/opt/q/");
}

}  // namespace
}  // namespace qv
