/*
 * POSIX implementation of the file operations through the system calls. Folders are made with
 * mkdir under modes 0700 or 0755, which the umask can narrow. Whole files go to a temporary name
 * beside the target and are renamed over it. The user folders come from the XDG variables, else
 * from HOME, else from the current folder ".", and the program's own folders add "/quorvel" to
 * them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Exceptions.h"
#include "platform/Files.h"
#include "platform/IniProfile.h"

namespace qv {

void MakePrivateFolder(const std::string& Path) {
  const size_t slash = Path.find_last_of('/');
  // Only the immediate parent is tried and its result ignored; if it could not be made, the mkdir
  // below fails with ENOENT and that reason is raised.
  if (slash != std::string::npos && slash > 0) mkdir(Path.substr(0, slash).c_str(), 0700);
  if (mkdir(Path.c_str(), 0700) != 0 && errno != EEXIST)
    throw Exception("Cannot create folder " + Path + ": " + std::strerror(errno));
}

void MakeFolder(const std::string& Path) {
  // Searching from index 1 skips a leading root slash: "/a/b/c" tries "/a", then "/a/b", then
  // "/a/b/c" below, and only that last failure counts.
  for (size_t slash = Path.find('/', 1); slash != std::string::npos;
       slash = Path.find('/', slash + 1))
    mkdir(Path.substr(0, slash).c_str(), 0755);
  if (mkdir(Path.c_str(), 0755) != 0 && errno != EEXIST)
    throw Exception("Cannot create folder " + Path + ": " + std::strerror(errno));
}

void WriteWholeFile(const std::string& Path, const std::string& Bytes, TFileAccess Access) {
  const mode_t mode = Access == TFileAccess::OwnerOnly ? 0600 : 0644;
  // Written beside it under a name of this process's own, then put in its place in one step.
  const std::string temporary = Path + ".new-" + std::to_string(getpid());
  // O_NOFOLLOW refuses a symbolic link planted at the temporary name, and O_TRUNC empties a
  // leftover of an earlier run of the same process number.
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  // The mode is set on the descriptor too: the umask must not leave a key readable by others.
  bool ok = fd >= 0 && fchmod(fd, mode) == 0 &&
            write(fd, Bytes.data(), Bytes.size()) == static_cast<ssize_t>(Bytes.size()) &&
            fsync(fd) == 0;
  // A failing close can still mean lost data, so it fails the write as well.
  if (fd >= 0 && close(fd) != 0) ok = false;
  // The fsync above comes first so that the name never points at contents not yet on disk.
  if (ok) ok = rename(temporary.c_str(), Path.c_str()) == 0;
  if (!ok) {
    // Only a file this call opened is removed; when open failed there is nothing of ours to
    // remove.
    if (fd >= 0) unlink(temporary.c_str());
    throw Exception("Cannot create file " + Path);
  }
}

bool FileReadable(const std::string& Path) { return access(Path.c_str(), R_OK) == 0; }

bool ReadWholeFile(const std::string& Path, std::string& Bytes, std::string* Why) {
  const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (Why) *Why = std::strerror(errno);
    return false;
  }
  // Bytes stays untouched when open fails, but holds what was read so far after a read error.
  Bytes.clear();
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) Bytes.append(buf, static_cast<size_t>(n));
  // Saved before close, which may overwrite errno.
  const int error = errno;
  close(fd);
  if (n < 0 && Why) *Why = std::strerror(error);
  // Success only when read reached end of file (0); a negative n is an error.
  return n == 0;
}

std::string UnreadableReason(const std::string& Path) {
  // A real open, unlike access in FileReadable, which checks with the real user ID instead of the
  // effective one.
  const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  return "";
}

// Every unlink error is ignored, not only a missing file.
void RemoveFile(const std::string& Path) { unlink(Path.c_str()); }

std::string EnvironmentValue(const char* Name) {
  const char* value = std::getenv(Name);
  return value ? value : "";
}

std::string UserDataDir() {
  const std::string data = EnvironmentValue("XDG_DATA_HOME"), home = EnvironmentValue("HOME");
  return !data.empty() ? data : (home.empty() ? std::string(".") : home) + "/.local/share";
}

std::string AbsolutePath(const std::string& Path) {
  // Relative paths are joined to the current folder unnormalised: "a/../b" in "/home/u" gives
  // "/home/u/a/../b".
  if (Path.empty() || Path.front() == '/') return Path;
  char* here = getcwd(nullptr, 0);
  const std::string absolute = here ? std::string(here) + "/" + Path : Path;
  std::free(here);
  return absolute;
}

bool PathExists(const std::string& Path) {
  struct stat st;
  return stat(Path.c_str(), &st) == 0;
}

int64_t LastWriteTime(const std::string& Path) {
  struct stat st;
  if (stat(Path.c_str(), &st) != 0) return -1;
  // For instance 2 seconds and 5 nanoseconds give 2000000005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string UserStateDir() {
  const std::string state = EnvironmentValue("XDG_STATE_HOME"), home = EnvironmentValue("HOME");
  return !state.empty() ? state : (home.empty() ? std::string(".") : home) + "/.local/state";
}

std::string UserRuntimeDir(std::string& Private) {
  const std::string runtime = EnvironmentValue("XDG_RUNTIME_DIR");
  if (!runtime.empty()) {
    Private.clear();
    return runtime;
  }
  // For user number 1000 this is "-1000".
  Private = "-" + std::to_string(getuid());
  const std::string temporary = EnvironmentValue("TMPDIR");
  return temporary.empty() ? "/tmp" : temporary;
}

std::string ProgramConfigDir() { return UserConfigDir() + "/quorvel"; }

std::string ProgramDataDir() { return UserDataDir() + "/quorvel"; }

std::string ProgramStateDir() { return UserStateDir() + "/quorvel"; }

std::string MakePrivateCommand(const std::string& Path) { return "chmod 600 " + Path; }

bool ReadableByOthers(const std::string& Path) {
  struct stat st;
  // stat follows a symbolic link, so the target's bits are judged; a path that cannot be stat'ed
  // counts as not readable by others.
  return stat(Path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace qv
