/*
 * Answers questions about the running process on Linux from /proc, gethostname, access checks and
 * the descriptor resource limit.
 */
#include "platform/Process.h"

#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace qv {

std::string ExecutablePath() {
  char path[PATH_MAX];
  // readlink neither terminates nor reports truncation; the returned length builds the string, and
  // a result of 0 or -1 gives "".
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace qv

namespace qv {

std::string HostName() {
  char name[256] = {};
  // One byte is held back so the zero-filled buffer stays terminated even when the name is cut
  // short.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace qv

namespace qv {

bool MayListenOnPort(int Port) {
  if (Port >= 1024 || geteuid() == 0) return true;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // CapEff holds the effective capability mask in hex after the seven-character prefix; bit 10
    // is the capability to bind low ports.
    if (line.rfind("CapEff:", 0) != 0) continue;
    constexpr uint64_t kNetBindService = uint64_t{1} << 10;
    if (std::stoull(line.substr(7), nullptr, 16) & kNetBindService) return true;
  }
  int start = 1024;
  // When the file cannot be opened, start keeps 1024, so a low port is refused.
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> start;
  return Port >= start;
}

bool FolderWritable(const std::string& Path) {
  return !Path.empty() && access(Path.c_str(), W_OK | X_OK) == 0;
}

uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Only the soft limit is raised, up to the hard one. If setrlimit fails, the old soft limit is
  // returned, and a failed getrlimit returns 0.
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace qv
