#include "app/MainControl.h"

#include <utility>

#include "app/AppFiles.h"
#include "app/JustOne.h"
#include "base/Exceptions.h"
#include "base/Strings.h"
#include "gateway/MailGW.h"
#include "platform/Autostart.h"
#include "platform/Files.h"
#include "platform/IniProfile.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"

namespace qv {

namespace {

constexpr const char* kSection = "config";
// The window's port until the settings say otherwise: POP3's own.
const std::string kWindowPort = TWindowValues().Port;
constexpr const char* kHelpFile = "quorvelapp.chm";

TMainOptions WithSystemLimits(TMainOptions Options) {
  if (!Options.MayListenOn) Options.MayListenOn = MayListenOnPort;
  if (!Options.FolderWritable) Options.FolderWritable = FolderWritable;
  return Options;
}

}  // namespace

bool Guarded(const std::function<void()>& Handler) {
  try {
    Handler();
    return true;
  } catch (const std::exception& E) {
    ShowMessageBox(mbError, E.what());
    return false;
  }
}

TMainControl::TMainControl(TMainOptions Options, TConnectionLog::TClock Clock)
    : FOptions(WithSystemLimits(std::move(Options))),
      FLog(std::move(Clock)),
      FTrayHint(kAppTitle) {}

TMainControl::~TMainControl() = default;

// A gateway's clients and session ends in the window's log.
void TMainControl::LogTo(TMailGateway& Gateway) {
  Gateway.OnClientConnect = [this](TObject* Sender, TMailGWClient* Client) {
    if (OnClientConnect) OnClientConnect(Sender, Client);
  };
  Gateway.OnSessionEnd = [this](TObject*, TMailGWClient*, const TSessionReport& Report) {
    AddLogLine([this, Report] { FLog.AddSessionEnd(Report); });
  };
  Gateway.OnNotice = [this](TObject*, TMailGWClient*, const TWords& Text) {
    AddLogLine([this, Text] { FLog.AddNotice(Text); });
  };
}

// The gateway as it is stored with the window: its stored values go on between the start and
// the end of loading, then the component completes itself as loading a form would have it.
void TMainControl::CreateComponents(std::function<void(TObject*)> AlreadyExist) {
  MailGateway1 = new TMailGateway(&FComponents);
  MailGateway1->SetName("MailGateway1");
  MailGateway1->BeginLoad();
  LogTo(*MailGateway1);
  MailGateway1->MaxClients = 50;
  MailGateway1->DefMailSrvPort = "pop3";
  MailGateway1->Port = "pop3";
  MailGateway1->Addr = "0.0.0.0";
  MailGateway1->SetGatewayType(gtPop3);
  MailGateway1->DelimChar = '#';
  MailGateway1->SrvHelloCommand = "+OK POP3 Gateway ready";
  MailGateway1->SrvUserIdent = "user";
  MailGateway1->SrvErrorString = "-ERR Invalid Command";
  MailGateway1->Loaded();

  // The guard before anything is shown: a second copy shows nothing of its own.
  XJustOne1 = new TXJustOne(&FComponents);
  XJustOne1->SetName("XJustOne1");
  XJustOne1->BeginLoad();
  XJustOne1->Terminate = true;
  XJustOne1->AlreadyExist = std::move(AlreadyExist);
  XJustOne1->Loaded();
}

bool TMainControl::SecondCopy() const { return XJustOne1 && !XJustOne1->Created(); }

TWindowValues TMainControl::ReadSettings() {
  FSettingsFile = SettingsFileName(FOptions.ExePath);
  FFirstStart = !PathExists(FSettingsFile);
  const TIniFile ini(FSettingsFile);
  // A check box reads only the value's low byte, as the stored byte-sized flag did.
  auto flag = [&](const char* Key, int Default) {
    return (ini.ReadInteger(kSection, Key, Default) & 0xFF) != 0;
  };
  TWindowValues values;  // the controls' own values are the defaults
  values.AutoRun = flag("autorun", values.AutoRun);
  values.AutoMin = flag("automin", values.AutoMin);
  values.Relay = flag("autopop3", values.Relay);
  values.MaxClients = ini.ReadString(kSection, "maxi", values.MaxClients);
  values.Port = ini.ReadString(kSection, "pop3", values.Port);
  ReadGatewaySettings(ini);
  return values;
}

// An ordinary user cannot listen on POP3's own port: on the very first start the gateway takes
// one it can, so that it runs at once; a settings file is obeyed as written.
void TMainControl::TakeUsablePort(TWindowValues& Values) {
  if (!FFirstStart || Values.Port != kWindowPort || FOptions.MayListenOn(std::stoi(kWindowPort)))
    return;
  Values.Port = kUserPort;
  AddLogLine([this] { FLog.AddNotice(TWords(TSay::PortNeedsRights, {kWindowPort, kUserPort})); });
}

void TMainControl::LoadLog() {
  FLogFile = ChooseLogFile();
  if (!PathExists(FLogFile)) return;
  FLog.Load(FLogFile);
  if (OnLogChanged) OnLogChanged(true);
}

// What has no control in the window (the address to listen on, TLS, who may use the gateway,
// the console program's gateway keys) is read from the same file by the reader the console
// program uses, and goes straight to the gateway. A value it cannot use keeps the gateway
// stopped, as it stops the console program: a rule of who may relay is not guessed at. Start
// says which line to mend.
void TMainControl::ReadGatewaySettings(const TIniFile& Ini) {
  TGatewaySettings settings;
  const std::string addr = Trim(Ini.ReadString(kSection, "addr", ""));
  settings.Addr = addr.empty() ? "0.0.0.0" : addr;
  TSettingsProblems problems;
  ReadSettingsFile(Ini.FileName(), TSettingsReader::Window, settings, problems);
  CheckSettings(settings, problems);
  FSettingsErrors.clear();
  for (const std::string& e : problems.Errors) FSettingsErrors += "\n" + e;
  const std::string port = MailGateway1->Port;
  FGatewaySettings = settings;
  try {
    ApplySettings(settings, *MailGateway1);
  } catch (const std::exception& E) {
    // The relay works without it; the clients are just offered no TLS.
    ShowMessageBox(mbError, E.what());
  }
  MailGateway1->Port = port;  // the window's own, set at Start
}

void TMainControl::SettingsChanged() {
  FSettingsChanged = true;
  if (!MailGateway1->Active()) ReadChangedSettings();
}

void TMainControl::ReadChangedSettings() {
  if (!FSettingsChanged) return;
  FSettingsChanged = false;
  ReadGatewaySettings(TIniFile(FSettingsFile));
}

bool TMainControl::Start(const TWindowValues& Values) {
  ReadChangedSettings();  // before the window's own two values, which are the ones that count
  MailGateway1->Port = Values.Port;
  MailGateway1->MaxClients = StrToInt(Values.MaxClients);
  if (!Values.Relay) {
    ShowMessageBox(mbError, "允许POP3收信代理选项打勾方可正常工作");
    return false;
  }
  if (!FSettingsErrors.empty()) {
    ShowMessageBox(mbError, "设置文件中有无法使用的值，请修改后重新启动程序：" + FSettingsErrors);
    return false;
  }
  // A gateway that could not listen is not running: say why and stay stopped.
  const std::string refusal = MailGateway1->Start();
  if (!refusal.empty()) {
    ShowMessageBox(mbError, StartRefusalText(MailGateway1->Port, refusal));
    return false;
  }
  // The SMTP and IMAP listeners the settings ask for, with the same rules; one that cannot
  // listen stops them all, as the POP3 one would.
  std::vector<std::pair<std::string, std::string>> running;
  for (const auto& [type, port] : {std::pair{gtSmtp, FGatewaySettings.SmtpPort},
                                   std::pair{gtImap, FGatewaySettings.ImapPort}}) {
    if (port.empty()) continue;
    TGatewaySettings settings = FGatewaySettings;
    settings.Protocol = type;
    settings.Port = port;
    settings.MaxClients = MailGateway1->MaxClients;
    settings.TlsPort.clear();  // the TLS port is the POP3 gateway's
    settings.DefMailSrvPort.clear();
    auto gateway = std::make_unique<TMailGateway>(nullptr);
    std::string refusal;
    try {
      ApplySettings(settings, *gateway);
      LogTo(*gateway);
      gateway->ShareBrakes(*MailGateway1);
      refusal = gateway->Start();
    } catch (const std::exception& E) {
      refusal = E.what();
    }
    if (!refusal.empty()) {
      FMoreListeners.clear();
      MailGateway1->Close();
      ShowMessageBox(mbError, StartRefusalText(port, refusal));
      return false;
    }
    running.emplace_back(type == gtSmtp ? "SMTP" : "IMAP", gateway->Server()->GetSockPort());
    FMoreListeners.push_back(std::move(gateway));
  }
  AddLogLine([this] { FLog.AddStarted(); });
  // The tray's hint stays the title while POP3 is all there is; with more listeners it names
  // each with its port, so that a glance at the icon says what this window serves.
  FTrayHint = kAppTitle;
  if (!running.empty()) FTrayHint += ": POP3 " + MailGateway1->Server()->GetSockPort();
  for (const auto& listener : running) {
    const TWords words(TSay::ListenerRunning, {listener.first, listener.second});
    AddLogLine([this, words] { FLog.AddNotice(words); });
    FTrayHint += ", " + listener.first + " " + listener.second;
  }
  return true;
}

void TMainControl::Stop() {
  AddLogLine([this] { FLog.AddStopped(); });
  MailGateway1->Close();
  for (auto& gateway : FMoreListeners) gateway->Close();
  FMoreListeners.clear();
  FTrayHint = kAppTitle;
}

std::string TMainControl::HelpFolder() const {
  // An installed program finds the guide where the installation put the documentation
  // (share/quorvel is where the Debian package keeps it).
  const std::string exeDir = ExeDir(FOptions.ExePath);
  for (const char* place : {"", "../share/doc/quorvel/", "../share/quorvel/"})
    if (FileReadable(exeDir + place + kHelpFile)) return exeDir + place;
  return exeDir;
}

void TMainControl::AddClientLine(TMailGWClient* Client) {
  AddLogLine([this, Client] { FLog.AddClient(Client->PeerAddr()); });
}

bool TMainControl::ClearLog() {
  if (!ShowMessageBox(mbConfirmation, "确认删除POP3代理运行全部日志吗?")) return false;
  FLog.Clear();
  if (OnLogChanged) OnLogChanged(true);
  return true;
}

void TMainControl::AddLogLine(const std::function<void()>& Add) {
  const size_t before = FLog.Lines().size();
  Add();
  if (OnLogChanged) OnLogChanged(FLog.Lines().size() != before + 1);  // else trimmed
}

void TMainControl::WriteSettings(const TWindowValues& Values) {
  MakeFolder(UserConfigDir());
  TIniFile ini(FSettingsFile);
  ini.WriteInteger(kSection, "autorun", Values.AutoRun ? 1 : 0);
  ini.WriteInteger(kSection, "automin", Values.AutoMin ? 1 : 0);
  ini.WriteInteger(kSection, "autopop3", Values.Relay ? 1 : 0);
  ini.WriteString(kSection, "maxi", Values.MaxClients);
  ini.WriteString(kSection, "pop3", Values.Port);
}

// A user who answered Yes is never kept in a program that cannot close (an installed
// program's folder belongs to root or to the administrators).
void TMainControl::WriteAll(const TWindowValues& Values) {
  std::string failures;
  auto attempt = [&failures](const std::function<void()>& Write) {
    try {
      Write();
    } catch (const std::exception& E) {
      failures += std::string("\n") + E.what();
    }
  };
  attempt([&] { WriteSettings(Values); });
  attempt([this] {
    const std::string state = StateLogFileName();
    auto save = [&](const std::string& Path) {
      // A folder that cannot be made shows as the log's own failure, "Cannot create file".
      if (Path == state) {
        try {
          MakeFolder(ProgramStateDir());
        } catch (const std::exception&) {
        }
      }
      FLog.Save(Path);
    };
    try {
      save(FLogFile);
    } catch (const std::exception&) {
      if (FLogFile == state) throw;
      save(state);  // the next start reads the newer of the two
    }
  });
  attempt([&] {
    if (Values.AutoRun)
      SetAutostart(kAutostartName, FOptions.ExePath);
    else
      RemoveAutostart(kAutostartName);
  });
  if (!failures.empty()) ShowMessageBox(mbError, "以下内容未能保存，程序照常退出：" + failures);
}

std::string TMainControl::ChooseLogFile() const {
  const std::string beside = LogFileName(FOptions.ExePath), state = StateLogFileName();
  const int64_t besideTime = LastWriteTime(beside), stateTime = LastWriteTime(state);
  if (besideTime >= 0 && stateTime >= 0) return stateTime > besideTime ? state : beside;
  if (besideTime >= 0) return beside;
  if (stateTime >= 0) return state;
  return FOptions.FolderWritable(ExeDir(FOptions.ExePath)) ? beside : state;
}

}  // namespace qv
