/*
 * Keeps a process-lifetime named mutex as an advisory flock on a lock file. NamedMutexPath picks
 * the file and CreateNamedMutex opens it and tries a non-blocking exclusive lock. The returned
 * descriptor holds the lock until CloseHandle closes it or the process ends.
 */
#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qv {

std::string NamedMutexPath(const std::string& Name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::string(runtime) + "/" + Name + ".lock";
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp && *tmp ? tmp : "/tmp";
  return dir + "/" + Name + "-" + std::to_string(getuid()) + ".lock";
}

HANDLE CreateNamedMutex(const std::string& Name, bool& AlreadyExists) {
  AlreadyExists = false;
  // Close-on-exec: a program started from here (the desktop's "open") must not inherit the lock.
  const int fd = open(NamedMutexPath(Name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return NULL_HANDLE;
  int r;
  // EINTR retries the lock. Any other failure, EWOULDBLOCK while another process holds it
  // included, sets AlreadyExists, but the open descriptor is still returned, so the caller must
  // still close it.
  while ((r = flock(fd, LOCK_EX | LOCK_NB)) < 0 && errno == EINTR) {
  }
  if (r < 0) AlreadyExists = true;
  return fd;
}

void CloseHandle(HANDLE Handle) {
  if (Handle != NULL_HANDLE) close(Handle);
}

}  // namespace qv
