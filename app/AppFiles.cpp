#include "app/AppFiles.h"

#include "base/Strings.h"
#include "platform/IniProfile.h"

namespace qv {

std::string ExeDir(const std::string& ExePath) {
  const size_t slash = ExePath.rfind('/');
  return slash == std::string::npos ? std::string() : ExePath.substr(0, slash + 1);
}

std::string SettingsFileName(const std::string& ExePath) {
  std::string name = LowerCase(ExePath.substr(ExeDir(ExePath).size()));
  if (name.size() > 4 && name[name.size() - 4] == '.')
    name.resize(name.size() - 3);
  else
    name += '.';
  return UserConfigDir() + "/" + name + "ini";
}

std::string LogFileName(const std::string& ExePath) { return ExeDir(ExePath) + "quorveltrail.ini"; }

}  // namespace qv
