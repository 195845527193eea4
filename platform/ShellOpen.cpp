#include "platform/ShellOpen.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include <thread>
#include <utility>

extern char** environ;

namespace qv {

namespace {

void RunXdgOpen(const std::string& Target) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(Target.c_str()), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;
  // xdg-open may wait for the program it starts; reap it without holding up the caller.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

TShellOpenService& Service() {
  static TShellOpenService service;
  return service;
}

}  // namespace

TShellOpenService SetShellOpenService(TShellOpenService NewService) {
  return std::exchange(Service(), std::move(NewService));
}

void ShellOpen(const std::string& Target) {
  if (Service()) return Service()(Target);
  RunXdgOpen(Target);
}

}  // namespace qv
