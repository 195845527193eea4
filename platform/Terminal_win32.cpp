// Windows: the console's echo is switched off for a secret line.
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on
#include <cstdio>
#include <iostream>

#include "platform/Terminal.h"

namespace qv {

bool ReadSecretLine(const std::string& Prompt, std::string& Line) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  const bool console = GetConsoleMode(input, &saved) != 0;
  if (console) {
    std::fprintf(stderr, "%s", Prompt.c_str());
    SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  const bool ok = static_cast<bool>(std::getline(std::cin, Line));
  if (console) {
    SetConsoleMode(input, saved);
    std::fprintf(stderr, "\n");
  }
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  return ok;
}

}  // namespace qv
