// Test support: a real SOCKS proxy from Debian's packages, started on a free loopback port for
// one test and stopped (SIGTERM, then waited for) when it goes out of scope.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

class TProxyProcess {
 public:
  // microsocks (SOCKS 5); with a user name it requires user name and password.
  static TProxyProcess Microsocks(const std::string& User = "", const std::string& Password = "");
  // dante-server (SOCKS 4 and 5, no authentication).
  static TProxyProcess Dante();

  TProxyProcess(TProxyProcess&& O) noexcept;
  ~TProxyProcess();
  // True once the proxy accepts connections on its port.
  bool Ready() const { return FReady; }
  uint16_t Port() const { return FPort; }
  std::string PortText() const { return std::to_string(FPort); }

 private:
  TProxyProcess(std::vector<std::string> Argv, uint16_t Port, std::string ConfigFile);
  pid_t FPid = -1;
  uint16_t FPort = 0;
  bool FReady = false;
  std::string FConfigFile;
};

}  // namespace qv::test
