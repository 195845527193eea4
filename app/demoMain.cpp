#include "app/demoMain.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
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
#include "gateway/KnownServers.h"
#include "platform/Files.h"
#include "platform/LocalAddress.h"
#include "platform/MessageBox.h"
#include "platform/NotifyIcon.h"
#include "platform/Process.h"
#include "platform/ShellOpen.h"

namespace qv {

namespace {

constexpr const char* kHomePage = "https://quorvel.org/";
constexpr const char* kHelpFile = "quorvelapp.chm";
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
    : QWidget(Parent), FControl(std::move(Options), [] {
        return LogDateTimeText(StartLocale(), QDateTime::currentDateTime());
      }) {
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
  Edit3->setText(QString::fromStdString(TWindowValues().Port));
  Edit2->setText(QString::fromStdString(TWindowValues().MaxClients));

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

// The gateway and the guard are the shared control's; the icon, made after them as the window
// stores it, is drawn by Qt.
void TMain::CreateComponents() {
  FControl.OnLogChanged = [this](bool Whole) { ShowLog(Whole); };
  FControl.OnClientConnect = [this](TObject* Sender, TMailGWClient* Client) {
    MailGateway1ClientConnect(Sender, Client);
  };
  FControl.CreateComponents([this](TObject*) { AskRunningCopyToShow(); });
  MailGateway1 = FControl.MailGateway1;
  XJustOne1 = FControl.XJustOne1;

  antTaskbarIcon1 = new TantTaskbarIcon(&FControl.Components());
  antTaskbarIcon1->SetName("antTaskbarIcon1");
  antTaskbarIcon1->BeginLoad();
  FTrayIcon = windowIcon();
  antTaskbarIcon1->SetIcon(IconHandle(FTrayIcon));
  antTaskbarIcon1->SetVisible(!SecondCopy());
  antTaskbarIcon1->SetHint(kAppTitle);
  antTaskbarIcon1->OnClick = [this](TObject* Sender) { antTaskbarIcon1Click(Sender); };
  antTaskbarIcon1->Loaded();
  if (SecondCopy()) return;
  CreateTrayMenu();
  ListenForShowRequests();
}

bool TMain::SecondCopy() const { return FControl.SecondCopy(); }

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
  FTrayPopup = std::make_unique<TQtPopupMenu>(TrayMenu);
  antTaskbarIcon1->SetPopupMenu(FTrayPopup.get());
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
  TWindowValues values = FControl.ReadSettings();
  FControl.LoadLog();
  FControl.TakeUsablePort(values);
  ShowValues(values);
  if (autominCheckBox->isChecked()) setWindowState(windowState() | Qt::WindowMinimized);
  setFixedSize(size());
  ipedit->setText(Text(LocalAddress()));
  if (CheckBox3->isChecked()) SpeedButton8Click();
}

TWindowValues TMain::Values() const {
  TWindowValues values;
  values.AutoRun = autorunCheckBox->isChecked();
  values.AutoMin = autominCheckBox->isChecked();
  values.Relay = CheckBox3->isChecked();
  values.MaxClients = Text(Edit2->text());
  values.Port = Text(Edit3->text());
  return values;
}

void TMain::ShowValues(const TWindowValues& Values) {
  autorunCheckBox->setChecked(Values.AutoRun);
  autominCheckBox->setChecked(Values.AutoMin);
  CheckBox3->setChecked(Values.Relay);
  Edit2->setText(Text(Values.MaxClients));
  Edit3->setText(Text(Values.Port));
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
  QThread::msleep(static_cast<unsigned long>(std::max(0, FControl.Options().SplashMs)));
  splash->repaint();
  splash->close();
}

void TMain::SpeedButton8Click() {
  if (!FControl.Start(Values())) return;
  StatusPanel1->setText(kRunningText);
  Edit3->setEnabled(false);
  ListenBtn->setEnabled(false);
  stopbtn->setEnabled(true);
  antTaskbarIcon1->SetHint(FControl.TrayHint());
}

void TMain::stopbtnClick() {
  if (ListenBtn->isEnabled()) return;
  Edit3->setEnabled(true);
  ListenBtn->setEnabled(true);
  stopbtn->setEnabled(false);
  StatusPanel1->clear();
  FControl.Stop();
  antTaskbarIcon1->SetHint(FControl.TrayHint());
}

void TMain::SpeedButton6Click() {
  // The help file is named without a folder, so it is the one in the current folder.
  const std::string folder = FControl.HelpFolder();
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
  TSettingsDialog dialog(FControl.SettingsFile(), TKnownServers::DefaultPath(),
                         isVisible() ? this : nullptr);
  // Accounts are written as they are added or removed, OK or not: the file is read again either
  // way. A running gateway keeps what it started with; Start takes the new settings.
  dialog.exec();
  FControl.SettingsChanged();
}

void TMain::SpeedButton1Click() { FControl.ClearLog(); }

void TMain::MailGateway1ClientConnect(TObject*, TMailGWClient* Client) {
  FControl.AddClientLine(Client);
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

void TMain::ShowLog(bool Whole) {
  if (Whole)
    ShowWholeLog();
  else
    Memo1->appendPlainText(Text(FControl.Log().Lines().back()));
}

void TMain::ShowWholeLog() {
  QStringList lines;
  lines.reserve(static_cast<qsizetype>(FControl.Log().Lines().size()));
  for (const std::string& line : FControl.Log().Lines()) lines << Text(line);
  Memo1->setPlainText(lines.join('\n'));
  Memo1->verticalScrollBar()->setValue(Memo1->verticalScrollBar()->maximum());
}

void TMain::FormCloseQuery(bool& CanClose) {
  if (!ShowMessageBox(mbConfirmation, "确认退出Quorvel吗?")) CanClose = false;
}

void TMain::FormClose() { FControl.WriteAll(Values()); }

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

}  // namespace qv
