// The settings dialogs' one check-and-write, shared by both windows.
#include "app/SettingsFields.h"

#include <gtest/gtest.h>

#include "platform/IniProfile.h"
#include "tests/support/ScratchDir.h"

namespace qv {
namespace {

TEST(SettingsFieldsTest, NothingIsWrittenUnlessEveryValueCanBeUsedThenOnlyWhatChanged) {
  test::TScratchDir dir;
  const std::string file = dir.File("quorvelapp.ini");
  dir.Write("quorvelapp.ini", "[access]\r\nidletimeout=600\r\nsocks=127.0.0.1:1080\r\n");
  auto read = [&](const char* Section, const char* Key) {
    return TIniFile(file).ReadString(Section, Key, "");
  };
  // A value the console program would refuse, or a certificate without its key: each named,
  // nothing written.
  const std::string refused = SaveSettingsValues(file, {{"access", "idletimeout", "soon"},
                                                        {"tls", "cert", "c.pem"},
                                                        {"tls", "key", ""},
                                                        {"access", "maxperaddress", "3"}});
  EXPECT_NE(refused.find("idletimeout"), std::string::npos) << refused;
  EXPECT_NE(refused.find("证书和私钥要一起给出"), std::string::npos) << refused;
  EXPECT_EQ(read("access", "maxperaddress"), "");
  // Usable: a changed value is written, a default ("") removes what was there, the rest stays.
  EXPECT_EQ(SaveSettingsValues(file, {{"access", "idletimeout", "300"},
                                      {"access", "socks", ""},
                                      {"access", "maxperaddress", "3"}}),
            "");
  EXPECT_EQ(read("access", "idletimeout"), "300");
  EXPECT_EQ(read("access", "socks"), "");
  EXPECT_EQ(read("access", "maxperaddress"), "3");
}

}  // namespace
}  // namespace qv
