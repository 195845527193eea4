// Windows: the user's Run key, which the shell reads when the user logs in.
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on
#include "base/Exceptions.h"
#include "platform/Autostart.h"

namespace qv {

namespace {

// Opened under HKEY_CURRENT_USER, so each entry belongs to the current user only.
constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

}  // namespace

std::string AutostartFile(const std::string& Name) {
  // A readable registry path to the value, not a file on disk.
  return std::string("HKEY_CURRENT_USER\\") + kRunKey + "\\" + Name;
}

void SetAutostart(const std::string& Name, const std::string& ExecPath) {
  // Quoted: the path may hold spaces ("C:\Program Files\...").
  const std::string command = "\"" + ExecPath + "\"";
  HKEY key = nullptr;
  // Opens the key, or creates it when missing, with only the right to set values.
  bool ok = RegCreateKeyExA(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr) == ERROR_SUCCESS;
  ok = ok &&
       RegSetValueExA(key, Name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                      static_cast<DWORD>(command.size() + 1)) == ERROR_SUCCESS;
  // The key is closed whether or not the value was set.
  if (key) RegCloseKey(key);
  if (!ok) throw Exception("Failed to set data for '" + Name + "'");
}

void RemoveAutostart(const std::string& Name) {
  HKEY key = nullptr;
  // When the key is missing there is nothing to remove. The delete's result is ignored.
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueA(key, Name.c_str());
  RegCloseKey(key);
}

std::string AutostartExec(const std::string& Name) {
  char value[MAX_PATH * 4] = {};
  DWORD size = sizeof value;
  if (RegGetValueA(HKEY_CURRENT_USER, kRunKey, Name.c_str(), RRF_RT_REG_SZ, nullptr, value,
                   &size) != ERROR_SUCCESS)
    return "";
  std::string command = value;
  // Takes off the quotes SetAutostart adds: a quoted C:\Program Files\app.exe comes back without
  // them. An unquoted value is returned whole.
  if (command.size() >= 2 && command.front() == '"') {
    const size_t end = command.find('"', 1);
    return command.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  return command;
}

}  // namespace qv
