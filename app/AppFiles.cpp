/*
 * Derives the control application's file locations from the executable's path: its folder, a
 * lower-cased settings name in the user's config folder, and a log file either beside the program
 * or in the program state folder. It also builds the message shown when Start fails and the --help
 * text.
 */
#include "app/AppFiles.h"

#include "base/Strings.h"
#include "platform/Files.h"
#include "platform/IniProfile.h"

namespace qv {

namespace {
#ifdef _WIN32
constexpr const char* kSeparator = "\\";
#else
constexpr const char* kSeparator = "/";
#endif
}  // namespace

std::string ExeDir(const std::string& ExePath) {
#ifdef _WIN32
  // A drive colon also ends the folder on Windows, so "C:app.exe" gives "C:".
  const size_t slash = ExePath.find_last_of("\\/:");
#else
  const size_t slash = ExePath.rfind('/');
#endif
  // With no separator the folder is empty, so callers that append a name get a bare relative name.
  return slash == std::string::npos ? std::string() : ExePath.substr(0, slash + 1);
}

std::string SettingsFileName(const std::string& ExePath) {
  std::string name = LowerCase(ExePath.substr(ExeDir(ExePath).size()));
  // Example: "/opt/q/QuorvelApp.exe" leaves "quorvelapp.exe"; its size is 14 and position 10 is
  // '.', so resizing to 11 keeps "quorvelapp.". A name of four characters or fewer is never cut.
  if (name.size() > 4 && name[name.size() - 4] == '.')
    name.resize(name.size() - 3);
  else
    name += '.';
  // The name already ends with '.', so only "ini" is appended.
  return UserConfigDir() + kSeparator + name + "ini";
}

std::string LogFileName(const std::string& ExePath) { return ExeDir(ExePath) + "quorveltrail.ini"; }

std::string StateLogFileName() { return ProgramStateDir() + kSeparator + "quorveltrail.ini"; }

std::string StartRefusalText(const std::string& Port, const std::string& Refusal) {
  std::string cause;
  // The cause depends on which error number appears in the refusal text, and the first match wins.
  // An unrecognised refusal gets no cause, only the port sentence and the raw text.
  if (Refusal.find("10013") != std::string::npos)
    cause =
        "权限不足：1024 以下的端口需要管理员权限。请把端口改为大于 1023 的数（例如 1110），"
        "再把邮件客户端的 POP3 端口设为同一个数。";
  else if (Refusal.find("10048") != std::string::npos)
    cause =
        "这个端口已被另一个程序占用（也许是另一个邮件代理或邮件服务器）。请关闭那个程序，或换一个端"
        "口。";
  else if (Refusal.find("10049") != std::string::npos)
    cause = "本机没有设置文件中 addr 指定的地址。";
  std::string text = "无法在端口 " + Port + " 上启动代理。";
  if (!cause.empty()) text += cause;
  // A blank line separates the explanation from the error as the socket reported it.
  return text + "\n\n" + Refusal;
}

const char* AppUsage() {
  return "Usage: quorvelapp [--splash-ms MS] [-h|--help] [-V|--version]\n"
         "The Quorvel control window: starts and stops the POP3 relay gateway and logs its "
         "clients.\n"
         "  --splash-ms MS  hold the start-up picture MS milliseconds instead of 2000 (for tests)\n"
         "  -h, --help      show this text\n"
         "  -V, --version   show the version\n"
#ifdef _WIN32
         "Settings: %APPDATA%\\Quorvel\\quorvelapp.ini; log: quorveltrail.ini beside the "
         "program.\n";
#else
         "Settings: $XDG_CONFIG_HOME/quorvelapp.ini; log: quorveltrail.ini beside the program.\n";
#endif
}

}  // namespace qv
