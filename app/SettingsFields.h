// Public header: the settings a settings dialog edits beside the main window's own, as both
// windows show them (Linux's Qt dialog, Windows' property sheet): each key with its section,
// its page, its words and its kind, and the one way they are checked and written.
#pragma once

#include <string>
#include <tuple>
#include <vector>

namespace qv {

enum class TFieldKind { Text, Secret, Flag, Choice };

struct TSettingsChoice {
  const char* Shown;
  const char* Stored;
};

struct TSettingsField {
  const char* Section;
  const char* Key;
  const char* Page;   // the page's title
  const char* Label;  // a flag's whole sentence, else the words before its edit
  TFieldKind Kind;
  const char* Hint = "";  // what an empty edit means, or an example
  std::vector<TSettingsChoice> Choices = {};
  bool DefaultOn = false;  // a flag's value when the file has none
};

// The pages in order, and on each its fields in order.
const std::vector<TSettingsField>& SettingsFields();
// A flag as the settings file keeps it (the low byte of an integer, "0x" for hexadecimal);
// nothing is the default.
bool FlagValue(const std::string& Text, bool Default);

using TSettingsValues = std::vector<std::tuple<std::string, std::string, std::string>>;
// Checks every value (section, key, value; "" is the default) by the rules the console program
// reads them by (and a certificate comes with its key), then writes those that changed; a
// default removes what was written before.
// Returns "" when written, else what could not be used, one line each, and writes nothing.
std::string SaveSettingsValues(const std::string& SettingsFile, const TSettingsValues& Values);

}  // namespace qv
