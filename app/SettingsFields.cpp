/*
 * Holds the single table of settings that both settings windows build their pages from, reads a
 * stored flag, and checks and then writes a set of values. SaveSettingsValues makes two passes
 * over the same values: all checks first, then the writes, so any refusal leaves the file as it
 * was.
 */
#include "app/SettingsFields.h"

#include "gateway/GatewaySettings.h"
#include "platform/IniProfile.h"

namespace qv {

// The table is built on the first call and the returned reference stays valid for the rest of the
// run; entries that share a Page sit together, in the order the pages are shown.
const std::vector<TSettingsField>& SettingsFields() {
  // Entries that stop early take the struct's defaults: no hint, no choices, and a flag that is
  // off. Only pinning and clienttls default on. A Choice stores the second string of the chosen
  // pair, so mailsrvtls is kept as auto, require or off. The two proxy ports are in section
  // gateway.
  static const std::vector<TSettingsField> fields = {
      {"tls",
       "mailsrvtls",
       "邮件服务器",
       "连接邮件服务器：",
       TFieldKind::Choice,
       "",
       {{"自动：服务器支持就用 TLS", "auto"},
        {"必须：没有 TLS 不登录", "require"},
        {"关闭：只用明文", "off"}}},
      {"tls", "mailsrvca", "邮件服务器", "额外的 CA 证书：", TFieldKind::Text,
       "额外信任的 CA 证书（PEM）"},
      {"tls",
       "pinning",
       "邮件服务器",
       "本地网络中证书无法验证的服务器：首次使用时信任并记住它的证书",
       TFieldKind::Flag,
       "",
       {},
       true},
      {"tls",
       "clienttls",
       "客户端",
       "向邮件客户端提供 TLS（STLS / STARTTLS）",
       TFieldKind::Flag,
       "",
       {},
       true},
      {"tls", "tlsport", "客户端", "TLS 专用端口（POP3S）：", TFieldKind::Text, "不用"},
      {"tls", "cert", "客户端", "证书：", TFieldKind::Text, "不填则使用为本机生成的证书"},
      {"tls", "key", "客户端", "私钥：", TFieldKind::Text, "与证书一起给出"},
      {"gateway", "smtpport", "客户端", "SMTP 代理端口：", TFieldKind::Text, "不监听；例如 1025"},
      {"gateway", "imapport", "客户端", "IMAP 代理端口：", TFieldKind::Text, "不监听；例如 1143"},
      {"access", "allow", "访问控制", "允许使用代理的客户端：", TFieldKind::Text,
       "本机和本机所在的网络；例如 192.168.1.0/24, fd00::/8，或 any"},
      {"access", "allowdest", "访问控制", "另外允许的目标：", TFieldKind::Text,
       "例如 *.example.org, 10.0.0.5:110"},
      {"access", "denydest", "访问控制", "禁止的目标：", TFieldKind::Text, "例如 *.example.net:25"},
      {"access", "maxperaddress", "访问控制", "每个地址最多会话数：", TFieldKind::Text, "10"},
      {"access", "logintimeout", "访问控制", "登录期限（秒）：", TFieldKind::Text, "60"},
      {"access", "idletimeout", "访问控制", "空闲期限（秒）：", TFieldKind::Text, "600"},
      {"access", "mailsrvtimeout", "访问控制", "邮件服务器期限（秒）：", TFieldKind::Text, "60"},
      {"access", "socks", "访问控制", "SOCKS 代理：", TFieldKind::Text,
       "不用；例如 127.0.0.1:1080"},
      {"access",
       "sockslevel",
       "访问控制",
       "SOCKS 版本：",
       TFieldKind::Choice,
       "",
       {{"5", "5"}, {"4A", "4A"}}},
      {"access", "socksuser", "访问控制", "SOCKS 用户：", TFieldKind::Text},
      {"access", "sockspassword", "访问控制", "SOCKS 密码：", TFieldKind::Secret},
  };
  return fields;
}

// Text starting with 0x is read as hexadecimal, otherwise decimal, and only the low byte counts:
// "1" is on, while "0x100" is 256, whose low byte is 0, so it is off. Empty text, non-numbers and
// out-of-range numbers all give Default.
bool FlagValue(const std::string& Text, bool Default) {
  try {
    return Text.empty()
               ? Default
               : (std::stoll(Text, nullptr, Text.rfind("0x", 0) == 0 ? 16 : 10) & 0xFF) != 0;
  } catch (const std::exception&) {
    return Default;
  }
}

std::string SaveSettingsValues(const std::string& SettingsFile, const TSettingsValues& Values) {
  std::string problems;
  std::string cert, key;
  for (const auto& [section, name, value] : Values) {
    if (section == "tls" && name == "cert") cert = value;
    if (section == "tls" && name == "key") key = value;
    // Empty values mean the default and are not checked; each refusal is added after a line break.
    if (!value.empty())
      if (const std::string refusal = CheckSettingValue(section, name, value); !refusal.empty())
        problems += "\n" + refusal;
  }
  // Giving exactly one of certificate and key is refused; both empty or both set pass.
  if (cert.empty() != key.empty()) problems += "\n证书和私钥要一起给出。";
  if (!problems.empty()) return problems;
  TIniFile ini(SettingsFile);
  for (const auto& [section, key, value] : Values) {
    // A value equal to the stored one is not written again, so an unchanged dialog leaves the file
    // untouched.
    const std::string stored = ini.ReadString(section, key, "");
    if (value != stored && !(value.empty() && stored.empty())) ini.WriteString(section, key, value);
  }
  return "";
}

}  // namespace qv
