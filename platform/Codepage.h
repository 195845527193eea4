// Public header. The GBK code page (the user-interface texts and the log file of the system)
// to and from UTF-8, the text of this platform.
#pragma once

#include <string>

namespace qv {

// Bytes that are not valid in the source encoding become '?'.
std::string GbkToUtf8(const std::string& Gbk);
std::string Utf8ToGbk(const std::string& Utf8);

}  // namespace qv
