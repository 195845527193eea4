// Windows: what the files of platform/ on Windows share.
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on
#include <shlobj.h>

namespace qv {

// Gets the path as UTF-16, then converts it in two passes: the first, with no buffer, returns the
// size including the terminating null, the second fills it, and the null is cut off; a size of 1
// means an empty path, so "" is returned.
std::string KnownFolder(const KNOWNFOLDERID& Id) {
  PWSTR wide = nullptr;
  std::string dir;
  if (SUCCEEDED(SHGetKnownFolderPath(Id, 0, nullptr, &wide))) {
    const int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size > 1) {
      dir.resize(static_cast<size_t>(size));
      WideCharToMultiByte(CP_ACP, 0, wide, -1, dir.data(), size, nullptr, nullptr);
      dir.resize(static_cast<size_t>(size - 1));
    }
  }
  // CoTaskMemFree does nothing when wide is still null.
  CoTaskMemFree(wide);
  return dir;
}

std::string SystemErrorText(unsigned long Code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, Code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  // FormatMessageA allocates text itself; when it has no words for Code, the fallback reads, for
  // Code 5, "error 5".
  std::string words = n && text ? std::string(text, n) : "error " + std::to_string(Code);
  LocalFree(text);
  // For "Access is denied.\r\n" this loop strips the line end, and the next line the period,
  // giving "Access is denied".
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' '))
    words.pop_back();
  if (!words.empty() && words.back() == '.') words.pop_back();
  return words;
}

}  // namespace qv
