// Linux: the settings file read and written by us, the way the profile functions do it.
#include <cstdio>
#include <cstdlib>

#include "base/Exceptions.h"
#include "base/Strings.h"
#include "platform/Files.h"
#include "platform/IniProfile.h"
#include "platform/IniText.h"

namespace qv {

using namespace ini;

namespace {

// Written next to the file and renamed over it, so that a failure leaves the old file whole.
// Only its owner may read it: a settings file may hold a proxy's password or an OAuth client's
// secret.
void SaveLines(const std::string& FileName, const std::vector<std::string>& Lines) {
  const std::string temp = FileName + ".new";
  std::string text;
  for (const std::string& l : Lines) text += l + "\r\n";
  bool ok = true;
  try {
    WriteWholeFile(temp, text, TFileAccess::OwnerOnly);
  } catch (const Exception&) {
    ok = false;
  }
  if (!ok || std::rename(temp.c_str(), FileName.c_str()) != 0) {
    std::remove(temp.c_str());
    throw Exception("Unable to write to " + FileName);
  }
}

}  // namespace

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const {
  const std::vector<std::string> lines = ReadLines(FFileName);
  int sectionLine;
  const int at = FindKey(lines, Section, Key, sectionLine);
  return at < 0 ? Default : ValueOf(lines[static_cast<size_t>(at)]);
}

void TIniFile::WriteString(const std::string& Section, const std::string& Key,
                           const std::string& Value) {
  std::vector<std::string> lines = ReadLines(FFileName);
  int sectionLine;
  const int at = FindKey(lines, Section, Key, sectionLine);
  const std::string entry = Key + "=" + Value;
  if (at >= 0) {
    lines[static_cast<size_t>(at)] = entry;
  } else if (sectionLine >= 0) {
    // After the section's last key, before any blank lines that end it.
    size_t pos = static_cast<size_t>(sectionLine) + 1;
    size_t insert = pos;
    for (std::string name; pos < lines.size() && !SectionName(lines[pos], name); ++pos)
      if (!Trim(lines[pos]).empty()) insert = pos + 1;
    lines.insert(lines.begin() + static_cast<long>(insert), entry);
  } else {
    lines.push_back("[" + Section + "]");
    lines.push_back(entry);
  }
  SaveLines(FFileName, lines);
}

void TIniFile::EraseSection(const std::string& Section) {
  std::vector<std::string> lines = ReadLines(FFileName);
  std::vector<std::string> kept;
  bool erasing = false, erased = false;
  for (const std::string& line : lines) {
    std::string name;
    if (SectionName(line, name)) erasing = SameName(name, Section);
    if (erasing)
      erased = true;
    else
      kept.push_back(line);
  }
  if (erased) SaveLines(FFileName, kept);
}

std::string UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.config";
}

}  // namespace qv
