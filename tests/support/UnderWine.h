// Test support: whether a Windows test program runs under Wine rather than Windows, for the
// few places where Wine is known to report differently (each names the difference).
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace qv::test {

inline bool UnderWine() {
#ifdef _WIN32
  // Wine's ntdll exports its version; Windows' has no such function.
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

}  // namespace qv::test
