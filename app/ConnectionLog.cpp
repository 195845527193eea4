/*
 * Keeps the log memo's lines in memory, each prefixed with the clock's text, and turns gateway
 * events into log lines. Client, session-end and notice lines trim the oldest lines once the limit
 * is passed, while start and stop lines never trim. Load and Save convert between the GBK file and
 * the UTF-8 lines.
 */
#include "app/ConnectionLog.h"

#include <cstdio>

#include "base/Exceptions.h"
#include "platform/Codepage.h"
#include "platform/Files.h"

namespace qv {

// The clock's text is joined directly to Text, so each caller's text starts with its own blank.
void TConnectionLog::Add(const std::string& Text) { FLines.push_back(FClock() + Text); }

void TConnectionLog::AddAndTrim(const std::string& Text) {
  Add(Text);
  // The check comes after the add. Example: the 601st line makes the size 601, the 300 oldest are
  // erased, and 301 lines remain.
  if (FLines.size() > kMostLines)
    FLines.erase(FLines.begin(), FLines.begin() + static_cast<long>(kTrimmed));
}

void TConnectionLog::AddClient(const std::string& PeerAddr) {
  AddAndTrim(" 客户端接入IP:" + PeerAddr);
}

namespace {

const char* EndText(TSessionEnd End) {
  static const char* const kTexts[] = {
      "客户端断开",       "服务器断开",   "命令被拒绝",        "找不到服务器", "服务器拒绝连接",
      "服务器不可达",     "超时",         "登录前服务器断开",  "TLS失败",      "服务器不支持TLS",
      "服务器证书已变更", "客户过多被拒", "代理停止",          "空闲超时",     "客户端地址不允许",
      "目标不允许",       "登录被拒绝",   "服务器不再提供TLS",
  };
  // End indexes the table directly, so the entries must follow TSessionEnd's order; the assertion
  // checks only the count.
  static_assert(sizeof kTexts / sizeof kTexts[0] == kSessionEnds, "every end has its words");
  return kTexts[End];
}

}  // namespace

void TConnectionLog::AddSessionEnd(const TSessionReport& R) {
  // Only printable ASCII of what a client or a server chose goes into the log: the file is GBK.
  const char* tls = R.ClientTls && R.ServerTls ? "两端"
                    : R.ClientTls              ? "客户端"
                    : R.ServerTls              ? "服务器"
                                               : "无";
  char duration[32];
  // Example: 1234 ms becomes "1.2", which is printed as seconds.
  std::snprintf(duration, sizeof duration, "%.1f", static_cast<double>(R.DurationMs) / 1000.0);
  // An empty user or server shows as "-", so every field keeps a value.
  std::string line =
      " 会话结束 客户端IP:" + R.Client + " 用户:" + (R.User.empty() ? "-" : LogValue(R.User)) +
      " 邮件服务器:" + (R.Server.empty() ? "-" : LogValue(R.Server)) + " TLS:" + tls +
      " 上行:" + std::to_string(R.BytesUp) + "字节 下行:" + std::to_string(R.BytesDown) +
      "字节 时长:" + duration + "秒 结果:" + EndText(R.End);
  if (!R.Reason.Empty()) line += " (" + LogText(Chinese(R.Reason)) + ")";
  AddAndTrim(line);
}

void TConnectionLog::AddNotice(const TWords& Text) {
  AddAndTrim(" 提示:" + LogText(Chinese(Text)));
}

void TConnectionLog::AddStarted() { Add(" POP3代理运行等待relay..."); }

void TConnectionLog::AddStopped() { Add(" POP3代理服务停止运行..."); }

void TConnectionLog::Load(const std::string& Path) {
  // A missing file returns before anything is cleared, so the current lines stay as they are.
  if (!PathExists(Path)) return;  // no log yet
  std::string bytes;
  if (!ReadWholeFile(Path, bytes)) throw Exception("Cannot open file " + Path);
  // Lines are cleared only after the read succeeds, so a failed read keeps the old lines.
  FLines.clear();
  const std::string all = GbkToUtf8(bytes);
  std::string line;
  for (size_t i = 0; i < all.size(); ++i) {
    const char c = all[i];
    if (c == '\r' || c == '\n') {
      FLines.push_back(line);
      line.clear();
      // CR LF counts as one break, while a lone CR or LF each end a line. Example: "a\r\r\nb"
      // gives "a", "", "b".
      if (c == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  // Text after the last break with no newline still becomes a line.
  if (!line.empty()) FLines.push_back(line);  // an empty last line is not a line
}

void TConnectionLog::Save(const std::string& Path) const {
  std::string text;
  // Every line, the last included, ends with CR LF. Load reads this back without adding an extra
  // empty line.
  for (const std::string& l : FLines) text += l + "\r\n";
  WriteWholeFile(Path, Utf8ToGbk(text), TFileAccess::Public);
}

}  // namespace qv
