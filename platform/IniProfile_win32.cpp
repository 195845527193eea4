// Windows: the settings file through the system's own profile functions, which the Linux
// version imitates.
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on
#include "base/Exceptions.h"
#include "platform/IniProfile.h"
#include "platform/IniText.h"

namespace qv {

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const {
  char value[ini::kLongestValue + 1];
  GetPrivateProfileStringA(Section.c_str(), Key.c_str(), Default.c_str(), value, sizeof value,
                           FFileName.c_str());
  return value;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Key,
                           const std::string& Value) {
  if (!WritePrivateProfileStringA(Section.c_str(), Key.c_str(), Value.c_str(), FFileName.c_str()))
    throw Exception("Unable to write to " + FFileName);
}

void TIniFile::EraseSection(const std::string& Section) {
  // The system reports success for a section that is not there, and for a file that is not.
  if (!WritePrivateProfileStringA(Section.c_str(), nullptr, nullptr, FFileName.c_str()))
    throw Exception("Unable to write to " + FFileName);
}

std::string UserConfigDir() {
  const std::string dir = KnownFolder(FOLDERID_RoamingAppData);
  return dir.empty() ? "." : dir + "\\Quorvel";
}

}  // namespace qv
