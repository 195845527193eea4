// Public header. What a console program needs of its terminal beyond lines of text.
#pragma once

#include <string>

namespace qv {

// One line of standard input (without its line end), not echoed when standard input is a
// terminal, where Prompt is shown first on standard error. False at the end of the input.
bool ReadSecretLine(const std::string& Prompt, std::string& Line);

}  // namespace qv
