// What the settings file's reading has in common on every system.
#include "platform/IniProfile.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "base/Strings.h"
#include "platform/IniText.h"

namespace qv {

namespace ini {

// A file that cannot be opened yields no lines.
std::vector<std::string> ReadLines(const std::string& FileName) {
  std::vector<std::string> lines;
  std::ifstream in(FileName, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // One trailing carriage return is dropped so that CRLF and LF files read alike.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool SectionName(const std::string& Line, std::string& Name) {
  const std::string t = Trim(Line);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  // The brackets' contents are trimmed: "[ Net ]" names "Net", and "[]" an empty section.
  Name = Trim(t.substr(1, t.size() - 2));
  return true;
}

bool SameName(const std::string& A, const std::string& B) { return LowerCase(A) == LowerCase(B); }

// Returns the first matching key across every section of that name, searched in file order;
// SectionLine gets the first such header even when the key is absent, and -1 when there is none.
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
    // Key lines before any header, or lines without '=', never match.
    if (!inSection) continue;
    const size_t eq = Lines[i].find('=');
    if (eq != std::string::npos && SameName(Trim(Lines[i].substr(0, eq)), Key))
      return static_cast<int>(i);
  }
  return -1;
}

std::string ValueOf(const std::string& Line) {
  // Callers pass only key lines; with no '=', npos + 1 is 0 and the whole line becomes the value.
  std::string value = Trim(Line.substr(Line.find('=') + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  // Quotes are removed before the cut, so the limit counts only the inner text.
  if (value.size() > kLongestValue) value.resize(kLongestValue);
  return value;
}

}  // namespace ini

namespace {

bool ParseInteger(const std::string& Text, int& Value) {
  if (Text.empty()) return false;
  // "0x" alone is not hex: base 10 then stops at 'x' and the text is rejected.
  const bool hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const char* start = Text.c_str() + (hex ? 2 : 0);
  if (*start == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(start, &end, hex ? 16 : 10);
  // INT_MIN up to UINT_MAX is accepted; above INT_MAX wraps through uint32_t, so "4294967295" is
  // also -1.
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > UINT_MAX) return false;
  Value = static_cast<int>(static_cast<uint32_t>(v));  // "0xFFFFFFFF" is -1
  return true;
}

}  // namespace

using namespace ini;

std::vector<TIniEntry> ReadIniEntries(const std::string& FileName, std::vector<int>* Strays) {
  std::vector<TIniEntry> entries;
  const std::vector<std::string> lines = ReadLines(FileName);
  std::string section;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    const std::string t = Trim(lines[i]);
    const size_t eq = lines[i].find('=');
    // SectionName updates section on each header, so keys above the first header carry an empty
    // section.
    if (SectionName(lines[i], section) || t.empty() || t[0] == ';' || t[0] == '#') continue;
    // A line with '=' but an empty name is also a stray.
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
  // The empty default fails ParseInteger, so a missing key yields Default.
  return ParseInteger(ReadString(Section, Key, ""), value) ? value : Default;
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Key, int Value) {
  WriteString(Section, Key, IntToStr(Value));
}

}  // namespace qv
