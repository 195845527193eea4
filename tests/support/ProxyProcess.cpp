#include "tests/support/ProxyProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/support/RawPeer.h"

namespace qv::test {

TProxyProcess::TProxyProcess(std::vector<std::string> Argv, uint16_t Port, std::string ConfigFile)
    : FPort(Port), FConfigFile(std::move(ConfigFile)) {
  std::vector<char*> args;
  for (auto& a : Argv) args.push_back(a.data());
  args.push_back(nullptr);
  FPid = fork();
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
      FPid = -1;
      return;
    }
    if (TRawConn::ConnectTo(FPort).Valid()) {
      FReady = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TProxyProcess::TProxyProcess(TProxyProcess&& O) noexcept
    : FPid(O.FPid), FPort(O.FPort), FReady(O.FReady), FConfigFile(std::move(O.FConfigFile)) {
  O.FPid = -1;
  O.FConfigFile.clear();
}

TProxyProcess::~TProxyProcess() {
  if (FPid > 0) {
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
  }
  if (!FConfigFile.empty()) std::remove(FConfigFile.c_str());
}

TProxyProcess TProxyProcess::Microsocks(const std::string& User, const std::string& Password) {
  uint16_t port = UnusedPort();
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!User.empty()) {
    argv.insert(argv.end(), {"-u", User, "-P", Password});
  }
  return TProxyProcess(argv, port, "");
}

TProxyProcess TProxyProcess::Dante() {
  uint16_t port = UnusedPort();
  std::string config =
      "/tmp/qv-danted-" + std::to_string(getpid()) + "-" + std::to_string(port) + ".conf";
  std::ofstream(config) << "logoutput: stderr\n"
                        << "internal: 127.0.0.1 port = " << port << "\n"
                        << "external: 127.0.0.1\n"
                        << "socksmethod: none\n"
                        << "clientmethod: none\n"
                        << "user.privileged: root\n"
                        << "user.unprivileged: nobody\n"
                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n";
  const char* danted = access("/usr/sbin/danted", X_OK) == 0 ? "/usr/sbin/danted" : "danted";
  return TProxyProcess({danted, "-f", config, "-N", "1"}, port, config);
}

}  // namespace qv::test
