// The code page, the named mutex and the autostart entry: the same answers from the system's own
// interfaces on Windows as from their Linux stand-ins.
#include <gtest/gtest.h>

#include <string>

#include "platform/Autostart.h"
#include "platform/Codepage.h"
#include "platform/NamedMutex.h"

namespace qv {
namespace {

TEST(CodepageTest, GbkAndUtf8BothWaysWithAQuestionMarkForWhatCannotBe) {
  const struct {
    std::string Utf8, Gbk;
  } both[] = {{"plain ASCII\r\n", "plain ASCII\r\n"},
              {"客户端接入IP:1.2.3.4", "\xbf\xcd\xbb\xa7\xb6\xcb\xbd\xd3\xc8\xebIP:1.2.3.4"},
              {"POP3代理服务停止运行...",
               "POP3\xb4\xfa\xc0\xed\xb7\xfe\xce\xf1\xcd\xa3\xd6\xb9"
               "\xd4\xcb\xd0\xd0..."}};
  for (const auto& c : both) {
    EXPECT_EQ(Utf8ToGbk(c.Utf8), c.Gbk) << c.Utf8;
    EXPECT_EQ(GbkToUtf8(c.Gbk), c.Utf8) << c.Utf8;
  }
  // A character GBK has not is one '?', whatever its length in UTF-8.
  EXPECT_EQ(Utf8ToGbk("a\xf0\x9f\x98\x80z"), "a?z");
  // A byte that starts no GBK character is one '?', and what follows it is read as ever.
  EXPECT_EQ(GbkToUtf8("a\x81 z"), "a? z");
  EXPECT_EQ(GbkToUtf8("\xbf\xcd\xff"), "客?");
  EXPECT_EQ(GbkToUtf8("\xbf"), "?");  // cut off at the end
}

TEST(NamedMutexTest, ASecondHolderFindsItTakenUntilTheFirstLetsGo) {
  const std::string name = "quorvel-test-mutex";
  bool exists = true;
  const HANDLE first = CreateNamedMutex(name, exists);
  ASSERT_NE(first, NULL_HANDLE);
  EXPECT_FALSE(exists);
  const HANDLE second = CreateNamedMutex(name, exists);
  EXPECT_TRUE(exists);
  CloseHandle(second);
  CloseHandle(first);
  const HANDLE again = CreateNamedMutex(name, exists);
  EXPECT_FALSE(exists);
  CloseHandle(again);
}

#ifdef _WIN32
// (Linux's entry file is checked with the settings folder it lives in.)
TEST(AutostartTest, TheRunValueIsWrittenReplacedAndRemoved) {
  const std::string name = "quorvel-test-autostart";
  RemoveAutostart(name);
  EXPECT_EQ(AutostartExec(name), "");
  SetAutostart(name, "C:\\old\\quorvelapp.exe");
  SetAutostart(name, "C:\\Program Files\\Quorvel\\quorvelapp.exe");  // replaces the older path
  EXPECT_EQ(AutostartExec(name), "C:\\Program Files\\Quorvel\\quorvelapp.exe");
  EXPECT_EQ(AutostartFile(name),
            "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\" + name);
  RemoveAutostart(name);
  EXPECT_EQ(AutostartExec(name), "");
  RemoveAutostart(name);  // nothing to remove: no failure
}
#endif

}  // namespace
}  // namespace qv
