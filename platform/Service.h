// Public header (Windows only). The gateway as a service of the service control manager:
// installing and removing it, and running under the manager (which starts the program with the
// command line given at the install, and asks it to stop). Linux has systemd's units instead.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace qv {

struct TServiceSetup {
  std::string Name;         // the service's key ("QuorvelGateway")
  std::string DisplayName;  // as the services list shows it
  std::string Description;
  std::string Arguments;  // the command line after the program's own path
};

// Installs the service, started with the machine, under the local service account; "" on
// success, else what went wrong in the system's words.
std::string InstallService(const TServiceSetup& Setup);
// Stops the service when it runs, then removes it; "" on success.
std::string UninstallService(const std::string& Name);
// Runs Body as the service Name, for the service manager that started this program: Body runs
// on a thread the manager makes, and its stop request reaches Body as the stop signals do
// (PostStopSignals); what Body returns is the service's exit code. A service has no standard
// streams (the C library's stay broken even when handles are given later): Body gets LogFile
// opened to append, unbuffered, or nullptr when it cannot be opened. Returns when the service
// has stopped; -1 when this program was not started by the service manager.
int RunAsService(const std::string& Name, const std::string& LogFile,
                 std::function<int(FILE* Log)> Body);
// Tells the service manager that the service is ready (its listeners are up); nothing when the
// program is no service.
void ServiceRunning();
// The machine's folder for the program's settings: %ProgramData%\Quorvel.
std::string MachineConfigDir();

}  // namespace qv
