// The connection log without its window: line formats, trimming, the GBK log file.
#include "app/ConnectionLog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/Exceptions.h"
#include "platform/Codepage.h"
#include "platform/Files.h"
#include "tests/support/ScratchDir.h"

namespace qv {
namespace {

class ConnectionLogTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& Name = "quorveltrail.ini") { return FDir.File(Name); }
  std::string FileBytes() { return FDir.Read("quorveltrail.ini"); }
  TConnectionLog Log() {
    return TConnectionLog([this] { return "2026/12/12 " + std::to_string(FTick++); });
  }
  test::TScratchDir FDir;
  int FTick = 0;
};

TEST_F(ConnectionLogTest, TheThreeLinesAndTheTrimming) {
  TConnectionLog log = Log();
  log.AddStarted();
  log.AddClient("10.0.0.7");
  log.AddStopped();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"2026/12/12 0 POP3代理运行等待relay...",
                                                   "2026/12/12 1 客户端接入IP:10.0.0.7",
                                                   "2026/12/12 2 POP3代理服务停止运行..."}));
  log.Clear();
  for (int i = 0; i < 600; ++i) log.AddClient("1.1.1." + std::to_string(i));
  EXPECT_EQ(log.Lines().size(), 600u);  // at the limit: no trimming yet
  for (int i = 0; i < 5; ++i) log.AddStarted();
  EXPECT_EQ(log.Lines().size(), 605u);  // Start and Stop lines never trim
  log.AddClient("9.9.9.9");
  ASSERT_EQ(log.Lines().size(), 306u);
  EXPECT_EQ(log.Lines().front(), "2026/12/12 303 客户端接入IP:1.1.1.300");  // the former line 301
  EXPECT_EQ(log.Lines().back().substr(log.Lines().back().size() - 7), "9.9.9.9");
}

// A session's end reads like the other lines, keeps only printable ASCII of what the client or
// server chose, survives the GBK file, and trims like a client line.
TEST_F(ConnectionLogTest, ASessionEndLineSaysHowItEnded) {
  TConnectionLog log = Log();
  TSessionReport r;
  r.Client = "10.0.0.7:46370";
  r.User = "alice\xe9";
  r.Server = "mail.example:995";
  r.ServerTls = true;
  r.BytesUp = 34;
  r.BytesDown = 1048610;
  r.DurationMs = 1250;
  r.End = seServerClosed;
  log.AddSessionEnd(r);
  r.End = seRefused;
  r.Reason = TWords(TSay::ConnectionRefused, {"mail.example:995"});
  r.ServerTls = false;
  log.AddSessionEnd(r);
  log.AddNotice(TWords(TSay::TrustedPinnedIn, {"nas.lan:995", "self-signed", "SHA256:ab",
                                               "/home/u/.local/share/quorvel/known-servers"}));
  const std::vector<std::string> lines = {
      "2026/12/12 0 会话结束 客户端IP:10.0.0.7:46370 用户:\"alice\\xe9\" "
      "邮件服务器:mail.example:995 TLS:服务器 "
      "上行:34字节 下行:1048610字节 时长:1.2秒 结果:服务器断开",
      "2026/12/12 1 会话结束 客户端IP:10.0.0.7:46370 用户:\"alice\\xe9\" "
      "邮件服务器:mail.example:995 TLS:无 "
      "上行:34字节 下行:1048610字节 时长:1.2秒 结果:服务器拒绝连接 (mail.example:995 拒绝连接)",
      "2026/12/12 2 提示:首次使用即信任：nas.lan:995（self-signed）SHA256:ab，已记在 "
      "/home/u/.local/share/quorvel/known-servers"};
  EXPECT_EQ(log.Lines(), lines);
  log.Save(Path());
  TConnectionLog again = Log();
  again.Load(Path());
  EXPECT_EQ(again.Lines(), lines);
  // Every end has its words; the last one added as well (it used to read past the table).
  r.End = seTlsGone;
  r.Reason.Clear();
  log.AddSessionEnd(r);
  EXPECT_NE(log.Lines().back().find(" 结果:服务器不再提供TLS"), std::string::npos)
      << log.Lines().back();
  for (int i = 0; i < 596; ++i) log.AddStarted();  // 600 lines: the next one trims
  log.AddSessionEnd(r);
  EXPECT_EQ(log.Lines().size(), 301u);
}

TEST_F(ConnectionLogTest, ALongLoadedLogLosesThreeHundredLinesPerClient) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\r\n";
  std::ofstream(Path(), std::ios::binary) << text;
  TConnectionLog log = Log();
  log.Load(Path());
  EXPECT_EQ(log.Lines().size(), 5000u);  // loading does not trim
  log.AddClient("1.2.3.4");
  EXPECT_EQ(log.Lines().size(), 4701u);
  EXPECT_EQ(log.Lines().front(), "line 300");
}

TEST_F(ConnectionLogTest, TheFileIsGbkWithAnyLineEndsInAndCrLfOut) {
  const std::string gbk = Utf8ToGbk("一 客户端接入IP:1.2.3.4") + "\r\n" + Utf8ToGbk("二") + "\r" +
                          Utf8ToGbk("三") + "\n" + Utf8ToGbk("四");
  EXPECT_NE(gbk.find("\xbf\xcd\xbb\xa7"), std::string::npos);  // 客户 in GBK
  std::ofstream(Path(), std::ios::binary) << gbk;
  TConnectionLog log = Log();
  log.Load(Path());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"一 客户端接入IP:1.2.3.4", "二", "三", "四"}));
  log.Save(Path());
  EXPECT_EQ(FileBytes(), Utf8ToGbk("一 客户端接入IP:1.2.3.4\r\n二\r\n三\r\n四\r\n"));
  log.Clear();
  log.Save(Path());
  EXPECT_EQ(FileBytes(), "");  // a cleared log leaves an empty file
  TConnectionLog none = Log();
  none.Load(Path("missing.ini"));
  EXPECT_TRUE(none.Lines().empty());
}

TEST_F(ConnectionLogTest, FileErrorsNameThePath) {
  MakeFolder(Path("adir"));
  TConnectionLog log = Log();
  try {
    log.Load(Path("adir"));
    FAIL() << "a folder loaded as a log";
  } catch (Exception& E) {
    EXPECT_EQ(E.Message(), "Cannot open file " + Path("adir"));
  }
  try {
    log.Save(Path("no/such/quorveltrail.ini"));
    FAIL() << "saved into a missing folder";
  } catch (Exception& E) {
    EXPECT_EQ(E.Message(), "Cannot create file " + Path("no/such/quorveltrail.ini"));
  }
}

}  // namespace
}  // namespace qv
