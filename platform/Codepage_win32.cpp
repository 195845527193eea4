// Windows: code page 936 (GBK), the system's own for Chinese, through its conversion functions.
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on
#include "platform/Codepage.h"

namespace qv {

namespace {

constexpr UINT kGbk = 936;

void AppendUtf8(std::string& Out, const wchar_t* Wide, int Count) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, Wide, Count, nullptr, 0, nullptr, nullptr);
  const size_t at = Out.size();
  Out.resize(at + static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, Wide, Count, Out.data() + at, n, nullptr, nullptr);
}

}  // namespace

std::string GbkToUtf8(const std::string& Gbk) {
  // A character at a time, so that a byte that starts none becomes one '?' and the rest goes
  // on, as on Linux (the system would put U+FFFD in its place).
  std::string out;
  out.reserve(Gbk.size() * 3 / 2);
  for (size_t i = 0; i < Gbk.size();) {
    const auto byte = static_cast<unsigned char>(Gbk[i]);
    if (byte < 0x80) {
      out += Gbk[i++];
      continue;
    }
    wchar_t wide[2];
    int taken = 0, n = 0;
    if (i + 1 < Gbk.size())
      n = MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, &Gbk[i], taken = 2, wide, 2);
    if (n != 1) n = MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, &Gbk[i], taken = 1, wide, 2);
    if (n == 1) {
      AppendUtf8(out, wide, 1);
      i += static_cast<size_t>(taken);
    } else {
      out += '?';
      ++i;
    }
  }
  return out;
}

std::string Utf8ToGbk(const std::string& Utf8) {
  if (Utf8.empty()) return "";
  // Bytes that are no UTF-8 become U+FFFD, which GBK has not: '?' like every character it lacks.
  const int count = static_cast<int>(Utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), count, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), count, wide.data(), n);
  // A character beyond the 16-bit plane (none is in GBK) is one character, not two halves.
  std::wstring chars;
  chars.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    const bool pair = wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size() &&
                      wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF;
    chars += pair ? L'\xFFFD' : wide[i];
    if (pair) ++i;
  }
  wide.swap(chars);
  const int w = static_cast<int>(wide.size());
  const int m = WideCharToMultiByte(kGbk, 0, wide.data(), w, nullptr, 0, "?", nullptr);
  std::string out(static_cast<size_t>(m), '\0');
  WideCharToMultiByte(kGbk, 0, wide.data(), w, out.data(), m, "?", nullptr);
  return out;
}

}  // namespace qv
