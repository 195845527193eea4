// Public header. Byte-string helpers. Strings are 8-bit byte strings throughout the system.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace qv {

// Removes every byte with a code of 32 or less from both ends.
std::string Trim(std::string_view S);
// ASCII-only lower and upper case; other bytes are left alone.
std::string LowerCase(std::string_view S);
std::string UpperCase(std::string_view S);
std::string IntToStr(long long Value);
// A whole 32-bit number as a user types it: blanks before it, a sign, decimal digits or
// hexadecimal after "$" or "0x". Anything else raises EConvertError
// "'<text>' is not a valid integer value".
int StrToInt(std::string_view S);
// printf-style formatting into a std::string.
std::string Format(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* Fmt, va_list Args);

}  // namespace qv
