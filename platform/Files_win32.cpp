// Windows: files through the system's calls, by names in the system's code page (as the A
// functions take them). Private means a protected access list that lets in only the owner,
// the system and the administrators: under %APPDATA% that is what a file has anyway, under
// %ProgramData% (the service's) it keeps the other users out.
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on
#include <aclapi.h>
#include <sddl.h>

#include "base/Exceptions.h"
#include "platform/Files.h"
#include "platform/IniProfile.h"

namespace qv {

namespace {

// Owner, SYSTEM and the administrators, full control, inherited by what a folder holds; nothing
// from the parent.
constexpr char kPrivateFile[] = "D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr char kPrivateFolder[] = "D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// A security descriptor made from its text, freed with its holder.
class TSecurity {
 public:
  explicit TSecurity(const char* Sddl) {
    ConvertStringSecurityDescriptorToSecurityDescriptorA(Sddl, SDDL_REVISION_1, &FDescriptor,
                                                         nullptr);
    FAttributes.nLength = sizeof FAttributes;
    FAttributes.lpSecurityDescriptor = FDescriptor;
  }
  ~TSecurity() { LocalFree(FDescriptor); }
  TSecurity(const TSecurity&) = delete;
  TSecurity& operator=(const TSecurity&) = delete;
  SECURITY_ATTRIBUTES* Attributes() { return FDescriptor ? &FAttributes : nullptr; }

 private:
  PSECURITY_DESCRIPTOR FDescriptor = nullptr;
  SECURITY_ATTRIBUTES FAttributes{};
};

HANDLE OpenToRead(const std::string& Path) {
  return CreateFileA(Path.c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

size_t LastSeparator(const std::string& Path) { return Path.find_last_of("/\\"); }

}  // namespace

void MakePrivateFolder(const std::string& Path) {
  TSecurity privateFolder(kPrivateFolder);
  const size_t slash = LastSeparator(Path);
  if (slash != std::string::npos && slash > 0)
    CreateDirectoryA(Path.substr(0, slash).c_str(), privateFolder.Attributes());
  if (!CreateDirectoryA(Path.c_str(), privateFolder.Attributes()) &&
      GetLastError() != ERROR_ALREADY_EXISTS)
    throw Exception("Cannot create folder " + Path + ": " + SystemErrorText(GetLastError()));
}

void MakeFolder(const std::string& Path) {
  // "C:\" and "\\server\share\" are no folders to make; a failure above shows below.
  for (size_t slash = Path.find_first_of("\\/", 3); slash != std::string::npos;
       slash = Path.find_first_of("\\/", slash + 1))
    CreateDirectoryA(Path.substr(0, slash).c_str(), nullptr);
  if (!CreateDirectoryA(Path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    throw Exception("Cannot create folder " + Path + ": " + SystemErrorText(GetLastError()));
}

void WriteWholeFile(const std::string& Path, const std::string& Bytes, TFileAccess Access) {
  // Written beside it under a name of this process's own, then put in its place in one step;
  // the new file brings its own access list along.
  const std::string temporary = Path + ".new-" + std::to_string(GetCurrentProcessId());
  TSecurity privateFile(kPrivateFile);
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0,
                            Access == TFileAccess::OwnerOnly ? privateFile.Attributes() : nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  bool ok = file != INVALID_HANDLE_VALUE &&
            (Access == TFileAccess::Public || privateFile.Attributes() != nullptr);
  DWORD written = 0;
  ok = ok && WriteFile(file, Bytes.data(), static_cast<DWORD>(Bytes.size()), &written, nullptr) &&
       written == Bytes.size() && FlushFileBuffers(file);
  if (file != INVALID_HANDLE_VALUE && !CloseHandle(file)) ok = false;
  if (ok)
    ok = MoveFileExA(temporary.c_str(), Path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!ok) {
    if (file != INVALID_HANDLE_VALUE) DeleteFileA(temporary.c_str());
    throw Exception("Cannot create file " + Path);
  }
}

bool FileReadable(const std::string& Path) { return UnreadableReason(Path).empty(); }

bool ReadWholeFile(const std::string& Path, std::string& Bytes, std::string* Why) {
  HANDLE file = OpenToRead(Path);
  if (file == INVALID_HANDLE_VALUE) {
    if (Why) *Why = SystemErrorText(GetLastError());
    return false;
  }
  Bytes.clear();
  char buf[65536];
  DWORD n = 0;
  BOOL ok;
  while ((ok = ReadFile(file, buf, sizeof buf, &n, nullptr)) && n > 0) Bytes.append(buf, n);
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok && Why) *Why = SystemErrorText(error);
  return ok != 0;
}

std::string UnreadableReason(const std::string& Path) {
  HANDLE file = OpenToRead(Path);
  if (file == INVALID_HANDLE_VALUE) return SystemErrorText(GetLastError());
  CloseHandle(file);
  return "";
}

void RemoveFile(const std::string& Path) { DeleteFileA(Path.c_str()); }

std::string AbsolutePath(const std::string& Path) {
  char full[MAX_PATH * 4] = {};
  const DWORD n = GetFullPathNameA(Path.c_str(), sizeof full, full, nullptr);
  return n > 0 && n < sizeof full ? std::string(full, n) : Path;
}

bool PathExists(const std::string& Path) {
  return GetFileAttributesA(Path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

int64_t LastWriteTime(const std::string& Path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(Path.c_str(), GetFileExInfoStandard, &data)) return -1;
  // 100 ns units.
  return ((static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
          data.ftLastWriteTime.dwLowDateTime) *
         100;
}

std::string EnvironmentValue(const char* Name) {
  const DWORD size = GetEnvironmentVariableA(Name, nullptr, 0);
  if (size == 0) return "";
  std::string value(size, '\0');
  const DWORD n = GetEnvironmentVariableA(Name, value.data(), size);
  value.resize(n < size ? n : 0);
  return value;
}

std::string UserDataDir() {
  const std::string dir = KnownFolder(FOLDERID_LocalAppData);
  return dir.empty() ? "." : dir;
}

std::string UserStateDir() { return UserDataDir(); }

std::string UserRuntimeDir(std::string& Private) {
  // The temporary folder is the user's own on Windows.
  Private.clear();
  char path[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathA(sizeof path, path);
  std::string dir(path, n);
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir.empty() ? "." : dir;
}

std::string ProgramConfigDir() { return UserConfigDir(); }

std::string ProgramDataDir() { return UserDataDir() + "\\Quorvel"; }

std::string ProgramStateDir() { return ProgramDataDir(); }

std::string MakePrivateCommand(const std::string& Path) {
  return "icacls \"" + Path + "\" /inheritance:r /grant:r %USERNAME%:F";
}

bool ReadableByOthers(const std::string& Path) {
  // Whether the access list lets everyone, the authenticated users or the users read it.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(Path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  bool others = dacl == nullptr;  // no list at all: everybody may do anything
  const WELL_KNOWN_SID_TYPE groups[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid};
  for (DWORD i = 0; dacl && !others && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if (!(allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL))) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    for (const WELL_KNOWN_SID_TYPE group : groups) others = others || IsWellKnownSid(sid, group);
  }
  LocalFree(descriptor);
  return others;
}

}  // namespace qv
