#include "platform/IniProfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/Exceptions.h"
#include "base/Strings.h"
#include "platform/Files.h"

namespace qv {

namespace {

constexpr size_t kLongestValue = 2047;

std::vector<std::string> ReadLines(const std::string& FileName) {
  std::vector<std::string> lines;
  std::ifstream in(FileName, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// "[name]" gives name; anything else gives nothing.
bool SectionName(const std::string& Line, std::string& Name) {
  const std::string t = Trim(Line);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  Name = Trim(t.substr(1, t.size() - 2));
  return true;
}

bool SameName(const std::string& A, const std::string& B) { return LowerCase(A) == LowerCase(B); }

// The index of the line holding Key in Section, or -1; SectionLine is the section's header
// line, or -1 when the section is missing.
int FindKey(const std::vector<std::string>& Lines, const std::string& Section,
            const std::string& Key, int& SectionLine) {
  SectionLine = -1;
  bool inSection = false;
  for (size_t i = 0; i < Lines.size(); ++i) {
    std::string name;
    if (SectionName(Lines[i], name)) {
      inSection = SameName(name, Section);
      if (inSection && SectionLine < 0) SectionLine = static_cast<int>(i);
      continue;
    }
    if (!inSection) continue;
    const size_t eq = Lines[i].find('=');
    if (eq != std::string::npos && SameName(Trim(Lines[i].substr(0, eq)), Key))
      return static_cast<int>(i);
  }
  return -1;
}

bool ParseInteger(const std::string& Text, int& Value) {
  if (Text.empty()) return false;
  const bool hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const char* start = Text.c_str() + (hex ? 2 : 0);
  if (*start == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(start, &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > UINT_MAX) return false;
  Value = static_cast<int>(static_cast<uint32_t>(v));  // "0xFFFFFFFF" is -1
  return true;
}

// What follows the '=' of a key line, as a read gives it.
std::string ValueOf(const std::string& Line) {
  std::string value = Trim(Line.substr(Line.find('=') + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  if (value.size() > kLongestValue) value.resize(kLongestValue);
  return value;
}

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

std::vector<TIniEntry> ReadIniEntries(const std::string& FileName, std::vector<int>* Strays) {
  std::vector<TIniEntry> entries;
  const std::vector<std::string> lines = ReadLines(FileName);
  std::string section;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    const std::string t = Trim(lines[i]);
    const size_t eq = lines[i].find('=');
    if (SectionName(lines[i], section) || t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (eq == std::string::npos || Trim(lines[i].substr(0, eq)).empty()) {
      if (Strays) Strays->push_back(number);
      continue;
    }
    entries.push_back({number, section, Trim(lines[i].substr(0, eq)), ValueOf(lines[i])});
  }
  return entries;
}

int TIniFile::ReadInteger(const std::string& Section, const std::string& Key, int Default) const {
  int value = Default;
  return ParseInteger(ReadString(Section, Key, ""), value) ? value : Default;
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

void TIniFile::WriteInteger(const std::string& Section, const std::string& Key, int Value) {
  WriteString(Section, Key, IntToStr(Value));
}

std::string UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.config";
}

}  // namespace qv
