/*
 * Starts an external SOCKS proxy program on a free loopback port, waits for that port to accept a
 * connection, and stops the program when the object is destroyed. On Linux the constructor forks
 * and execs the program and keeps its process number. Under Windows a Unix shell runs it and
 * writes its process number into a file, and the destructor ends it by that number. The factories
 * build the argument list, and for Dante a configuration file that the destructor deletes. Moving
 * hands the process and the file over to the new object.
 */
#include "tests/support/ProxyProcess.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/support/RawPeer.h"

namespace qv::test {

namespace {

#ifdef _WIN32
// Under Wine a Linux program is started as a Linux process, but its handle can neither be
// waited for nor ended: the shell that becomes the proxy writes its process number into a file,
// and another shell ends it by that number.
int getpid() { return static_cast<int>(GetCurrentProcessId()); }

// The name holds this process's number and the port, so concurrent test processes and proxies use
// separate files.
std::string PidFile(uint16_t Port) {
  return "/tmp/qv-proxy-" + std::to_string(getpid()) + "-" + std::to_string(Port) + ".pid";
}

bool RunUnixShell(const std::string& Script) {
  std::string command = "/bin/sh -c \"" + Script + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    return false;
  // Both handles are closed at once because the process is never waited on; a true result only
  // means the shell started.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}
#endif

}  // namespace

TProxyProcess::TProxyProcess(std::vector<std::string> Argv, uint16_t Port, std::string ConfigFile)
    : FPort(Port), FConfigFile(std::move(ConfigFile)) {
#ifdef _WIN32
  std::string line;
  // Each argument is quoted for the shell, so {"microsocks", "-p", "5000"} becomes " 'microsocks'
  // '-p' '5000'".
  for (const auto& a : Argv) line += " '" + a + "'";
  // exec replaces the shell with the proxy, so the number written by echo $$ is the proxy's own.
  if (!RunUnixShell("echo $$ > " + PidFile(Port) + "; exec" + line + " >/dev/null 2>&1")) return;
  FPid = 1;  // started; its number is in the file
  // If the port never accepts within 10 seconds, FReady stays false but FPid stays set, so the
  // destructor still ends the process.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (TRawConn::ConnectTo(FPort).Valid()) {
      FReady = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
#else
  std::vector<char*> args;
  for (auto& a : Argv) args.push_back(a.data());
  args.push_back(nullptr);
  FPid = fork();
  // The child sends its output to /dev/null; exit code 127 marks a failed exec, which the parent's
  // WNOHANG wait sees as a death at start.
  if (FPid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(FPid, nullptr, WNOHANG) == FPid) {  // died at start
      // Clearing FPid keeps the destructor from signalling or waiting on a reaped child.
      FPid = -1;
      return;
    }
    if (TRawConn::ConnectTo(FPort).Valid()) {
      FReady = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
#endif
}

TProxyProcess::TProxyProcess(TProxyProcess&& O) noexcept
    : FPid(O.FPid), FPort(O.FPort), FReady(O.FReady), FConfigFile(std::move(O.FConfigFile)) {
  O.FPid = -1;
  // A moved-from string's contents are unspecified, so clearing it keeps the source's destructor
  // from deleting the file.
  O.FConfigFile.clear();
}

TProxyProcess::~TProxyProcess() {
  if (FPid > 0) {
#ifdef _WIN32
    RunUnixShell("kill $(cat " + PidFile(FPort) + "); rm -f " + PidFile(FPort));
    // Gone once its port refuses.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The wait ends once the port refuses a connection or after 5 seconds, whichever comes first.
    while (std::chrono::steady_clock::now() < deadline && TRawConn::ConnectTo(FPort).Valid())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
#else
    kill(FPid, SIGTERM);
    // Waiting reaps the child, so no zombie is left behind.
    waitpid(FPid, nullptr, 0);
#endif
  }
  if (!FConfigFile.empty()) std::remove(FConfigFile.c_str());
}

TProxyProcess TProxyProcess::Microsocks(const std::string& User, const std::string& Password) {
  uint16_t port = UnusedPort();
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!User.empty()) {
    // With a user name, microsocks is given both -u and -P.
    argv.insert(argv.end(), {"-u", User, "-P", Password});
  }
  return TProxyProcess(argv, port, "");
}

TProxyProcess TProxyProcess::Dante() {
  uint16_t port = UnusedPort();
  std::string config =
      "/tmp/qv-danted-" + std::to_string(getpid()) + "-" + std::to_string(port) + ".conf";
  // (Binary: Dante reads no carriage returns.)
  std::ofstream(config, std::ios::binary)
      << "logoutput: stderr\n"
      << "internal: 127.0.0.1 port = " << port << "\n"
      << "external: 127.0.0.1\n"
      << "socksmethod: none\n"
      << "clientmethod: none\n"
      << "user.privileged: root\n"
      << "user.unprivileged: nobody\n"
      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n";
#ifdef _WIN32
  const char* danted =
      "/usr/sbin/danted";  // (the file above: the drive of the folder Wine runs in)
#else
  // The full path is used when it is executable; otherwise execvp searches PATH for the bare name.
  const char* danted = access("/usr/sbin/danted", X_OK) == 0 ? "/usr/sbin/danted" : "danted";
#endif
  return TProxyProcess({danted, "-f", config, "-N", "1"}, port, config);
}

}  // namespace qv::test
