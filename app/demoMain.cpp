#include "app/demoMain.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <algorithm>
#include <cstdlib>

#include "app/AppFiles.h"
#include "app/FormLook.h"
#include "app/Glyphs.h"
#include "app/JustOne.h"
#include "app/LogClock.h"
#include "app/QtMessageBoxes.h"
#include "app/SettingsDialog.h"
#include "app/antTaskbarIcon.h"
#include "app/uAboutBox.h"
#include "base/Exceptions.h"
#include "base/Strings.h"
#include "gateway/GatewaySettings.h"
#include "gateway/KnownServers.h"
#include "gateway/MailGW.h"
#include "platform/Autostart.h"
#include "platform/Files.h"
#include "platform/IniProfile.h"
#include "platform/LocalAddress.h"
#include "platform/MessageBox.h"
#include "platform/NotifyIcon.h"
#include "platform/Process.h"
#include "platform/ShellOpen.h"

namespace qv {

namespace {

constexpr const char* kHomePage = "https://quorvel.org/";
constexpr const char* kHelpFile = "quorvelapp.chm";
constexpr const char* kSection = "config";
// The window's port until the settings say otherwise: POP3's own.
constexpr const char* kWindowPort = "110";
constexpr const char* kRunningText = "POP3代理运行等待relay...";

QString Text(const std::string& Utf8) { return QString::fromStdString(Utf8); }

// What a user can do about a guide the desktop could not open.
std::string HelpFailureText(TShellOpenError Error) {
  switch (Error) {
    case TShellOpenError::NotStarted:
      return "没有找到桌面的打开程序 xdg-open，请安装 xdg-utils。";
    case TShellOpenError::NoSuchFile:
      return "帮助文件不在程序旁边。";
    case TShellOpenError::NoProgram:
      return "桌面上没有能打开 CHM 文件的程序，请安装一个（例如 xchm；xdg-open 还要用 file "
             "命令识别文件类型）。";
    case TShellOpenError::ProgramFailed:
      return "打开它的程序出错了。";
    case TShellOpenError::Other:
      break;
  }
  return "桌面的打开程序 xdg-open 报告失败。";
}
std::string Text(const QString& S) { return S.toStdString(); }

// The regional formats are those of the program's start.
const QLocale& StartLocale() {
  static const QLocale locale = QLocale::system();
  return locale;
}

TMainOptions WithSystemLimits(TMainOptions Options) {
  if (!Options.MayListenOn) Options.MayListenOn = MayListenOnPort;
  if (!Options.FolderWritable) Options.FolderWritable = FolderWritable;
  return Options;
}

QFrame* Panel(QWidget* Parent, int Top, int Height) {
  auto* panel = new QFrame(Parent);
  panel->setFrameShape(QFrame::Panel);
  panel->setFrameShadow(QFrame::Raised);
  panel->setGeometry(0, Top, TMain::kWidth, Height);
  return panel;
}

QToolButton* SpeedButton(QWidget* Parent, const char* Caption, const QIcon& Glyph, int Left,
                         int Top, int Width) {
  auto* button = new QToolButton(Parent);
  button->setText(Caption);
  button->setIcon(Glyph);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setAutoRaise(true);
  button->setGeometry(Left, Top, Width, 25);
  return button;
}

// A label, then its edit right after it; returns the x where the next pair may begin.
int LabelledEdit(QWidget* Parent, QLabel*& Label, QLineEdit*& Edit, const char* Caption, int Left,
                 int EditWidth) {
  Label = new QLabel(Caption, Parent);
  Label->adjustSize();
  Label->move(Left, 16);
  Edit = new QLineEdit(Parent);
  Edit->setGeometry(Left + Label->width() + 2, 12, EditWidth, 22);
  return Edit->geometry().right() + 14;
}

}  // namespace

TMain::TMain(TMainOptions Options, QWidget* Parent)
    : QWidget(Parent),
      FOptions(WithSystemLimits(std::move(Options))),
      FLog([] { return LogDateTimeText(StartLocale(), QDateTime::currentDateTime()); }) {
  CreateControls();
  CreateComponents();
  Guarded([this] { FormCreate(); });
}

TMain::~TMain() = default;

void TMain::CreateControls() {
  SetUpForm(*this, kAppTitle, kWidth, kHeight);

  Panel1 = Panel(this, 0, 41);
  ListenBtn = SpeedButton(Panel1, "启动", StartGlyph(), 8, 8, 57);
  stopbtn = SpeedButton(Panel1, "停止", StopGlyph(), 68, 8, 57);
  SpeedButton6 = SpeedButton(Panel1, "帮助", HelpGlyph(), 128, 8, 57);
  SpeedButton7 = SpeedButton(Panel1, "关于", AboutGlyph(), 188, 8, 57);
  SpeedButton4 = SpeedButton(Panel1, "主页", HomeGlyph(), 248, 8, 57);
  SettingsButton = SpeedButton(Panel1, "设置", QIcon(), 308, 8, 57);

  Panel2 = Panel(this, 41, 48);
  int x = LabelledEdit(Panel2, Label10, Edit3, "POP3端口：", 8, 33);
  x = LabelledEdit(Panel2, Label1, Edit2, "最大客户端连接数量：", x, 33);
  Label3 = new QLabel("本机IP：", Panel2);
  Label3->adjustSize();
  ipedit = new QLineEdit(Panel2);
  ipedit->setReadOnly(true);
  ipedit->setGeometry(kWidth - 8 - 169, 12, 169, 22);
  Label3->move(ipedit->x() - 2 - Label3->width(), 16);
  Edit3->setText(kWindowPort);
  Edit2->setText("2");

  Panel5 = Panel(this, 89, 40);
  x = 8;
  for (auto [box, caption] :
       {std::pair{&CheckBox3, "允许POP3收信代理"}, std::pair{&autorunCheckBox, "软件随WINDOWS启动"},
        std::pair{&autominCheckBox, "软件启动后最小化"}}) {
    *box = new QCheckBox(caption, Panel5);
    (*box)->adjustSize();
    (*box)->move(x, (40 - (*box)->height()) / 2);
    x += (*box)->width() + 12;
  }
  SpeedButton1 = SpeedButton(Panel5, "清空日志", ClearLogGlyph(), kWidth - 8 - 81, 7, 81);

  auto* logTitle = new QLabel("【客户端连接收信日志】", this);
  logTitle->setFrameShape(QFrame::Panel);
  logTitle->setFrameShadow(QFrame::Raised);
  logTitle->setAlignment(Qt::AlignCenter);
  logTitle->setGeometry(0, 129, kWidth, 40);
  Panel4 = logTitle;

  Panel3 = Panel(this, 169, kHeight - 169 - 19);
  Memo1 = new QPlainTextEdit(Panel3);
  Memo1->setReadOnly(true);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setGeometry(Panel3->contentsRect());

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setSizeGripEnabled(false);
  StatusBar1->setGeometry(0, kHeight - 19, kWidth, 19);
  StatusPanel0 = new QLabel("Quorvel 团队出品", StatusBar1);
  StatusPanel0->setFixedWidth(270);
  StatusPanel1 = new QLabel(StatusBar1);
  StatusBar1->addWidget(StatusPanel0);
  StatusBar1->addWidget(StatusPanel1, 1);

  auto on = [this](QToolButton* Button, void (TMain::*Handler)()) {
    connect(Button, &QToolButton::clicked, this,
            [this, Handler] { Guarded([this, Handler] { (this->*Handler)(); }); });
  };
  on(ListenBtn, &TMain::SpeedButton8Click);
  on(stopbtn, &TMain::stopbtnClick);
  on(SpeedButton6, &TMain::SpeedButton6Click);
  on(SpeedButton7, &TMain::SpeedButton7Click);
  on(SpeedButton4, &TMain::SpeedButton4Click);
  on(SpeedButton1, &TMain::SpeedButton1Click);
  on(SettingsButton, &TMain::ShowSettings);
}

// A gateway's clients and session ends in the window's log.
void TMain::LogTo(TMailGateway& Gateway) {
  Gateway.OnClientConnect = [this](TObject* Sender, TMailGWClient* Client) {
    MailGateway1ClientConnect(Sender, Client);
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
void TMain::CreateComponents() {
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

  // The guard first: a second copy shows nothing of its own, not even for a moment.
  XJustOne1 = new TXJustOne(&FComponents);
  XJustOne1->SetName("XJustOne1");
  XJustOne1->BeginLoad();
  XJustOne1->Terminate = true;
  XJustOne1->AlreadyExist = [this](TObject*) { AskRunningCopyToShow(); };
  XJustOne1->Loaded();

  antTaskbarIcon1 = new TantTaskbarIcon(&FComponents);
  antTaskbarIcon1->SetName("antTaskbarIcon1");
  antTaskbarIcon1->BeginLoad();
  antTaskbarIcon1->SetIcon(windowIcon());
  antTaskbarIcon1->SetVisible(!SecondCopy());
  antTaskbarIcon1->SetHint(kAppTitle);
  antTaskbarIcon1->OnClick = [this](TObject* Sender) { antTaskbarIcon1Click(Sender); };
  antTaskbarIcon1->Loaded();
  if (SecondCopy()) return;
  CreateTrayMenu();
  ListenForShowRequests();
}

bool TMain::SecondCopy() const { return XJustOne1 && !XJustOne1->Created(); }

void TMain::CreateTrayMenu() {
  TrayMenu = new QMenu(this);
  auto item = [this](const char* Text, void (TMain::*Handler)()) {
    return TrayMenu->addAction(QString::fromUtf8(Text), this, [this, Handler] {
      Guarded([this, Handler] { (this->*Handler)(); });
    });
  };
  item("显示主窗口", &TMain::ShowFromTray);
  QAction* startStop = item("启动", &TMain::StartOrStop);
  item("设置…", &TMain::ShowSettings);
  item("关于…", &TMain::SpeedButton7Click);
  TrayMenu->addSeparator();
  TrayMenu->addAction(QStringLiteral("退出"), this, [this] { close(); });
  connect(TrayMenu, &QMenu::aboutToShow, this,
          [this, startStop] { startStop->setText(ListenBtn->isEnabled() ? "启动" : "停止"); });
  antTaskbarIcon1->SetPopupMenu(TrayMenu);
}

void TMain::ShowFromTray() { antTaskbarIcon1Click(nullptr); }

void TMain::StartOrStop() {
  if (ListenBtn->isEnabled())
    SpeedButton8Click();
  else
    stopbtnClick();
}

namespace {

// Where the running copy listens: beside the guard's lock, private to the user.
QString ShowRequestPath() {
  std::string user;
  const std::string folder = UserRuntimeDir(user);
  return QString::fromStdString(folder + "/" + TXJustOne::MutexName(ExecutablePath()) + user +
                                ".show");
}

}  // namespace

void TMain::ListenForShowRequests() {
  FShowRequests = new QLocalServer(this);
  FShowRequests->setSocketOptions(QLocalServer::UserAccessOption);
  // This copy holds the guard: a socket file left there is a crashed copy's.
  QLocalServer::removeServer(ShowRequestPath());
  if (!FShowRequests->listen(ShowRequestPath())) return;  // a second copy then just ends
  connect(FShowRequests, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* request = FShowRequests->nextPendingConnection()) {
      request->disconnectFromServer();
      request->deleteLater();
      ShowFromTray();
    }
  });
}

void TMain::AskRunningCopyToShow() {
  QLocalSocket request;
  request.connectToServer(ShowRequestPath());
  if (request.waitForConnected(1000)) request.disconnectFromServer();
}

void TMain::FormCreate() {
  if (SecondCopy()) return;  // it only asked the running copy to come forward
  ShowSplash();
  FMinimizeHandler = true;
  FSettingsFile = SettingsFileName(FOptions.ExePath);
  const bool firstStart = !QFileInfo::exists(Text(FSettingsFile));
  ReadSettings();
  FLogFile = ChooseLogFile();
  if (QFileInfo::exists(Text(FLogFile))) {
    FLog.Load(FLogFile);
    ShowWholeLog();
  }
  // An ordinary user cannot listen on POP3's own port: on the very first start the gateway
  // takes one it can, so that it runs at once; a settings file is obeyed as written.
  if (firstStart && Text(Edit3->text()) == kWindowPort &&
      !FOptions.MayListenOn(std::stoi(kWindowPort))) {
    Edit3->setText(kUserPort);
    AddLogLine([this] { FLog.AddNotice(TWords(TSay::PortNeedsRights, {kWindowPort, kUserPort})); });
  }
  if (autominCheckBox->isChecked()) setWindowState(windowState() | Qt::WindowMinimized);
  setFixedSize(size());
  ipedit->setText(Text(LocalAddress()));
  if (CheckBox3->isChecked()) SpeedButton8Click();
}

void TMain::ShowSplash() {
  auto* splash = new TAboutBox(nullptr);
  splash->setAttribute(Qt::WA_DeleteOnClose);
  splash->show();
  // What is drawn before the window system has mapped the window is lost, and the thread is
  // about to block: wait (briefly) until it is on screen. Input waits for the main window.
  QElapsedTimer mapping;
  mapping.start();
  while (!(splash->windowHandle() && splash->windowHandle()->isExposed()) &&
         mapping.elapsed() < 1000)
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
  splash->repaint();
  QThread::msleep(static_cast<unsigned long>(std::max(0, FOptions.SplashMs)));
  splash->repaint();
  splash->close();
}

void TMain::ReadSettings() {
  const TIniFile ini(FSettingsFile);
  // A check box reads only the value's low byte, as the stored byte-sized flag did.
  auto flag = [&](const char* Key, int Default) {
    return (ini.ReadInteger(kSection, Key, Default) & 0xFF) != 0;
  };
  autorunCheckBox->setChecked(flag("autorun", 0));
  autominCheckBox->setChecked(flag("automin", 0));
  CheckBox3->setChecked(flag("autopop3", 1));
  Edit2->setText(Text(ini.ReadString(kSection, "maxi", "2")));
  Edit3->setText(Text(ini.ReadString(kSection, "pop3", kWindowPort)));
  ReadGatewaySettings(ini);
}

// What has no control in the window (the address to listen on, TLS, who may use the gateway,
// the console program's gateway keys) is read from the same file by the reader the console
// program uses, and goes straight to the gateway. A value it cannot use keeps the gateway
// stopped, as it stops the console program: a rule of who may relay is not guessed at. Start
// says which line to mend.
void TMain::ReadGatewaySettings(const TIniFile& Ini) {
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

void TMain::WriteSettings() {
  QDir().mkpath(Text(UserConfigDir()));
  TIniFile ini(FSettingsFile);
  ini.WriteInteger(kSection, "autorun", autorunCheckBox->isChecked() ? 1 : 0);
  ini.WriteInteger(kSection, "automin", autominCheckBox->isChecked() ? 1 : 0);
  ini.WriteInteger(kSection, "autopop3", CheckBox3->isChecked() ? 1 : 0);
  ini.WriteString(kSection, "maxi", Text(Edit2->text()));
  ini.WriteString(kSection, "pop3", Text(Edit3->text()));
}

void TMain::SpeedButton8Click() {
  ReadChangedSettings();  // before the window's own two values, which are the ones that count
  MailGateway1->Port = Text(Edit3->text());
  MailGateway1->MaxClients = StrToInt(Text(Edit2->text()));
  if (!CheckBox3->isChecked()) {
    ShowMessageBox(mbError, "允许POP3收信代理选项打勾方可正常工作");
    return;
  }
  if (!FSettingsErrors.empty()) {
    ShowMessageBox(mbError, "设置文件中有无法使用的值，请修改后重新启动程序：" + FSettingsErrors);
    return;
  }
  // A gateway that could not listen is not running: say why and stay stopped.
  const std::string refusal = MailGateway1->Start();
  if (!refusal.empty()) {
    ShowMessageBox(mbError, StartRefusalText(MailGateway1->Port, refusal));
    return;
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
      return;
    }
    running.emplace_back(type == gtSmtp ? "SMTP" : "IMAP", gateway->Server()->GetSockPort());
    FMoreListeners.push_back(std::move(gateway));
  }
  StatusPanel1->setText(kRunningText);
  Edit3->setEnabled(false);
  ListenBtn->setEnabled(false);
  stopbtn->setEnabled(true);
  AddLogLine([this] { FLog.AddStarted(); });
  // The tray's hint stays the title while POP3 is all there is; with more listeners it names
  // each with its port, so that a glance at the icon says what this window serves.
  std::string hint = kAppTitle;
  if (!running.empty()) hint += ": POP3 " + MailGateway1->Server()->GetSockPort();
  for (const auto& listener : running) {
    const TWords words(TSay::ListenerRunning, {listener.first, listener.second});
    AddLogLine([this, words] { FLog.AddNotice(words); });
    hint += ", " + listener.first + " " + listener.second;
  }
  antTaskbarIcon1->SetHint(hint);
}

void TMain::stopbtnClick() {
  if (ListenBtn->isEnabled()) return;
  Edit3->setEnabled(true);
  ListenBtn->setEnabled(true);
  stopbtn->setEnabled(false);
  StatusPanel1->clear();
  AddLogLine([this] { FLog.AddStopped(); });
  MailGateway1->Close();
  for (auto& gateway : FMoreListeners) gateway->Close();
  FMoreListeners.clear();
  antTaskbarIcon1->SetHint(kAppTitle);
}

void TMain::SpeedButton6Click() {
  // The help file is named without a folder, so it is the one beside the program; an installed
  // program finds it where the installation put the documentation.
  // (share/quorvel is where the Debian package keeps it.)
  const std::string exeDir = ExeDir(FOptions.ExePath);
  std::string folder = exeDir;
  for (const char* place : {"", "../share/doc/quorvel/", "../share/quorvel/"}) {
    if (FileReadable(exeDir + place + kHelpFile)) {
      folder = exeDir + place;
      break;
    }
  }
  QDir::setCurrent(Text(folder));
  // The guide's path is resolved now: the current folder may have moved by the time a failure
  // is heard of, long after the click.
  ShellOpen(kHelpFile, [guide = folder + kHelpFile](TShellOpenError Error) {
    ShowMessageBox(mbError, "无法打开帮助文件 " + guide + "\n" + HelpFailureText(Error));
  });
}

void TMain::SpeedButton7Click() {
  if (AboutBox) AboutBox->exec();
}

void TMain::SpeedButton4Click() { ShellOpen(kHomePage); }

void TMain::ShowSettings() {
  TSettingsDialog dialog(FSettingsFile, TKnownServers::DefaultPath(), isVisible() ? this : nullptr);
  // Accounts are written as they are added or removed, OK or not: the file is read again either
  // way. A running gateway keeps what it started with; Start takes the new settings.
  dialog.exec();
  FSettingsChanged = true;
  if (!MailGateway1->Active()) ReadChangedSettings();
}

void TMain::ReadChangedSettings() {
  if (!FSettingsChanged) return;
  FSettingsChanged = false;
  ReadGatewaySettings(TIniFile(FSettingsFile));
}

void TMain::SpeedButton1Click() {
  if (!ShowMessageBox(mbConfirmation, "确认删除POP3代理运行全部日志吗?")) return;
  FLog.Clear();
  Memo1->clear();
}

void TMain::MailGateway1ClientConnect(TObject*, TMailGWClient* Client) {
  AddLogLine([this, Client] { FLog.AddClient(Client->PeerAddr()); });
}

void TMain::antTaskbarIcon1Click(TObject*) {
  // The minimised state goes before the window is mapped: a window shown minimised (never
  // shown yet, started minimised) would be mapped iconic, taken for a fresh minimise and
  // hidden again, and the first click would do nothing.
  FMinimizeHandler = false;
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
  QTimer::singleShot(0, this, [this] { FMinimizeHandler = true; });
}

void TMain::ApplicationMinimize() {
  // Without a notification area the icon could never bring the window back: stay minimised.
  if (!NotifyArea().Available() || !antTaskbarIcon1->Visible()) return;
  hide();
}

void TMain::changeEvent(QEvent* Event) {
  QWidget::changeEvent(Event);
  if (Event->type() != QEvent::WindowStateChange || !FMinimizeHandler || !isMinimized()) return;
  // After the minimise is through, as the application's minimise event comes.
  QTimer::singleShot(0, this, [this] {
    if (isMinimized()) ApplicationMinimize();
  });
}

void TMain::ShowAtStart() {
  if (SecondCopy()) return;
  if (!(windowState() & Qt::WindowMinimized)) {
    show();
  } else if (NotifyArea().Available() && antTaskbarIcon1->Visible()) {
    ApplicationMinimize();  // never shown: only the icon
  } else {
    showMinimized();
  }
}

void TMain::AddLogLine(const std::function<void()>& Add) {
  const size_t before = FLog.Lines().size();
  Add();
  if (FLog.Lines().size() == before + 1)
    Memo1->appendPlainText(Text(FLog.Lines().back()));
  else
    ShowWholeLog();  // trimmed
}

void TMain::ShowWholeLog() {
  QStringList lines;
  lines.reserve(static_cast<qsizetype>(FLog.Lines().size()));
  for (const std::string& line : FLog.Lines()) lines << Text(line);
  Memo1->setPlainText(lines.join('\n'));
  Memo1->verticalScrollBar()->setValue(Memo1->verticalScrollBar()->maximum());
}

void TMain::FormCloseQuery(bool& CanClose) {
  if (!ShowMessageBox(mbConfirmation, "确认退出Quorvel吗?")) CanClose = false;
}

// Everything is tried, and what could not be written is told once: a user who answered Yes
// is never kept in a program that cannot close (an installed program's folder belongs to root).
void TMain::FormClose() {
  std::string failures;
  auto attempt = [&failures](const std::function<void()>& Write) {
    try {
      Write();
    } catch (const std::exception& E) {
      failures += std::string("\n") + E.what();
    }
  };
  attempt([this] { WriteSettings(); });
  attempt([this] {
    const std::string state = StateLogFileName();
    auto save = [&](const std::string& Path) {
      if (Path == state) QDir().mkpath(QFileInfo(Text(state)).absolutePath());
      FLog.Save(Path);
    };
    try {
      save(FLogFile);
    } catch (const std::exception&) {
      if (FLogFile == state) throw;
      save(state);  // the next start reads the newer of the two
    }
  });
  attempt([this] {
    if (autorunCheckBox->isChecked())
      SetAutostart(kAutostartName, FOptions.ExePath);
    else
      RemoveAutostart(kAutostartName);
  });
  if (!failures.empty()) ShowMessageBox(mbError, "以下内容未能保存，程序照常退出：" + failures);
}

std::string TMain::ChooseLogFile() const {
  const std::string beside = LogFileName(FOptions.ExePath), state = StateLogFileName();
  const QFileInfo besideInfo(Text(beside)), stateInfo(Text(state));
  if (besideInfo.exists() && stateInfo.exists())
    return stateInfo.lastModified() > besideInfo.lastModified() ? state : beside;
  if (besideInfo.exists()) return beside;
  if (stateInfo.exists()) return state;
  return FOptions.FolderWritable(ExeDir(FOptions.ExePath)) ? beside : state;
}

bool TMain::SessionEndQuery() {
  bool canClose = true;
  Guarded([&] { FormCloseQuery(canClose); });
  FSessionEnding = canClose;
  return canClose;
}

void TMain::closeEvent(QCloseEvent* Event) {
  // A session that is ending has had its question; it writes nothing.
  if (!FSessionEnding) {
    bool canClose = true;
    if (!Guarded([&] { FormCloseQuery(canClose); }) || !canClose ||
        !Guarded([this] { FormClose(); })) {
      Event->ignore();
      return;
    }
  }
  Event->accept();
  emit Closed();
}

bool TMain::Guarded(const std::function<void()>& Handler) {
  try {
    Handler();
    return true;
  } catch (const std::exception& E) {
    ShowMessageBox(mbError, E.what());
    return false;
  }
}

}  // namespace qv
