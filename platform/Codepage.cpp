#include "platform/Codepage.h"

#include <iconv.h>

#include <cerrno>
#include <string>

namespace qv {

namespace {

// The length of the UTF-8 sequence at P (with Left bytes from it), or 1 where none starts.
size_t Utf8Length(const char* P, size_t Left) {
  const auto lead = static_cast<unsigned char>(*P);
  const size_t n = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
  if (n > Left || lead >= 0xF5) return 1;
  for (size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(P[i]) & 0xC0) != 0x80) return 1;
  return n;
}

std::string Convert(const char* To, const char* From, const std::string& Text) {
  iconv_t cd = iconv_open(To, From);
  if (cd == reinterpret_cast<iconv_t>(-1)) return Text;
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(Text.data());
  size_t left = Text.size();
  while (left > 0) {
    char* o = buf;
    size_t room = sizeof buf;
    const size_t r = iconv(cd, &in, &left, &o, &room);
    out.append(buf, static_cast<size_t>(o - buf));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // A character the target lacks becomes one '?'; so does each byte of an invalid or cut-off
      // sequence. The rest goes on.
      const size_t skip = std::string(From) == "UTF-8" ? Utf8Length(in, left) : 1;
      out += '?';
      in += skip;
      left -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string GbkToUtf8(const std::string& Gbk) { return Convert("UTF-8", "GBK", Gbk); }

std::string Utf8ToGbk(const std::string& Utf8) { return Convert("GBK", "UTF-8", Utf8); }

}  // namespace qv
