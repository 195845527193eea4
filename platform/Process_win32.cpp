// Windows: facts about the running program from the system's calls.
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on
#include "platform/Process.h"

namespace qv {

std::string ExecutablePath() {
  char path[MAX_PATH * 4] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

std::string HostName() {
  char name[256] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size) || size == 0) return "localhost";
  return std::string(name, size);
}

// Windows keeps no port for the administrators alone.
bool MayListenOnPort(int /*Port*/) { return true; }

// Windows has no limit of a process's sockets to raise.
uint64_t RaiseDescriptorLimit() { return 0; }

bool FolderWritable(const std::string& Path) {
  const DWORD attributes = GetFileAttributesA(Path.c_str());
  if (Path.empty() || attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  // Access lists decide, and asking them is longer than trying.
  const std::string probe = Path + "\\.quorvel-probe-" + std::to_string(GetCurrentProcessId());
  HANDLE file = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

}  // namespace qv
