// Public header: the control window without its drawing. The components stored with the window
// (the gateway, the single-instance guard), the settings file and its rules, the connection log
// and its file, the gateway's Start and Stop with the listeners the settings add, and what the
// close writes. The Qt window (Linux) and the Windows window each own one and show what it
// holds; neither decides any of this on its own.
//
// Threads: the loop's thread. Every message box goes through platform/'s service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ConnectionLog.h"
#include "base/Component.h"
#include "gateway/GatewaySettings.h"

namespace qv {

class TIniFile;
class TMailGateway;
class TMailGWClient;
class TXJustOne;

// What the window's own controls hold: the three options and the two edits.
struct TWindowValues {
  bool AutoRun = false;          // autorunCheckBox
  bool AutoMin = false;          // autominCheckBox
  bool Relay = true;             // CheckBox3
  std::string MaxClients = "2";  // Edit2
  std::string Port = "110";      // Edit3
};

struct TMainOptions {
  // The executable's full path: it names the settings file, and the log file and the help file
  // lie beside it.
  std::string ExePath;
  // How long the splash holds the start-up (--splash-ms; tests shorten it).
  int SplashMs = 2000;
  // What the system allows: listening on a port, creating files in a folder (tests stand in
  // for an ordinary user's limits).
  std::function<bool(int Port)> MayListenOn = nullptr;
  std::function<bool(const std::string& Folder)> FolderWritable = nullptr;
};

// Runs a window's handler; what it raises is shown in an error box, as the application's
// default error handling would, and the window goes on. False when it raised.
bool Guarded(const std::function<void()>& Handler);

class TMainControl {
 public:
  // Clock: the log's date and time, in the user's regional formats.
  TMainControl(TMainOptions Options, TConnectionLog::TClock Clock);
  ~TMainControl();

  const TMainOptions& Options() const { return FOptions; }

  // The components, made as loading the window makes them: the gateway, then the guard, whose
  // AlreadyExist is the window's (it asks the running copy to come forward).
  void CreateComponents(std::function<void(TObject*)> AlreadyExist);
  TComponent& Components() { return FComponents; }
  TMailGateway* MailGateway1 = nullptr;
  TXJustOne* XJustOne1 = nullptr;
  // This copy found another running: it shows nothing and ends.
  bool SecondCopy() const;

  // A line went into the log; Whole: the log was trimmed (or replaced), show all of it again.
  std::function<void(bool Whole)> OnLogChanged;
  // The gateway accepted a client (the window's MailGateway1ClientConnect).
  std::function<void(TObject* Sender, TMailGWClient* Client)> OnClientConnect;

  // Start-up, in this order: the settings file's values for the controls; the log file's
  // lines; on an ordinary user's first start a port it may listen on, and the log says so.
  TWindowValues ReadSettings();
  void LoadLog();
  void TakeUsablePort(TWindowValues& Values);

  // Start with the controls' values. True when the gateway runs; a refusal was shown in a
  // message box. A client limit that is no number raises EConvertError before anything starts.
  bool Start(const TWindowValues& Values);
  void Stop();
  // The tray's hint: the title, and with more than POP3 running each listener with its port.
  const std::string& TrayHint() const { return FTrayHint; }

  // The settings dialog wrote the file: the gateway takes it at the next Start.
  void SettingsChanged();
  const std::string& SettingsFile() const { return FSettingsFile; }
  // The folder of the guide Help opens (beside the program, or where it was installed).
  std::string HelpFolder() const;

  TConnectionLog& Log() { return FLog; }
  void AddClientLine(TMailGWClient* Client);
  // Clear log, after its question; true when cleared.
  bool ClearLog();

  // The close after Yes: the settings, the log file and the autostart entry. Everything is
  // tried; what could not be written is told once and the program ends all the same.
  void WriteAll(const TWindowValues& Values);

 private:
  void LogTo(TMailGateway& Gateway);
  void AddLogLine(const std::function<void()>& Add);
  void ReadGatewaySettings(const TIniFile& Ini);
  void ReadChangedSettings();
  void WriteSettings(const TWindowValues& Values);
  // The log file: beside the program where its folder can be written, else the user's state
  // folder; of two that exist, the newer (a close that could not write one wrote the other).
  std::string ChooseLogFile() const;

  TMainOptions FOptions;
  // The owner of the components; freed with the window.
  TComponent FComponents{nullptr};
  TConnectionLog FLog;
  std::string FSettingsFile;
  std::string FLogFile;
  // What the settings file holds that the gateway cannot use, one line each ("" when nothing).
  std::string FSettingsErrors;
  // The settings as last read, and the listeners beside MailGateway1 they ask for (SMTP,
  // IMAP) while the gateway runs.
  TGatewaySettings FGatewaySettings;
  // (Declared after FComponents: they go before the gateway whose brakes they share.)
  std::vector<std::unique_ptr<TMailGateway>> FMoreListeners;
  bool FSettingsChanged = false;
  bool FFirstStart = false;
  std::string FTrayHint;
};

}  // namespace qv
