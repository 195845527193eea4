// The settings file and the autostart entry, in a scratch configuration folder. The settings
// file's cases run on Linux and on Windows (there through the system's profile functions): the
// two must agree.
#include "platform/IniProfile.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>

#include "base/Exceptions.h"
#include "base/Strings.h"
#include "platform/Autostart.h"
#include "tests/support/ScratchDir.h"

namespace qv {
namespace {

class IniProfileTest : public ::testing::Test {
 protected:
#ifndef _WIN32
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    FSaved = old ? old : "";
    FHadOld = old != nullptr;
    setenv("XDG_CONFIG_HOME", FScratch.Path().c_str(), 1);
  }
  void TearDown() override {
    if (FHadOld)
      setenv("XDG_CONFIG_HOME", FSaved.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }
#endif
  std::string File(const std::string& Name) { return FScratch.File(Name); }
  void Write(const std::string& Name, const std::string& Text) { FScratch.Write(Name, Text); }
  std::string Read(const std::string& Name) { return FScratch.Read(Name); }
  test::TScratchDir FScratch;
  const std::string& FDir = FScratch.Path();
  std::string FSaved;
  bool FHadOld = false;
};

TEST_F(IniProfileTest, IntegersAreReadByTheProfileRules) {
  struct {
    const char* Text;
    int Expected;
  } cases[] = {{"1", 1}, {"0x1", 1},   {"0X1F", 31}, {"256", 256}, {"abc", 7},        {"0x", 7},
               {"", 7},  {" 12 ", 12}, {"-3", -3},   {"12abc", 7}, {"0xFFFFFFFF", -1}};
  for (auto& c : cases) {
    Write("a.ini", std::string("[config]\r\nautorun=") + c.Text + "\r\n");
    EXPECT_EQ(TIniFile(File("a.ini")).ReadInteger("config", "autorun", 7), c.Expected)
        << "'" << c.Text << "'";
  }
  EXPECT_EQ(TIniFile(File("missing.ini")).ReadInteger("config", "autorun", 0), 0);
  EXPECT_EQ(TIniFile(File("missing.ini")).ReadString("config", "pop3", "110"), "110");
}

// The file's lines that are not blank, in lower case, each ended by '|'; a line not ended by
// CR LF shows as "?".
std::string KeptLines(const std::string& Text) {
  std::string lines;
  for (size_t at = 0; at < Text.size();) {
    const size_t end = Text.find("\r\n", at);
    if (end == std::string::npos) return lines + "?";
    if (end > at) lines += LowerCase(Text.substr(at, end - at)) + "|";
    at = end + 2;
  }
  return lines;
}

TEST_F(IniProfileTest, WritesKeepEverythingElseAndMatchNamesWithoutCase) {
  Write("a.ini", "; kept\n[other]\nx=1\n\n[Config]\nMAXI=5\n\n[tail]\ny=2\n");
  TIniFile ini(File("a.ini"));
  EXPECT_EQ(ini.ReadString("config", "maxi", "2"), "5");
  ini.WriteString("config", "maxi", "abc");  // text goes as it is; checked only when used
  ini.WriteInteger("config", "autorun", 1);
  ini.WriteString("new", "pop3", "110");
  EXPECT_EQ(ini.ReadString("CONFIG", "Maxi", ""), "abc");
  EXPECT_EQ(ini.ReadInteger("config", "autorun", 0), 1);
  EXPECT_EQ(ini.ReadString("new", "pop3", ""), "110");
  EXPECT_EQ(ini.ReadString("other", "x", ""), "1");
  EXPECT_EQ(ini.ReadString("tail", "y", ""), "2");
  // Every line in its place, a new key after the last of its section, a new section at the end,
  // CR LF: what the system and Wine agree on. Wine writes the whole file again without its
  // blank lines and keeps a replaced key's old spelling (MAXI); Linux keeps the blank lines and
  // writes the key as given.
  EXPECT_EQ(KeptLines(Read("a.ini")),
            "; kept|[other]|x=1|[config]|maxi=abc|autorun=1|[tail]|y=2|[new]|pop3=110|");
#ifndef _WIN32
  EXPECT_EQ(Read("a.ini").rfind(
                "; kept\r\n[other]\r\nx=1\r\n\r\n[Config]\r\nmaxi=abc\r\nautorun=1\r\n", 0),
            0u);
#endif
  ini.EraseSection("OTHER");
  EXPECT_EQ(ini.ReadString("other", "x", "gone"), "gone");
  EXPECT_EQ(ini.ReadString("config", "maxi", ""), "abc");
  EXPECT_EQ(KeptLines(Read("a.ini")),
            "; kept|[config]|maxi=abc|autorun=1|[tail]|y=2|[new]|pop3=110|");
#ifndef _WIN32
  // Written for its owner alone: it may hold a proxy's password or an OAuth client's secret.
  // (On Windows the user's folder is private by its own access rules.)
  struct stat st;
  ASSERT_EQ(stat(File("a.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(IniProfileTest, AFailedWriteNamesTheFile) {
#ifdef _WIN32
  TIniFile ini(File("no/such/quorvelapp.ini"));  // a missing folder fails for everyone
#else
  mkdir(File("ro").c_str(), 0500);
  TIniFile ini(File("ro/quorvelapp.ini"));
  if (geteuid() == 0) {
    // root writes anywhere; a missing folder fails for everyone.
    ini = TIniFile(File("no/such/quorvelapp.ini"));
  }
#endif
  try {
    ini.WriteString("config", "pop3", "110");
    FAIL() << "the write did not fail";
  } catch (Exception& E) {
    EXPECT_EQ(E.Message(), "Unable to write to " + ini.FileName());
  }
}

#ifndef _WIN32
TEST_F(IniProfileTest, TheAutostartEntryIsWrittenReplacedAndRemoved) {
  EXPECT_EQ(UserConfigDir(), FDir);
  EXPECT_EQ(AutostartExec("quorvelapp"), "");
  SetAutostart("quorvelapp", "/opt/old/quorvelapp");
  SetAutostart("quorvelapp", "/opt/my apps/quorvelapp");  // replaces the older path
  EXPECT_EQ(AutostartExec("quorvelapp"), "/opt/my apps/quorvelapp");
  const std::string entry = Read("autostart/quorvelapp.desktop");
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\nName=quorvelapp\n"), std::string::npos);
  EXPECT_NE(entry.find("Exec=\"/opt/my apps/quorvelapp\"\n"), std::string::npos);
  RemoveAutostart("quorvelapp");
  EXPECT_EQ(AutostartExec("quorvelapp"), "");
  RemoveAutostart("quorvelapp");  // nothing to remove: no failure

  Write("blocked", "");  // a file where the folder should be
  setenv("XDG_CONFIG_HOME", File("blocked").c_str(), 1);
  try {
    SetAutostart("quorvelapp", "/usr/bin/quorvelapp");
    FAIL() << "the entry was written";
  } catch (Exception& E) {
    EXPECT_EQ(E.Message(), "Failed to set data for 'quorvelapp'");
  }
}
#endif

}  // namespace
}  // namespace qv
