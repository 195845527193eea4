/*
 * Reads one line from standard input with terminal echo off, then restores the saved settings;
 * when input is not a terminal, it reads plainly without a prompt.
 */
#include "platform/Terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace qv {

bool ReadSecretLine(const std::string& Prompt, std::string& Line) {
  termios saved{};
  const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    std::fprintf(stderr, "%s", Prompt.c_str());
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH discards input typed before echo went off, so it is not taken as the secret.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool ok = static_cast<bool>(std::getline(std::cin, Line));
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  // A trailing \r from a CRLF line end is dropped too.
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  return ok;
}

}  // namespace qv
