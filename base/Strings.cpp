#include "base/Strings.h"

#include <cstdio>

namespace qv {

std::string Trim(std::string_view S) {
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

std::string FormatV(const char* Fmt, va_list Args) {
  va_list copy;
  va_copy(copy, Args);
  int n = std::vsnprintf(nullptr, 0, Fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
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
