#include "platform/Codepage.h"

#include <iconv.h>

#include <cerrno>

namespace qv {

namespace {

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
      // An invalid or cut-off sequence: one byte becomes '?' and the rest goes on.
      out += '?';
      ++in;
      --left;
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
