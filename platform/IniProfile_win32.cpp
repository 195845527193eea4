// Windows: the settings file through the system's own profile functions, which the Linux
// version imitates.
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on
#include <shlobj.h>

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
  PWSTR wide = nullptr;
  std::string dir;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &wide))) {
    // The program's file names are in the system's code page, as its A functions take them.
    const int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size > 1) {
      dir.resize(static_cast<size_t>(size));
      WideCharToMultiByte(CP_ACP, 0, wide, -1, dir.data(), size, nullptr, nullptr);
      dir.resize(static_cast<size_t>(size - 1));
    }
  }
  CoTaskMemFree(wide);
  return dir.empty() ? "." : dir + "\\Quorvel";
}

}  // namespace qv
