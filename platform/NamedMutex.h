// Public header. A named mutex that lives as long as the process holding it: an exclusive flock
// on a lock file in the user's runtime folder. The kernel drops the lock when the process ends,
// however it ends, so a crashed copy never blocks the next one.
#pragma once

#include <string>

namespace qv {

#ifdef _WIN32
using HANDLE = void*;  // the system's handle
inline const HANDLE NULL_HANDLE = nullptr;
#else
using HANDLE = int;
constexpr HANDLE NULL_HANDLE = -1;
#endif

// Creates the mutex Name, or opens it when another process holds it (AlreadyExists then
// true). NULL_HANDLE when the lock file cannot be opened at all.
HANDLE CreateNamedMutex(const std::string& Name, bool& AlreadyExists);
void CloseHandle(HANDLE Handle);
// The lock file: $XDG_RUNTIME_DIR/<Name>.lock, or <temporary folder>/<Name>-<uid>.lock when
// there is no runtime folder (the temporary folder is shared by every user). On Windows the
// mutex's own name in the session's namespace ("Local\<Name>").
std::string NamedMutexPath(const std::string& Name);

}  // namespace qv
