// Public header. A settings file of the INI kind, read and written the way the profile-file
// functions of the system the program was designed for do it: every write goes to the file at
// once, other sections and keys are kept, section and key names match without regard to case.
#pragma once

#include <string>
#include <vector>

namespace qv {

class TIniFile {
 public:
  explicit TIniFile(std::string FileName) : FFileName(std::move(FileName)) {}
  const std::string& FileName() const { return FFileName; }

  // The value as text (blanks around it and one pair of enclosing quotes removed, at most 2047
  // characters), or Default when the file, the section or the key is missing.
  std::string ReadString(const std::string& Section, const std::string& Key,
                         const std::string& Default) const;
  // The value as a decimal integer, or as hexadecimal when it is longer than two characters and
  // starts with "0x" or "0X"; Default when it is missing or not a valid integer.
  int ReadInteger(const std::string& Section, const std::string& Key, int Default) const;
  // Write the value, creating the file and the section as needed. A failure raises Exception
  // "Unable to write to <file name>".
  void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
  void WriteInteger(const std::string& Section, const std::string& Key, int Value);
  // Removes every section of that name with its keys (nothing when there is none); a failure
  // raises as a write does.
  void EraseSection(const std::string& Section);

 private:
  std::string FFileName;
};

// One "key=value" line of a settings file as the reader above takes it (names and value trimmed,
// the value's enclosing quotes removed), with its section and its line number (from 1).
struct TIniEntry {
  int Line = 0;
  std::string Section;
  std::string Key;
  std::string Value;
};

// Every key line of FileName in file order; Strays gets the numbers of the lines that are
// neither a section, a key, a comment (';' or '#') nor blank. An unreadable file gives nothing.
std::vector<TIniEntry> ReadIniEntries(const std::string& FileName,
                                      std::vector<int>* Strays = nullptr);

// The user's folder for settings: $XDG_CONFIG_HOME, or ~/.config when it is unset or empty.
std::string UserConfigDir();

}  // namespace qv
