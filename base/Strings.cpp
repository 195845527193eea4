/*
 * Byte-string helpers: trimming, ASCII case change, integer to text and back, and printf-style
 * formatting. StrToInt throws EConvertError on any text it cannot read whole, and Format hands its
 * arguments to FormatV.
 */
#include "base/Strings.h"

#include <cstdint>
#include <cstdio>

#include "base/Exceptions.h"

namespace qv {

std::string Trim(std::string_view S) {
  // Bytes are compared unsigned, so bytes above 127 are kept while spaces and control bytes go.
  size_t b = 0, e = S.size();
  while (b < e && static_cast<unsigned char>(S[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(S[e - 1]) <= 32) --e;
  return std::string(S.substr(b, e - b));
}

std::string LowerCase(std::string_view S) {
  std::string r(S);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string UpperCase(std::string_view S) {
  std::string r(S);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string IntToStr(long long Value) { return std::to_string(Value); }

int StrToInt(std::string_view S) {
  // Typed as returning int only so that each failing path can be written as return fail().
  auto fail = [S]() -> int {
    throw EConvertError("'" + std::string(S) + "' is not a valid integer value");
  };
  size_t i = 0;
  while (i < S.size() && S[i] == ' ') ++i;
  bool negative = false;
  if (i < S.size() && (S[i] == '+' || S[i] == '-')) negative = S[i++] == '-';
  int base = 10;
  if (i < S.size() && S[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < S.size() && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // An empty text, a lone sign or a bare "$" or "0x" has no digits left and fails.
  if (i == S.size()) return fail();
  long long value = 0;
  for (; i < S.size(); ++i) {
    const char c = S[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return fail();
    value = value * base + digit;
    // Hexadecimal may spell a negative number through its top bit, as 32-bit code reads it.
    if (value > (base == 16 ? 0xFFFFFFFFLL : 0x80000000LL)) return fail();
  }
  if (negative) value = -value;
  // Negation comes first, so "-2147483648" passes (0x80000000 is allowed in the loop), while
  // "2147483648" fails here.
  if (base == 10 && value > 0x7FFFFFFFLL) return fail();
  // "$FFFFFFFF" reaches here as 4294967295 and comes out as -1 through the 32-bit cast.
  return static_cast<int>(static_cast<uint32_t>(value));
}

std::string FormatV(const char* Fmt, va_list Args) {
  va_list copy;
  va_copy(copy, Args);
  // This first pass only measures, on a copy, because a va_list can be walked once and the real
  // pass below needs its own.
  int n = std::vsnprintf(nullptr, 0, Fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  // One byte more for the terminating zero that vsnprintf writes; the resize then cuts it off.
  std::string r(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(r.data(), r.size(), Fmt, Args);
  r.resize(static_cast<size_t>(n));
  return r;
}

std::string Format(const char* Fmt, ...) {
  va_list args;
  va_start(args, Fmt);
  std::string r = FormatV(Fmt, args);
  va_end(args);
  return r;
}

}  // namespace qv
