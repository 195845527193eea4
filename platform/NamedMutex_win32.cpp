// Windows: a named mutex of the session's own namespace; the system closes it when the process
// ends, however it ends.
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on
#include "platform/NamedMutex.h"

namespace qv {

std::string NamedMutexPath(const std::string& Name) {
  // A backslash has a meaning in an object's name (a namespace): a path in the name keeps
  // its parts with forward slashes.
  std::string name = Name;
  for (char& c : name)
    if (c == '\\') c = '/';
  return "Local\\" + name;
}

HANDLE CreateNamedMutex(const std::string& Name, bool& AlreadyExists) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, NamedMutexPath(Name).c_str());
  AlreadyExists = mutex && GetLastError() == ERROR_ALREADY_EXISTS;
  return mutex ? mutex : NULL_HANDLE;
}

void CloseHandle(HANDLE Handle) {
  if (Handle != NULL_HANDLE) ::CloseHandle(Handle);
}

}  // namespace qv
