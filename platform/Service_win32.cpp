// Windows: the service control manager.
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on
#include <csignal>
#include <cstdio>

#include "platform/Process.h"
#include "platform/Service.h"

namespace qv {

// StopSignals_win32.cpp: a stop request, as the console's would be.
bool PostStopRequest(int Signal);

namespace {

// One service per process: the manager's callbacks know it by these.
std::string gName;
// These are filled by RunAsService before the dispatcher starts, and read by ServiceMain on the
// thread the manager creates.
std::string gLogFile;
std::function<int(FILE*)> gBody;
// Stays null until ServiceMain registers its handler; until then Report does nothing, so
// ServiceRunning is harmless in a program that is no service.
SERVICE_STATUS_HANDLE gStatus = nullptr;
// Written by ServiceMain and read by RunAsService once the dispatcher returns; it stays 0 when
// handler registration failed and Body never ran.
int gExitCode = 0;

// Only the running state accepts stop and shutdown, and the pending states promise a 10-second
// wait. A non-zero code is reported as service-specific: Body returning 3 gives
// ERROR_SERVICE_SPECIFIC_ERROR with a specific code of 3.
void Report(DWORD State, DWORD ExitCode = NO_ERROR) {
  if (!gStatus) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = State;
  status.dwControlsAccepted =
      State == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  if (ExitCode != NO_ERROR) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = ExitCode;
  }
  status.dwWaitHint = State == SERVICE_START_PENDING || State == SERVICE_STOP_PENDING ? 10000 : 0;
  SetServiceStatus(gStatus, &status);
}

// Stop and shutdown are handled alike: stop-pending is reported, then the stop reaches Body as a
// SIGTERM request. SERVICE_STOPPED is reported only when ServiceMain gets Body's return.
DWORD WINAPI OnControl(DWORD Control, DWORD, void*, void*) {
  switch (Control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING);
      PostStopRequest(SIGTERM);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The handler must be registered before any Report, because Report needs gStatus; if registration
// fails, Body never runs.
void WINAPI ServiceMain(DWORD, LPSTR*) {
  gStatus = RegisterServiceCtrlHandlerExA(gName.c_str(), OnControl, nullptr);
  if (!gStatus) return;
  Report(SERVICE_START_PENDING);
  FILE* log = std::fopen(gLogFile.c_str(), "a");
  if (log) std::setvbuf(log, nullptr, _IONBF, 0);  // every line there at once
  gExitCode = gBody(log);
  if (log) std::fclose(log);
  Report(SERVICE_STOPPED, static_cast<DWORD>(gExitCode));
}

// The service manager, or the service, opened; closed with its holder.
class THandle {
 public:
  explicit THandle(SC_HANDLE H) : FHandle(H) {}
  ~THandle() {
    if (FHandle) CloseServiceHandle(FHandle);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  SC_HANDLE Get() const { return FHandle; }
  explicit operator bool() const { return FHandle != nullptr; }

 private:
  SC_HANDLE FHandle;
};

std::string LastErrorText() { return SystemErrorText(GetLastError()); }

}  // namespace

std::string InstallService(const TServiceSetup& Setup) {
  THandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return "cannot open the service manager: " + LastErrorText();
  // The path is quoted so that spaces in it do not split the command; Arguments are appended
  // exactly as given.
  const std::string command = "\"" + ExecutablePath() + "\" " + Setup.Arguments;
  THandle service(CreateServiceA(manager.Get(), Setup.Name.c_str(), Setup.DisplayName.c_str(),
                                 SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                 SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                 "NT AUTHORITY\\LocalService", nullptr));
  if (!service) return "cannot install the service " + Setup.Name + ": " + LastErrorText();
  SERVICE_DESCRIPTIONA description{const_cast<char*>(Setup.Description.c_str())};
  // Neither ChangeServiceConfig2A result is checked, so the install succeeds once the service is
  // created.
  ChangeServiceConfig2A(service.Get(), SERVICE_CONFIG_DESCRIPTION, &description);
  // Started again after a failure, as systemd's unit does.
  SC_ACTION restart{SC_ACTION_RESTART, 2000};
  SERVICE_FAILURE_ACTIONSA failure{};
  // 86400 seconds, one day without failure, resets the failure count; the only action restarts the
  // service after 2000 ms.
  failure.dwResetPeriod = 86400;
  failure.cActions = 1;
  failure.lpsaActions = &restart;
  ChangeServiceConfig2A(service.Get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
  return "";
}

std::string UninstallService(const std::string& Name) {
  THandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return "cannot open the service manager: " + LastErrorText();
  THandle service(
      OpenServiceA(manager.Get(), Name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) return "no service " + Name + ": " + LastErrorText();
  SERVICE_STATUS status{};
  // If the stop request is refused (the service is not running, for example), deletion follows at
  // once. Otherwise up to 100 polls of 100 ms each, about ten seconds, wait for the stopped state.
  if (ControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) {
    for (int i = 0; i < 100 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
      Sleep(100);
      if (!QueryServiceStatus(service.Get(), &status)) break;
    }
  }
  if (!DeleteService(service.Get()))
    return "cannot remove the service " + Name + ": " + LastErrorText();
  return "";
}

int RunAsService(const std::string& Name, const std::string& LogFile,
                 std::function<int(FILE* Log)> Body) {
  gName = Name;
  gLogFile = LogFile;
  gBody = std::move(Body);
  // The table points into gName, which lives for the whole dispatch. The dispatcher returns only
  // after the service has stopped, and it fails at once in a program the manager did not start,
  // hence -1.
  SERVICE_TABLE_ENTRYA table[] = {{gName.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) return -1;
  return gExitCode;
}

void ServiceRunning() { Report(SERVICE_RUNNING); }

std::string MachineConfigDir() {
  const std::string dir = KnownFolder(FOLDERID_ProgramData);
  // Falls back to the usual folder when the known-folder lookup returns an empty string.
  return (dir.empty() ? std::string("C:\\ProgramData") : dir) + "\\Quorvel";
}

}  // namespace qv
