/*
 * Writes a per-user autostart entry for Name as a desktop file under the user's config directory,
 * reads back the program it starts, and removes it. The entry is written to a ".new" file and
 * renamed over the old one.
 */
#include "platform/Autostart.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "base/Exceptions.h"
#include "platform/IniProfile.h"

namespace qv {

namespace {

// The Exec key quotes a path with characters that the desktop-entry format reserves.
std::string QuoteExec(const std::string& Path) {
  // Plain paths are written as they are; a path holding any reserved character is quoted, so
  // "/opt/my app" becomes "/opt/my app" in double quotes.
  if (Path.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos) return Path;
  std::string q = "\"";
  for (char c : Path) {
    // Inside the quotes these four characters take a backslash: a$b becomes a\$b.
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// The profile reader has taken the enclosing quotes off already; what is left is escaped.
std::string Unescape(const std::string& Exec) {
  std::string p;
  for (size_t i = 0; i < Exec.size(); ++i) {
    // A backslash is dropped and the character after it is kept as it is. A lone backslash at the
    // end stays.
    if (Exec[i] == '\\' && i + 1 < Exec.size()) ++i;
    p += Exec[i];
  }
  return p;
}

// An existing directory counts as success. mkdir is not recursive, so the parent is made first.
bool MakeDir(const std::string& Dir) { return mkdir(Dir.c_str(), 0700) == 0 || errno == EEXIST; }

}  // namespace

std::string AutostartFile(const std::string& Name) {
  return UserConfigDir() + "/autostart/" + Name + ".desktop";
}

void SetAutostart(const std::string& Name, const std::string& ExecPath) {
  const std::string dir = UserConfigDir();
  const std::string file = AutostartFile(Name);
  const std::string temp = file + ".new";
  bool ok = MakeDir(dir) && MakeDir(dir + "/autostart");
  if (ok) {
    std::ofstream out(temp, std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=" << Name << "\nExec=" << QuoteExec(ExecPath)
        << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    out.flush();
    // The stream's state after the flush catches a failed write before the rename can put a
    // partial entry in place.
    ok = static_cast<bool>(out);
  }
  // The rename replaces any old entry in one step. On any failure the temporary file is removed
  // before throwing.
  if (!ok || std::rename(temp.c_str(), file.c_str()) != 0) {
    std::remove(temp.c_str());
    throw Exception("Failed to set data for '" + Name + "'");
  }
}

void RemoveAutostart(const std::string& Name) { std::remove(AutostartFile(Name).c_str()); }

std::string AutostartExec(const std::string& Name) {
  struct stat st;
  if (stat(AutostartFile(Name).c_str(), &st) != 0) return "";
  return Unescape(TIniFile(AutostartFile(Name)).ReadString("Desktop Entry", "Exec", ""));
}

}  // namespace qv
