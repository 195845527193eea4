#ifdef _WIN32
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on
#endif

#include "platform/MessageBox.h"

#include <cstdio>
#include <utility>

namespace qv {

namespace {

bool WriteToStandardError(TMessageBoxKind Kind, const std::string& Text) {
  std::fprintf(stderr, "%s\n", Text.c_str());
  return Kind == mbError;
}

#ifdef _WIN32
// The system's message box for a program without a console (the window); a console program, or
// one whose standard error goes somewhere, writes there instead, as on Linux: a box nobody sees
// (a service, a test under Wine without a display) would wait for ever.
bool ShowDefault(TMessageBoxKind Kind, const std::string& Text) {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (GetConsoleWindow() ||
      (error && error != INVALID_HANDLE_VALUE && GetFileType(error) != FILE_TYPE_UNKNOWN))
    return WriteToStandardError(Kind, Text);
  const int n = MultiByteToWideChar(CP_UTF8, 0, Text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Text.c_str(), -1, wide.data(), n);
  const UINT style = Kind == mbError ? MB_OK | MB_ICONERROR : MB_YESNO | MB_ICONQUESTION;
  const int answer = MessageBoxW(nullptr, wide.c_str(), L"Quorvel", style | MB_SETFOREGROUND);
  return answer == IDOK || answer == IDYES;
}
#else
bool ShowDefault(TMessageBoxKind Kind, const std::string& Text) {
  return WriteToStandardError(Kind, Text);
}
#endif

TMessageBoxService& Service() {
  static TMessageBoxService service;
  return service;
}

}  // namespace

TMessageBoxService SetMessageBoxService(TMessageBoxService NewService) {
  return std::exchange(Service(), std::move(NewService));
}

bool ShowMessageBox(TMessageBoxKind Kind, const std::string& Text) {
  if (Service()) return Service()(Kind, Text);
  return ShowDefault(Kind, Text);
}

}  // namespace qv
