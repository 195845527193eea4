// The control window under Qt's offscreen platform: start-up, Start and Stop, the settings and
// the autostart entry, the log, the questions, and a POP3 session through the window's gateway.
// Dialogs and the desktop's "open" are answered by fakes; the sockets are real.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest/QTest>
#include <algorithm>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "app/AppFiles.h"
#include "app/JustOne.h"
#include "app/LogClock.h"
#include "app/LoopBridge.h"
#include "app/QtMessageBoxes.h"
#include "app/SettingsDialog.h"
#include "app/antTaskbarIcon.h"
#include "app/demoMain.h"
#include "app/uAboutBox.h"
#include "base/Strings.h"
#include "gateway/GatewaySettings.h"
#include "gateway/KnownServers.h"
#include "gateway/MailGW.h"
#include "gateway/OAuthClient.h"
#include "platform/Autostart.h"
#include "platform/Codepage.h"
#include "platform/MessageBox.h"
#include "platform/NotifyIcon.h"
#include "platform/Process.h"
#include "platform/ShellOpen.h"
#include "tests/app/QtPump.h"
#include "tests/support/RawPeer.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/TestPki.h"

namespace qv {
namespace {

using test::TRawConn;
using test::TScratchDir;

// Status panel text and log line after a successful Start; tests compare the panel exactly but
// only the end of the log line, because each log line begins with a date and time.
const char* const kRunning = "POP3代理运行等待relay...";
// The one dialog Start shows when the relay box CheckBox3 is unticked; Start then changes nothing
// else.
const char* const kNotTicked = "允许POP3收信代理选项打勾方可正常工作";
// Asked on each attempt to close the window, from the title bar, the tray menu or the end of a
// session; the next entry of FAnswers decides it.
const char* const kExitQuestion = "确认退出Quorvel吗?";
// Asked by SpeedButton1 before the log is emptied; No leaves every line in place.
const char* const kClearQuestion = "确认删除POP3代理运行全部日志吗?";

using test::PumpUntil;

// Returns one string per text block of the memo, in order. A QTextDocument always holds at least
// one block, so without the isEmpty check an empty log would come back as one empty line rather
// than none.
std::vector<std::string> MemoLines(const QPlainTextEdit* Memo) {
  std::vector<std::string> lines;
  if (Memo->document()->isEmpty()) return lines;
  for (QTextBlock b = Memo->document()->begin(); b.isValid(); b = b.next())
    lines.push_back(b.text().toStdString());
  return lines;
}

// True when Tail is a suffix of S. The size check comes first so that S.size() - Tail.size() can
// never wrap below zero; for example "ab" against "abc" fails there and compare is never reached.
bool EndsWith(const std::string& S, const std::string& Tail) {
  return S.size() >= Tail.size() && S.compare(S.size() - Tail.size(), Tail.size(), Tail) == 0;
}

// Each test gets its own scratch folder. The XDG variables send the settings file, the
// single-instance lock and the fallback log into it. Message boxes and the desktop's open are
// replaced by recorders, so every dialog and opened target can be checked afterwards.
class MainWindowTest : public ::testing::Test {
 protected:
  // The current folder is saved first, because TearDown has to restore it after a Help click has
  // moved it.
  void SetUp() override {
    FCwd = QDir::currentPath();  // Help moves into the program's folder
    // The settings file is read from and written to config/quorvelapp.ini under this folder, the
    // path that Settings and FDir.Read use.
    setenv("XDG_CONFIG_HOME", FDir.File("config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", FDir.Path().c_str(), 1);  // the single-instance lock
    // The log falls back to state/quorvel under this folder when the program's own folder cannot
    // be written.
    setenv("XDG_STATE_HOME", FDir.File("state").c_str(), 1);
    // The bin folder is made so the program's folder exists; the log quorveltrail.ini is then
    // written beside the program, at bin/quorveltrail.ini.
    QDir().mkpath(QString::fromStdString(FDir.File("bin")));
    // No file is made at this path. Only its folder matters, for the log, the Help lookup and the
    // autostart entry's command, which the tests compare with FExePath.
    FExePath = FDir.File("bin/quorvelapp");
    // Every text shown is recorded in order. An error box always returns true. A question takes
    // the next queued answer, or Yes when the queue is empty, so tests that ignore questions get
    // Yes everywhere.
    SetMessageBoxService([this](TMessageBoxKind Kind, const std::string& Text) {
      FDialogs.push_back(Text);
      if (Kind == mbError) return true;
      if (FAnswers.empty()) return true;
      const bool answer = FAnswers.front();
      FAnswers.pop_front();
      return answer;
    });
    // Records the folder that is current when the open is asked for, then the target. Help can
    // then be checked for both the folder it moved into and the relative name it opened. The
    // failure callback is never called, so this fake never reports failure.
    SetShellOpenService([this](const std::string& Target, TShellOpenFailed) {
      FOpened.push_back(QDir::currentPath().toStdString() + " " + Target);
    });
  }
  // The window goes first, while the recorders and the environment it was built with are still in
  // place; only then are the default services and the variables restored.
  void TearDown() override {
    FMain.reset();
    SetMessageBoxService({});
    SetShellOpenService({});
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_STATE_HOME");
    // Help may have changed the current folder, and later tests build paths relative to the one
    // saved in SetUp.
    QDir::setCurrent(FCwd);
  }

  // Replaces the whole settings file with a [config] header and Body, using CRLF line ends. Body
  // may open further sections of its own, as the TLS, access and gateway tests do.
  void Settings(const std::string& Body) {
    QDir().mkpath(QString::fromStdString(FDir.File("config")));
    FDir.Write("config/quorvelapp.ini", "[config]\r\n" + Body);
  }
  // Settings that keep the gateway from starting on its own.
  void Stopped() { Settings("autopop3=0\r\n"); }
  // Builds a fresh window over FExePath. MayListenOn tells the window which ports it may use:
  // every port from 1024 up, and lower ones only while FPrivileged is set. The reference stays
  // valid until the next Open or TearDown.
  TMain& Open() {
    FMain.reset();  // one copy at a time: a second would take itself for another running copy
    TMainOptions options{FExePath, 0};
    options.MayListenOn = [this](int Port) { return Port >= 1024 || FPrivileged; };
    FMain = std::make_unique<TMain>(options);
    return *FMain;
  }
  // The running state as the buttons show it: Start disabled, Stop enabled and the port edit Edit3
  // locked. After a start-up that did not start the gateway both buttons are enabled, so all three
  // checks are needed.
  bool Running() const {
    return !FMain->ListenBtn->isEnabled() && FMain->stopbtn->isEnabled() &&
           !FMain->Edit3->isEnabled();
  }
  // The port the gateway's server is really bound to. Tests ask for port 0 so the system picks a
  // free one, and this reads back its choice; std::stoi throws if the text is not a number.
  uint16_t GatewayPort() const {
    return static_cast<uint16_t>(std::stoi(FMain->MailGateway1->Server()->GetSockPort()));
  }
  // Asks the window to close and tells whether it did.
  bool CloseWindow() {
    // The window emits Closed from within close() when the close is accepted, so the flag can be
    // read as soon as close() returns.
    bool closed = false;
    QObject::connect(FMain.get(), &TMain::Closed, [&] { closed = true; });
    FMain->close();
    return closed;
  }

  QString FCwd;
  // Root of every path in these tests; each test starts with an empty one.
  TScratchDir FDir;
  std::string FExePath;
  TLoopBridge FBridge;
  std::unique_ptr<TMain> FMain;
  // Every message box text in the order shown, errors and questions alike.
  std::vector<std::string> FDialogs;
  // Read by the MayListenOn hook each time the window asks about a port, so a change takes effect
  // at the next Open.
  bool FPrivileged = true;    // may listen below 1024
  std::deque<bool> FAnswers;  // answers to the questions, in order; Yes when none is left
  // One entry per open request, as "folder target".
  std::vector<std::string> FOpened;
};

// The default port 110 is held with a socket of the test's own where that is allowed. A failed
// bind is ignored, since lacking the privilege makes the window's own listen fail just as well.
TEST_F(MainWindowTest, FirstRunReadsTheDefaultsAndATakenPortLeavesTheGatewayStoppedWithItsReason) {
  // The default port 110 is taken here (or needs privileges we may not have): either way the
  // listen is refused.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the address is INADDR_ANY and the hold covers every interface.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(110);
  if (bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) listen(holder, 1);

  // No settings file exists, so the window opens with its first-run defaults; the relay box is
  // ticked, so start-up tries to Start.
  TMain& main = Open();
  EXPECT_FALSE(main.autorunCheckBox->isChecked());
  EXPECT_FALSE(main.autominCheckBox->isChecked());
  EXPECT_TRUE(main.CheckBox3->isChecked());
  EXPECT_EQ(main.Edit2->text(), "2");
  EXPECT_EQ(main.Edit3->text(), "110");
  // Exactly one dialog: the failed Start's message. Nothing else is asked during start-up.
  ASSERT_EQ(FDialogs.size(), 1u);
  // The port and the cause in words first, then the error as the socket gave it.
  EXPECT_EQ(FDialogs[0].rfind("无法在端口 110 上启动代理。", 0), 0u) << FDialogs[0];
  EXPECT_NE(FDialogs[0].find("\n\nError 100"), std::string::npos)
      << FDialogs[0];  // 10048, or 10013 unprivileged
  EXPECT_NE(FDialogs[0].find("in function Bind"), std::string::npos) << FDialogs[0];
  EXPECT_FALSE(main.MailGateway1->Active());
  EXPECT_TRUE(main.ListenBtn->isEnabled());
  EXPECT_TRUE(main.Edit3->isEnabled());
  // A Start that fails writes neither the status panel nor the log.
  EXPECT_TRUE(main.StatusPanel1->text().isEmpty());
  EXPECT_TRUE(MemoLines(main.Memo1).empty());
  // The port and the client limit are copied into the gateway even though its listen failed.
  EXPECT_EQ(main.MailGateway1->Port, "110");
  EXPECT_EQ(main.MailGateway1->MaxClients, 2);
  // The port is released only after every check, so it stays taken for the whole start-up.
  close(holder);
}

TEST_F(MainWindowTest, TheTickedRelayBoxStartsTheGatewayAtStartUpAndStopReturnsToTheStoppedState) {
  // pop3=0 lets the system pick the port; with no autopop3 key the relay box keeps its default
  // tick, so start-up starts the gateway.
  Settings("pop3=0\r\nmaxi=7\r\n");
  TMain& main = Open();
  EXPECT_TRUE(FDialogs.empty());
  ASSERT_TRUE(main.MailGateway1->Active());
  EXPECT_TRUE(Running());
  EXPECT_EQ(main.MailGateway1->MaxClients, 7);
  EXPECT_EQ(main.StatusPanel1->text(), kRunning);
  ASSERT_EQ(MemoLines(main.Memo1).size(), 1u);
  EXPECT_TRUE(EndsWith(MemoLines(main.Memo1)[0], std::string(" ") + kRunning));
  // The window has a fixed size: its minimum and maximum are equal.
  EXPECT_EQ(main.size(), QSize(TMain::kWidth, TMain::kHeight));
  EXPECT_EQ(main.minimumSize(), main.maximumSize());

  // The port is read while the gateway still runs, so the connection below can target the exact
  // port that Stop released.
  const uint16_t port = GatewayPort();
  QTest::mouseClick(main.stopbtn, Qt::LeftButton);
  EXPECT_FALSE(Running());
  EXPECT_TRUE(main.ListenBtn->isEnabled());
  EXPECT_FALSE(main.stopbtn->isEnabled());
  EXPECT_TRUE(main.StatusPanel1->text().isEmpty());
  ASSERT_EQ(MemoLines(main.Memo1).size(), 2u);
  EXPECT_TRUE(EndsWith(MemoLines(main.Memo1)[1], " POP3代理服务停止运行..."));
  // Nothing accepts on that port any more, so the connection attempt gives an invalid connection.
  EXPECT_FALSE(TRawConn::ConnectTo(port).Valid());
}

// Each refusal must show exactly one dialog and leave everything as start-up left it. autopop3=0
// keeps start-up from starting, so only the Start click below can show anything.
TEST_F(MainWindowTest, StartRefusalsChangeNothing) {
  const struct {
    const char* Name;
    std::string Settings;
    bool Tick;
    std::string Dialog;
  } cases[] = {
      {"relay box unticked", "autopop3=0\r\npop3=0\r\nmaxi=5\r\n", false, kNotTicked},
      {"bad client limit", "autopop3=0\r\npop3=0\r\nmaxi=abc\r\n", true,
       "'abc' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The second case ticks the relay box, so the refusal can only come from maxi, which is not a
    // number.
    Settings(c.Settings);
    TMain& main = Open();
    main.CheckBox3->setChecked(c.Tick);
    // The dialog list is cleared so only the click's dialogs are compared.
    FDialogs.clear();
    QTest::mouseClick(main.ListenBtn, Qt::LeftButton);
    EXPECT_EQ(FDialogs, std::vector<std::string>{c.Dialog});
    EXPECT_FALSE(main.MailGateway1->Active());
    EXPECT_TRUE(main.ListenBtn->isEnabled());
    EXPECT_TRUE(main.stopbtn->isEnabled());  // as after start-up: both enabled
    EXPECT_TRUE(main.StatusPanel1->text().isEmpty());
    EXPECT_TRUE(MemoLines(main.Memo1).empty());
    EXPECT_EQ(main.MailGateway1->Port, "0");  // copied before the refusal
  }
}

// Stop while nothing runs neither logs nor asks, and it leaves both buttons enabled.
TEST_F(MainWindowTest, StopBeforeStartDoesNothing) {
  Stopped();
  TMain& main = Open();
  QTest::mouseClick(main.stopbtn, Qt::LeftButton);
  EXPECT_TRUE(main.ListenBtn->isEnabled());
  EXPECT_TRUE(main.stopbtn->isEnabled());
  EXPECT_TRUE(MemoLines(main.Memo1).empty());
  EXPECT_TRUE(FDialogs.empty());
}

// The flags are read as integers that may be hex with 0x or 0X; text that is no number leaves the
// default; only the low 8 bits count. For example 0X101 is 257, whose low byte is 1, so ticked;
// 256 and 512 have a low byte of 0, so unticked; -1 has a low byte of 0xFF, so ticked; and
// autopop3=abc keeps the relay's default tick.
TEST_F(MainWindowTest, TheSettingsFileIsReadByItsRules) {
  const struct {
    const char* Body;
    bool Autorun, Automin, Relay;
  } cases[] = {
      {"autorun=0x1\r\nautomin=1\r\nautopop3=0\r\n", true, true, false},
      {"autorun=abc\r\nautomin=256\r\nautopop3=abc\r\n", false, false, true},  // abc: default
      {"autorun=0X101\r\nautomin=-1\r\nautopop3=512\r\n", true, true, false},  // low 8 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    // maxi=abc is shown as written in Edit2 and is not parsed at this point. With the relay
    // ticked, start-up's Start is refused over it, as in StartRefusalsChangeNothing, and this test
    // ignores that dialog.
    Settings(std::string(c.Body) + "maxi=abc\r\npop3=0\r\n");
    // A fresh answer queue, so every question in this round is answered Yes.
    FAnswers = {};
    TMain& main = Open();
    EXPECT_EQ(main.autorunCheckBox->isChecked(), c.Autorun);
    EXPECT_EQ(main.autominCheckBox->isChecked(), c.Automin);
    EXPECT_EQ(main.CheckBox3->isChecked(), c.Relay);
    EXPECT_EQ(main.Edit2->text(), "abc");
    EXPECT_EQ(main.Edit3->text(), "0");
    // automin also opens the window minimised.
    EXPECT_EQ(bool(main.windowState() & Qt::WindowMinimized), c.Automin);
  }
}

TEST_F(MainWindowTest, CloseWritesTheSettingsTheLogAndTheAutostartEntryAndTheyComeBack) {
  Stopped();
  {
    // The reference only lives in this block; the window itself stays in FMain until the next
    // Open.
    TMain& main = Open();
    main.autorunCheckBox->setChecked(true);
    main.autominCheckBox->setChecked(true);
    main.CheckBox3->setChecked(false);
    main.Edit2->setText("abc");
    main.Edit3->setText("2110");
    // No answer is queued, so the exit question gets Yes and the close goes through, writing
    // everything.
    ASSERT_TRUE(CloseWindow());
  }
  EXPECT_EQ(FDialogs, std::vector<std::string>{kExitQuestion});
  // With autorun ticked, the close writes an autostart entry whose command is the program's path.
  EXPECT_EQ(AutostartExec(kAutostartName), FExePath);
  const std::string ini = FDir.Read("config/quorvelapp.ini");
  // Only the presence of each key=value line is checked, not the order of the lines or the rest of
  // the file.
  for (const char* line : {"autorun=1", "automin=1", "autopop3=0", "maxi=abc", "pop3=2110"})
    EXPECT_NE(ini.find(line), std::string::npos) << line << " in " << ini;
  // The program's folder bin exists and can be written, so the log goes beside the program; an
  // empty memo gives an empty file.
  EXPECT_EQ(FDir.Read("bin/quorveltrail.ini"), "");  // the empty log

  // The second window reads back everything the first one wrote.
  TMain& again = Open();
  EXPECT_TRUE(again.autorunCheckBox->isChecked());
  EXPECT_TRUE(again.autominCheckBox->isChecked());
  EXPECT_FALSE(again.CheckBox3->isChecked());
  EXPECT_EQ(again.Edit2->text(), "abc");
  EXPECT_EQ(again.Edit3->text(), "2110");
  again.autorunCheckBox->setChecked(false);
  ASSERT_TRUE(CloseWindow());
  // Unticking autorun and closing again removes the entry, so no command is found for the name any
  // more.
  EXPECT_EQ(AutostartExec(kAutostartName), "");
}

TEST_F(MainWindowTest, TlsSettingsHaveASectionOfTheirOwnAndReachTheGateway) {
  const test::TTestPki pki;
  // tlsport=0 lets the system pick the TLS port, and mailsrvtls is accepted in capitals as well.
  Settings("pop3=0\r\n[tls]\r\nmailsrvtls=REQUIRE\r\nmailsrvca=" + pki.CaFile() +
           "\r\ntlsport=0\r\n");
  TMain& main = Open();
  // On failure the first dialog is printed, since that is where the reason would be.
  ASSERT_TRUE(Running()) << (FDialogs.empty() ? "" : FDialogs[0]);
  EXPECT_EQ(main.MailGateway1->MailSrvTls, mtRequire);
  EXPECT_EQ(main.MailGateway1->MailSrvCaFile, pki.CaFile());
  EXPECT_TRUE(main.MailGateway1->OffersTls());
  ASSERT_NE(main.MailGateway1->TlsServer(), nullptr);
  EXPECT_NE(main.MailGateway1->TlsServer()->GetSockPort(), "0");
  // The certificate made on first start, its key for the owner only.
  struct stat key {};
  // The key sits under config/quorvel in the XDG config folder set by SetUp.
  ASSERT_EQ(stat(FDir.File("config/quorvel/gateway-key.pem").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);

  // clienttls=0 means no TLS listener is made at all, so TlsServer() stays null.
  Settings("pop3=0\r\n[tls]\r\nclienttls=0\r\ntlsport=0\r\n");
  TMain& plain = Open();
  ASSERT_TRUE(Running()) << (FDialogs.empty() ? "" : FDialogs[0]);
  EXPECT_FALSE(plain.MailGateway1->OffersTls());
  EXPECT_EQ(plain.MailGateway1->TlsServer(), nullptr);

  // A value the gateway cannot use keeps it stopped, and Start names the line to mend.
  Settings("pop3=0\r\n[tls]\r\nmailsrvtls=sometimes\r\n");
  Open();
  EXPECT_FALSE(Running());
  ASSERT_FALSE(FDialogs.empty());
  EXPECT_NE(
      FDialogs.back().find(":4: [tls] mailsrvtls takes auto, require or off, not 'sometimes'"),
      std::string::npos)
      << FDialogs.back();
}

TEST_F(MainWindowTest, AccessSettingsReachTheGateway) {
  Settings(
      "pop3=0\r\n[access]\r\nallow=127.0.0.1/32, 10.0.0.0/8\r\ndenydest=*.example.org:25\r\n"
      "maxperaddress=4\r\nlogintimeout=30\r\nidletimeout=0\r\nsocks=127.0.0.1:9050\r\nsockslevel="
      "4a\r\n");
  TMain& main = Open();
  ASSERT_TRUE(Running()) << (FDialogs.empty() ? "" : FDialogs[0]);
  EXPECT_EQ(main.MailGateway1->AllowClients,
            (std::vector<std::string>{"127.0.0.1/32", "10.0.0.0/8"}));
  EXPECT_EQ(main.MailGateway1->DenyDest, std::vector<std::string>{"*.example.org:25"});
  EXPECT_EQ(main.MailGateway1->MaxSessionsPerAddress, 4);
  EXPECT_EQ(main.MailGateway1->LoginTimeout, 30u);
  EXPECT_EQ(main.MailGateway1->IdleTimeout, 0u);
  EXPECT_EQ(main.MailGateway1->MailSrvTimeout, 60u);
  EXPECT_EQ(main.MailGateway1->SocksServer, "127.0.0.1");
  EXPECT_EQ(main.MailGateway1->SocksPort, "9050");
  // sockslevel is accepted in lower case and kept in upper case.
  EXPECT_EQ(main.MailGateway1->SocksLevel, "4A");

  // A network that is none keeps the gateway stopped, with the reason.
  Settings("pop3=0\r\n[access]\r\nallow=10.0.0.0/99\r\n");
  Open();
  EXPECT_FALSE(Running());
  ASSERT_FALSE(FDialogs.empty());
  EXPECT_NE(FDialogs.back().find(
                "[access] allow takes networks (10.0.0.0/8, fd00::/8, an address) or any, not "
                "'10.0.0.0/99'"),
            std::string::npos)
      << FDialogs.back();
}

// The listening address from the settings file: "::" serves IPv6 and IPv4 clients alike.
TEST_F(MainWindowTest, TheGatewayListensOnTheAddressOfTheSettingsFile) {
  Settings("pop3=0\r\naddr=::\r\n");
  TMain& main = Open();
  ASSERT_TRUE(Running()) << (FDialogs.empty() ? "" : FDialogs[0]);
  EXPECT_EQ(main.MailGateway1->Server()->GetSockAddr(), "::");
  const auto port = static_cast<uint16_t>(std::stoi(main.MailGateway1->Server()->GetSockPort()));
  auto v4 = test::TRawConn::ConnectTo(port);
  std::string greeting;
  // Each pass reads up to 24 bytes and adds them to what came before, until all 24 bytes of the
  // greeting have arrived: "+OK POP3 Gateway ready" is 22 characters plus CRLF.
  ASSERT_TRUE(PumpUntil([&] { return (greeting += v4.ReadN(24, 1)).size() >= 24; }));
  EXPECT_EQ(greeting, "+OK POP3 Gateway ready\r\n");
}

TEST_F(MainWindowTest, TheExitQuestionAnsweredNoKeepsEverythingAndWritesNothing) {
  Settings("pop3=0\r\n");
  TMain& main = Open();
  ASSERT_TRUE(Running());
  // No is answered, so the close is refused and the gateway keeps running.
  FAnswers = {false};
  EXPECT_FALSE(CloseWindow());
  EXPECT_TRUE(main.MailGateway1->Active());
  // The settings file is byte for byte the one Settings wrote, and no log file exists.
  EXPECT_EQ(FDir.Read("config/quorvelapp.ini"), "[config]\r\npop3=0\r\n");
  EXPECT_FALSE(QFile::exists(QString::fromStdString(FDir.File("bin/quorveltrail.ini"))));

  // A session that ends after Yes ends the program without writing anything either.
  FAnswers = {true};
  // The session-end query asks the exit question itself. After its Yes the close that follows asks
  // nothing more, which is why the list ends up holding exactly two questions, and it still writes
  // nothing.
  EXPECT_TRUE(main.SessionEndQuery());
  EXPECT_TRUE(CloseWindow());
  EXPECT_EQ(FDir.Read("config/quorvelapp.ini"), "[config]\r\npop3=0\r\n");
  EXPECT_FALSE(QFile::exists(QString::fromStdString(FDir.File("bin/quorveltrail.ini"))));
  EXPECT_EQ(FDialogs, (std::vector<std::string>{kExitQuestion, kExitQuestion}));
}

// An ordinary user's first start: port 110 is refused to it, so it takes 1110 at once and
// says so; a settings file is obeyed as written.
TEST_F(MainWindowTest, AnOrdinaryUsersFirstStartTakesAPortItMayListenOn) {
  // No settings file, so this is a first run, and MayListenOn refuses 110 to an unprivileged user.
  FPrivileged = false;
  TMain& main = Open();
  EXPECT_EQ(main.Edit3->text(), "1110");
  EXPECT_EQ(main.MailGateway1->Port, "1110");  // Start ran with it
  ASSERT_FALSE(MemoLines(main.Memo1).empty());
  // The log's first line tells of the switch from 110 to 1110.
  EXPECT_TRUE(EndsWith(MemoLines(main.Memo1)[0], " 提示:端口 110 需要管理员权限；改用 1110"))
      << MemoLines(main.Memo1)[0];

  // A port written in the file is shown as written even where it cannot be used; autopop3=0 keeps
  // Start from trying it.
  Settings("autopop3=0\r\npop3=110\r\n");
  TMain& again = Open();
  EXPECT_EQ(again.Edit3->text(), "110");
}

// An installed program's folder belongs to root: the log lives in the user's state folder,
// and a close that can write nothing at all is still a close.
TEST_F(MainWindowTest,
       TheLogLivesInTheStateFolderWhereTheProgramsFolderCannotBeWrittenAndExitIsNeverTrapped) {
  Stopped();
  // The folder gone does not exist, so the log cannot be written beside the program and must go to
  // the state folder.
  FExePath = FDir.File("gone/quorvelapp");  // its folder does not exist
  TMain& main = Open();
  main.SpeedButton8Click();  // refused: the relay box is unticked; nothing logged
  main.CheckBox3->setChecked(true);
  // The file is rewritten while the window is open; the port comes from Edit3, set to 0 here so
  // the system picks a free one.
  Settings("pop3=0\r\n");
  main.Edit3->setText("0");
  // Start and then Stop, so the log gains the running and the stopped lines.
  main.SpeedButton8Click();
  main.stopbtnClick();
  // Only the close's dialogs count from here on.
  FDialogs.clear();
  ASSERT_TRUE(CloseWindow());
  EXPECT_EQ(FDialogs, std::vector<std::string>{kExitQuestion});
  // The log is stored in GBK, so it is converted to UTF-8 before the search.
  EXPECT_NE(GbkToUtf8(FDir.Read("state/quorvel/quorveltrail.ini")).find("POP3代理服务停止运行..."),
            std::string::npos);
  // The lines are saved before the reopen. The close kept the ticked relay box, so the new window
  // starts the gateway and logs further lines after the loaded ones; hence the prefix comparison
  // and the greater-or-equal size check.
  const std::vector<std::string> saved = MemoLines(main.Memo1);
  TMain& again = Open();
  const std::vector<std::string> read = MemoLines(again.Memo1);
  ASSERT_GE(read.size(), saved.size());
  EXPECT_EQ(std::vector<std::string>(read.begin(), read.begin() + static_cast<long>(saved.size())),
            saved);

  // Neither place can be written: told once, and the program still ends.
  FDir.Write("file", "");
  setenv("XDG_STATE_HOME", FDir.File("file/state").c_str(), 1);
  TMain& stuck = Open();
  stuck.autorunCheckBox->setChecked(true);
  FDialogs.clear();
  EXPECT_TRUE(CloseWindow());
  // The exit question, then one message that the log could not be written; the close still goes
  // through.
  ASSERT_EQ(FDialogs.size(), 2u);
  EXPECT_NE(
      FDialogs[1].find("Cannot create file " + FDir.File("file/state/quorvel/quorveltrail.ini")),
      std::string::npos)
      << FDialogs[1];
  EXPECT_EQ(AutostartExec(kAutostartName), FExePath);  // what could be written was
}

TEST_F(MainWindowTest, TheLogFileLoadsWithAnyLineEndAndClearAsksFirst) {
  Stopped();
  // The log is GBK with CRLF, a lone CR, a lone LF and no final line end, and it must load as four
  // lines.
  FDir.Write("bin/quorveltrail.ini", Utf8ToGbk("一\r\n二\r三\n四"));
  TMain& main = Open();
  EXPECT_EQ(MemoLines(main.Memo1), (std::vector<std::string>{"一", "二", "三", "四"}));

  // The first clear is answered No and keeps the log; the second gets Yes and empties it.
  FAnswers = {false, true};
  QTest::mouseClick(main.SpeedButton1, Qt::LeftButton);
  EXPECT_EQ(MemoLines(main.Memo1).size(), 4u);
  QTest::mouseClick(main.SpeedButton1, Qt::LeftButton);
  EXPECT_TRUE(MemoLines(main.Memo1).empty());
  EXPECT_EQ(FDialogs, (std::vector<std::string>{kClearQuestion, kClearQuestion}));
  EXPECT_EQ(FDir.Read("bin/quorveltrail.ini"), Utf8ToGbk("一\r\n二\r三\n四"));  // until the close
  ASSERT_TRUE(CloseWindow());
  // The close writes the now empty memo, which gives an empty file.
  EXPECT_EQ(FDir.Read("bin/quorveltrail.ini"), "");
}

// Help (SpeedButton6) moves into the program's folder and opens the guide by its bare name, even
// when no guide exists anywhere. The home page button (SpeedButton4) opens an https address.
TEST_F(MainWindowTest, HelpAndHomePageGoToTheDesktop) {
  Stopped();
  TMain& main = Open();
  QTest::mouseClick(main.SpeedButton6, Qt::LeftButton);
  QTest::mouseClick(main.SpeedButton4, Qt::LeftButton);
  ASSERT_EQ(FOpened.size(), 2u);
  EXPECT_EQ(FOpened[0], FDir.File("bin") + " quorvelapp.chm");
  EXPECT_NE(FOpened[1].find(" https://"), std::string::npos);
  // Installed, the guide lies where the package keeps it or with the documentation; one beside
  // the program still comes first.
  for (const char* folder : {"share/quorvel", "share/doc/quorvel", "bin"}) {
    QDir().mkpath(QString::fromStdString(FDir.File(folder)));
    FDir.Write(std::string(folder) + "/quorvelapp.chm", "guide");
    QTest::mouseClick(main.SpeedButton6, Qt::LeftButton);
    EXPECT_EQ(FOpened.back(), FDir.File(folder) + " quorvelapp.chm");
  }
  // Two opens before the loop and three inside it.
  EXPECT_EQ(FOpened.size(), 5u);
}

// The desktop's own opener (xdg-open, here one that finds no program for the guide, as on a
// desktop without `file`): the user is told which file could not be opened instead of nothing.
TEST_F(MainWindowTest, HelpSaysWhichGuideTheDesktopCouldNotOpen) {
  QDir().mkpath(QString::fromStdString(FDir.File("opener")));
  FDir.Write("opener/xdg-open",
             "#!/bin/sh\necho \"$PWD/$1\" > \"$(dirname \"$0\")/asked\"\nexit 3\n");
  chmod(FDir.File("opener/xdg-open").c_str(), 0755);
  const std::string path = getenv("PATH");
  setenv("PATH", (FDir.File("opener") + ":" + path).c_str(), 1);
  // The real shell-open service is put back, so the opener found on PATH runs.
  SetShellOpenService({});
  Stopped();
  TMain& main = Open();
  QTest::mouseClick(main.SpeedButton6, Qt::LeftButton);
  // The failure is reported later, so events are pumped until a message arrives.
  const bool told = PumpUntil([this] { return !FDialogs.empty(); });
  // PATH is restored before any ASSERT, because a failing ASSERT returns at once and would leave
  // PATH changed for later tests.
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(told) << "no message after the opener failed";
  // The opener ran in the program's folder and was given the guide's bare name.
  EXPECT_EQ(FDir.Read("opener/asked"), FDir.File("bin") + "/quorvelapp.chm\n");
  const std::string guide = FDir.File("bin/quorvelapp.chm");
  ASSERT_EQ(FDialogs.size(), 1u);
  EXPECT_NE(FDialogs[0].find(guide), std::string::npos) << FDialogs[0];
  EXPECT_NE(FDialogs[0].find("xchm"), std::string::npos) << FDialogs[0];
}

// A real client through the window's gateway to a scripted mail server: the log gets the
// client's line (and trims the loaded log by 300 lines), the dialogue is relayed.
TEST_F(MainWindowTest, APop3SessionThroughTheWindowsGatewayIsLoggedAndRelayed) {
  std::string big;
  // 5000 lines already in the log, so that loading it and trimming it both have something to do.
  for (int i = 0; i < 5000; ++i) big += "old " + std::to_string(i) + "\r\n";
  FDir.Write("bin/quorveltrail.ini", big);
  // A plain server that knows no CAPA: the gateway's TLS question gets -ERR and the login
  // follows in plain text, as without TLS.
  test::TScriptedPeer server({test::WriteBytes("+OK mail server\r\n"), test::ReadBytes(6),
                              test::WriteBytes("-ERR unknown command\r\n"), test::ReadBytes(12),
                              test::WriteBytes("+OK send PASS\r\n"), test::ReadBytes(13),
                              test::WriteBytes("+OK logged in\r\n"), test::CloseConn()});
  Settings("pop3=0\r\n");
  TMain& main = Open();
  ASSERT_TRUE(Running());
  // The 5000 loaded lines plus the running line.
  ASSERT_EQ(MemoLines(main.Memo1).size(), 5001u);

  TRawConn client = TRawConn::ConnectTo(GatewayPort());
  std::string got;
  // Adds whatever the client has received to got until got ends with Tail, or PumpUntil gives up.
  auto until = [&](const std::string& Tail) {
    return PumpUntil([&] {
      got += client.ReadN(1 << 16, 0);
      return EndsWith(got, Tail);
    });
  };
  ASSERT_TRUE(until("+OK POP3 Gateway ready\r\n"));
  const std::vector<std::string> lines = MemoLines(main.Memo1);
  // 5000 loaded + 1 running + 1 client = 5002; less 300 gives 4702, and the first kept line is old
  // 300 because old 0 to old 299 went.
  ASSERT_EQ(lines.size(), 4702u);  // 5000 loaded, the running line, the client line, less 300
  EXPECT_EQ(lines.front(), "old 300");
  EXPECT_TRUE(EndsWith(lines.back(), " 客户端接入IP:127.0.0.1")) << lines.back();

  // The part after # names the mail server and its port; the server itself sees only "USER alice".
  client.SendAll("USER alice#127.0.0.1:" + server.PortText() + "\r\n");
  ASSERT_TRUE(until("+OK send PASS\r\n"));
  client.SendAll("PASS secret\r\n");
  ASSERT_TRUE(until("+OK logged in\r\n"));
  // Once the server closes, the gateway closes the client's connection too.
  EXPECT_TRUE(PumpUntil([&] { return client.ReadN(1 << 16, 0).empty() && client.WaitClosed(0); }));
  EXPECT_TRUE(server.Finished());
  EXPECT_EQ(server.Received(), "CAPA\r\nUSER alice\r\nPASS secret\r\n");
  EXPECT_EQ(got, "+OK POP3 Gateway ready\r\n+OK send PASS\r\n+OK logged in\r\n");
  // The session's end, with what went each way.
  ASSERT_TRUE(PumpUntil(
      [&] { return MemoLines(main.Memo1).back().find("会话结束") != std::string::npos; }));
  std::string end = MemoLines(main.Memo1).back();
  // Up 25 counts the login as it reached the server, 12 + 13 bytes, without the gateway's own
  // CAPA. Down 30 counts the two replies the client got, 15 + 15 bytes, without the greetings and
  // the CAPA reply.
  EXPECT_NE(end.find(" 用户:alice 邮件服务器:127.0.0.1:" + server.PortText() +
                     " TLS:无 上行:25字节 下行:30字节 "),
            std::string::npos)
      << end;
  EXPECT_TRUE(EndsWith(end, "结果:服务器断开")) << end;

  // A login that names no mail server is answered with why, and the log says so too.
  TRawConn lost = TRawConn::ConnectTo(GatewayPort());
  got.clear();
  auto lostUntil = [&](const std::string& Tail) {
    return PumpUntil([&] {
      got += lost.ReadN(1 << 16, 0);
      return EndsWith(got, Tail);
    });
  };
  ASSERT_TRUE(lostUntil("+OK POP3 Gateway ready\r\n"));
  lost.SendAll("USER bob\r\n");
  // The wait is for the end of the reason in brackets, the last part of the error line.
  ASSERT_TRUE(lostUntil(")\r\n"));
  EXPECT_TRUE(EndsWith(got,
                       "-ERR Invalid Command (no mail server in the user name: log in as "
                       "user#mailhost[:port])\r\n"));
  // The session's end is logged only after the client hangs up.
  lost.Close();
  ASSERT_TRUE(PumpUntil(
      [&] { return MemoLines(main.Memo1).back().find("会话结束") != std::string::npos; }));
  end = MemoLines(main.Memo1).back();
  // The client reads why in its protocol's English; the window's log says the same in Chinese.
  EXPECT_TRUE(
      EndsWith(end, "结果:命令被拒绝 (用户名中没有邮件服务器：请以 user#mailhost[:port] 登录)"))
      << end;
}

// The settings dialog's SMTP and IMAP listeners start and stop with the window's gateway, and
// the log and the tray's hint say where they run.
TEST_F(MainWindowTest, SmtpAndImapListenersRunBesideTheWindowsGateway) {
  // smtpport=0 and imapport=0 let the system pick both ports; the ports are then read back from
  // the log's hint lines.
  Settings("pop3=0\r\n[gateway]\r\nsmtpport=0\r\nimapport=0\r\n");
  TMain& main = Open();
  ASSERT_TRUE(Running());
  std::map<std::string, uint16_t> ports;
  // The whole log is scanned again on each pass until both hints appear; the ASSERT below reports
  // the case where they never did.
  PumpUntil([&] {
    for (const std::string& line : MemoLines(main.Memo1))
      for (const char* name : {"SMTP", "IMAP"}) {
        const std::string mark = std::string(" 提示:") + name + "代理在端口 ";
        // std::stoi reads the digits after the mark and stops at the first character that is not a
        // digit.
        if (const size_t at = line.find(mark); at != std::string::npos)
          ports[name] = static_cast<uint16_t>(std::stoi(line.substr(at + mark.size())));
      }
    return ports.size() == 2;
  });
  ASSERT_EQ(ports.size(), 2u) << MemoLines(main.Memo1).back();
  // While running, the tray hint names all three ports after the title.
  EXPECT_EQ(main.antTaskbarIcon1->Hint(),
            "Quorvel V2.0: POP3 " + main.MailGateway1->Server()->GetSockPort() + ", SMTP " +
                std::to_string(ports["SMTP"]) + ", IMAP " + std::to_string(ports["IMAP"]));
  const struct {
    const char* Name;
    std::string Greeting;
  } listeners[] = {{"SMTP", "220 SMTP Gateway ready\r\n"}, {"IMAP", "* OK [CAPABILITY IMAP4rev1 "}};
  for (const auto& l : listeners) {
    TRawConn c = TRawConn::ConnectTo(ports[l.Name]);
    std::string got;
    EXPECT_TRUE(PumpUntil([&] {
      got += c.ReadN(1 << 16, 0);
      return got.rfind(l.Greeting, 0) == 0;
    })) << l.Name
        << ": " << got;
  }
  // Stop closes the SMTP and IMAP listeners along with POP3, and the hint goes back to the title
  // alone.
  main.stopbtnClick();
  for (const auto& l : listeners)
    EXPECT_FALSE(TRawConn::ConnectTo(ports[l.Name]).Valid()) << l.Name;
  EXPECT_EQ(main.antTaskbarIcon1->Hint(), "Quorvel V2.0");
}

// A desktop that shows a notification area.
class TTrayArea : public TNotifyArea {
 public:
  bool Add(const TNotifyIconData&) override { return Icons == 0 && ++Icons; }
  bool Modify(const TNotifyIconData&) override { return Icons == 1; }
  bool Delete(const TNotifyIconData&) override { return Icons == 1 && !--Icons; }
  bool Available() const override { return true; }
  int Icons = 0;  // one window's icon at most
};

// A left click as a notification area reports it: a button down, then a button up, each sent as
// the icon's callback message to its handle.
void ClickIcon(TMain& Main) {
  for (UINT action : {WM_LBUTTONDOWN, WM_LBUTTONUP})
    SendMessage(Main.antTaskbarIcon1->Handle(), TantTaskbarIcon::kCallbackMessage, 0, action);
}

TEST_F(MainWindowTest, MinimisingHidesToTheIconWhereThereIsANotificationAreaAndAClickBringsItBack) {
  TTrayArea tray;
  // The previous area is kept so it can be put back at the end.
  TNotifyArea* previous = SetNotifyArea(&tray);
  Stopped();
  TMain& main = Open();
  EXPECT_EQ(tray.Icons, 1);
  EXPECT_EQ(main.antTaskbarIcon1->Hint(), "Quorvel V2.0");
  // The window shows itself, since automin is not set.
  main.ShowAtStart();
  ASSERT_TRUE(main.isVisible());
  main.setWindowState(Qt::WindowMinimized);
  // Hiding after a minimise happens later, so events are pumped until the window is hidden.
  EXPECT_TRUE(PumpUntil([&] { return !main.isVisible(); }));
  ClickIcon(main);
  EXPECT_TRUE(main.isVisible());
  EXPECT_FALSE(main.isMinimized());

  // Minimised by the settings: only the icon appears.
  Settings("autopop3=0\r\nautomin=1\r\n");
  // automin with a notification area: ShowAtStart leaves the window hidden and only the icon is
  // shown.
  TMain& hidden = Open();
  hidden.ShowAtStart();
  EXPECT_FALSE(hidden.isVisible());
  EXPECT_EQ(tray.Icons, 1);
  // One click brings it back, and it stays.
  ClickIcon(hidden);
  // A few event passes give any late minimise or hide the chance to happen, so the check proves
  // the window stays up.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(hidden.isVisible());
  EXPECT_FALSE(hidden.isMinimized());
  // Destroying the window removes its icon.
  FMain.reset();
  EXPECT_EQ(tray.Icons, 0);
  SetNotifyArea(previous);
}

// The tray menu: every entry a tray program offers, each doing what its name says.
TEST_F(MainWindowTest, TheTrayMenuShowsStartsStopsAndExits) {
  TTrayArea tray;
  TNotifyArea* previous = SetNotifyArea(&tray);
  Settings("autopop3=0\r\npop3=0\r\nautomin=1\r\n");
  TMain& main = Open();
  main.ShowAtStart();
  ASSERT_NE(main.TrayMenu, nullptr);
  // The icon's menu is a wrapper around the window's own TrayMenu.
  auto* popup = dynamic_cast<TQtPopupMenu*>(main.antTaskbarIcon1->PopupMenu());
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(popup->Menu(), main.TrayMenu);
  // Emits aboutToShow first so the menu updates its entries, such as Start against Stop, as it
  // would before being shown; separators are skipped.
  auto entries = [&] {
    emit main.TrayMenu->aboutToShow();
    std::vector<std::string> texts;
    for (QAction* a : main.TrayMenu->actions())
      if (!a->isSeparator()) texts.push_back(a->text().toStdString());
    return texts;
  };
  // Triggers every action whose text matches.
  auto trigger = [&](const std::string& Text) {
    for (QAction* a : main.TrayMenu->actions())
      if (a->text().toStdString() == Text) a->trigger();
  };
  EXPECT_EQ(entries(), (std::vector<std::string>{"显示主窗口", "启动", "设置…", "关于…", "退出"}));
  // The relay box is ticked first; otherwise Start would be refused with kNotTicked.
  main.CheckBox3->setChecked(true);
  trigger("启动");
  EXPECT_TRUE(Running());
  EXPECT_EQ(entries()[1], "停止");
  trigger("停止");
  EXPECT_FALSE(Running());
  // The window started hidden, and starting and stopping from the menu leaves it hidden.
  EXPECT_FALSE(main.isVisible());
  trigger("显示主窗口");
  EXPECT_TRUE(main.isVisible());
  EXPECT_FALSE(main.isMinimized());
  bool closed = false;
  QObject::connect(&main, &TMain::Closed, [&] { closed = true; });
  // Exit from the menu asks the same question as a close: No keeps the window, Yes closes it.
  FAnswers = {false};
  trigger("退出");
  EXPECT_FALSE(closed);
  FAnswers = {true};
  trigger("退出");
  EXPECT_TRUE(closed);
  EXPECT_EQ(std::count(FDialogs.begin(), FDialogs.end(), std::string(kExitQuestion)), 2);
  FMain.reset();
  SetNotifyArea(previous);
}

// A second copy's request brings the running window forward, out of the tray too.
TEST_F(MainWindowTest, ASecondCopysRequestBringsTheWindowBack) {
  TTrayArea tray;
  TNotifyArea* previous = SetNotifyArea(&tray);
  Settings("autopop3=0\r\nautomin=1\r\n");
  TMain& main = Open();
  main.ShowAtStart();
  ASSERT_FALSE(main.isVisible());
  // A second copy's request is simply a connection to the local server named after the
  // single-instance name plus ".show"; nothing has to be sent.
  QLocalSocket second;
  second.connectToServer(
      QString::fromStdString(FDir.File(TXJustOne::MutexName(ExecutablePath()) + ".show")));
  ASSERT_TRUE(second.waitForConnected(1000));
  EXPECT_TRUE(PumpUntil([&] { return main.isVisible() && !main.isMinimized(); }));
  FMain.reset();
  SetNotifyArea(previous);
}

// The settings dialog writes what the console program reads, by the same rules.
TEST_F(MainWindowTest, TheSettingsDialogWritesTheFileTheConsoleProgramReads) {
  Settings("autopop3=0\r\n[access]\r\nmaxperaddress=3\r\n");
  // Two known servers. The list shows mail.lan:110 first although the file holds it second.
  FDir.Write("known", "pop.example.org:995 AB:CD\nmail.lan:110 - implicit-tls\n");
  TSettingsDialog dialog(FDir.File("config/quorvelapp.ini"), FDir.File("known"));
  EXPECT_EQ(dialog.MaxPerAddress->text(), "3");
  // No certificate file is set, so the dialog shows the one the program makes.
  EXPECT_TRUE(dialog.MadeCertificate->isChecked());
  ASSERT_EQ(dialog.KnownServers->topLevelItemCount(), 2);
  EXPECT_EQ(dialog.KnownServers->topLevelItem(0)->text(0), "mail.lan:110");
  dialog.KnownServers->setCurrentItem(dialog.KnownServers->topLevelItem(0));
  // Forget removes the selected server from both the file and the list.
  dialog.Forget->click();
  EXPECT_EQ(TKnownServers(FDir.File("known")).Servers().size(), 1u);
  EXPECT_EQ(dialog.KnownServers->topLevelItemCount(), 1);

  dialog.MailSrvTls->setCurrentIndex(dialog.MailSrvTls->findData("require"));
  dialog.Allow->setText("192.168.1.0/24, fd00::/8");
  // An empty field means the default, which is read back below as 10.
  dialog.MaxPerAddress->clear();  // back to the default
  // A bracketed IPv6 address with a port; the host is read back without the brackets.
  dialog.Socks->setText("[::1]:9050");
  dialog.LoginTimeout->setText("soon");
  const std::string before = FDir.Read("config/quorvelapp.ini");
  // One value that cannot be used refuses the whole save: the message names the key and the value,
  // and the file stays byte for byte as it was.
  EXPECT_FALSE(dialog.Save());
  ASSERT_FALSE(FDialogs.empty());
  EXPECT_NE(
      FDialogs.back().find(
          "[access] logintimeout takes a whole number of seconds from 0 to 86400, not 'soon'"),
      std::string::npos)
      << FDialogs.back();
  EXPECT_EQ(FDir.Read("config/quorvelapp.ini"), before);

  dialog.LoginTimeout->setText("30");
  ASSERT_TRUE(dialog.Save());
  TGatewaySettings read;
  TSettingsProblems problems;
  // The file is read back by the console program's rules, and it must give neither errors nor
  // warnings.
  ReadSettingsFile(FDir.File("config/quorvelapp.ini"), TSettingsReader::Console, read, problems);
  EXPECT_TRUE(problems.Empty()) << (problems.Errors.empty() ? problems.Warnings[0]
                                                            : problems.Errors[0]);
  EXPECT_EQ(read.MailSrvTls, mtRequire);
  EXPECT_EQ(read.AllowClients, (std::vector<std::string>{"192.168.1.0/24", "fd00::/8"}));
  EXPECT_EQ(read.MaxSessionsPerAddress, 10);
  EXPECT_EQ(read.SocksServer, "::1");
  EXPECT_EQ(read.LoginTimeout, 30u);
  EXPECT_TRUE(read.ClientTls);
  EXPECT_TRUE(read.CertFile.empty());

  // The window takes them at the next Start.
  TMain& main = Open();
  EXPECT_EQ(main.MailGateway1->MailSrvTls, mtRequire);
  EXPECT_EQ(main.MailGateway1->LoginTimeout, 30u);
}

// A plain HTTP GET that follows one redirect, as a browser would take the consent page's answer
// to the dialog's loopback port. Returns the last status line.
std::string BrowserGet(std::string Url) {
  std::string status;
  for (int hop = 0; hop < 2 && !Url.empty(); ++hop) {
    const size_t hostStart = Url.find("://") + 3, pathStart = Url.find('/', hostStart);
    const std::string hostPort = Url.substr(hostStart, pathStart - hostStart),
                      path = Url.substr(pathStart);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.find(':') + 1))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return "no connection";
    }
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + hostPort + "\r\n\r\n";
    (void)!send(fd, request.data(), request.size(), 0);
    std::string response;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
      response.append(buffer, static_cast<size_t>(n));
    close(fd);
    // The status line is everything before the first CRLF.
    status = response.substr(0, response.find("\r\n"));
    // 12 is the length of "\r\nLocation: ", so the value starts right after it; the end search
    // starts 2 bytes in to skip the leading CRLF.
    const size_t location = response.find("\r\nLocation: ");
    Url = location == std::string::npos
              ? ""
              : response.substr(location + 12, response.find("\r\n", location + 2) - location - 12);
  }
  return status;
}

// Accounts from the window: added (checked by the console program's rules), authorised through
// the system browser and a loopback port of the dialog, removed.
TEST_F(MainWindowTest, OAuthAccountsAreAddedAuthorisedAndRemovedFromTheSettingsDialog) {
  // exec replaces the shell with the provider. Its first output line holds the provider's base
  // address and its process id.
  FILE* provider = popen("exec /usr/bin/python3 " QV_OAUTH_SERVER, "r");
  ASSERT_NE(provider, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, provider), nullptr);
  std::istringstream words(line);
  std::string url;
  pid_t pid = 0;
  words >> url >> pid;
  // The data folder is pointed into the scratch folder as well.
  setenv("XDG_DATA_HOME", FDir.File("data").c_str(), 1);
  Settings("autopop3=0\r\n");
  TSettingsDialog dialog(FDir.File("config/quorvelapp.ini"), FDir.File("known"));
  std::vector<std::pair<std::string, std::string>> fields = {
      {"user", "alice@example.com"}, {"servers", "127.0.0.1:995"}, {"provider", "custom"}};
  // A custom provider without its client_id and URLs is refused, and the message lists every
  // missing key.
  EXPECT_FALSE(dialog.AddAccount("lab", fields));
  EXPECT_NE(FDialogs.back().find("[account lab] needs client_id, authorize_url, token_url"),
            std::string::npos)
      << FDialogs.back();
  fields.insert(fields.end(), {{"client_id", "quorvel-test"},
                               {"authorize_url", url + "/authorize"},
                               {"token_url", url + "/token"}});
  ASSERT_TRUE(dialog.AddAccount("lab", fields));
  ASSERT_EQ(dialog.Accounts->topLevelItemCount(), 1);
  // Column 3 holds the account's state.
  EXPECT_EQ(dialog.Accounts->topLevelItem(0)->text(3), "需要授权");

  std::thread browser;
  // The browser runs on a thread of its own, so its request and the redirect to the dialog's
  // loopback port happen while this thread pumps the events the dialog needs in order to answer.
  SetShellOpenService([&browser](const std::string& Target, TShellOpenFailed) {
    browser = std::thread([Target] { BrowserGet(Target); });
  });
  std::string failure = "not yet";
  // The callback gets empty text on success; "not yet" tells that it has not been called at all.
  dialog.AuthorizeAccount("lab", "local secret",
                          [&failure](const std::string& Failure) { failure = Failure; });
  EXPECT_TRUE(PumpUntil([&] { return failure != "not yet"; }, 20000));
  // The browser thread is joined before any check, so it never outlives the test.
  if (browser.joinable()) browser.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(dialog.Accounts->topLevelItem(0)->text(3), "已授权");
  std::string refresh;
  TWords why;
  EXPECT_TRUE(LoadRefreshToken("lab", "local secret", refresh, why)) << English(why);

  dialog.RemoveAccount("lab");
  EXPECT_EQ(dialog.Accounts->topLevelItemCount(), 0);
  EXPECT_EQ(FDir.Read("config/quorvelapp.ini").find("[account lab]"), std::string::npos);
  EXPECT_FALSE(LoadRefreshToken("lab", "local secret", refresh, why));  // the token went with it
  unsetenv("XDG_DATA_HOME");
  // The provider is stopped by the id it printed, and pclose waits for it to end.
  kill(pid, SIGTERM);
  pclose(provider);
}

// Qt's standard buttons in Chinese, and a question box wide enough for its caption.
TEST_F(MainWindowTest, StandardButtonsReadInChineseAndTheCaptionFits) {
  // Loads Qt's own Chinese texts and fails when the translations package is not installed.
  ASSERT_TRUE(InstallChineseQtTexts()) << "qt6-translations-l10n is missing";
  QMessageBox box(QMessageBox::Question, kAppTitle, "确认退出Quorvel吗?",
                  QMessageBox::Yes | QMessageBox::No);
  FitCaption(box);
  EXPECT_TRUE(box.button(QMessageBox::Yes)->text().startsWith("是"))
      << box.button(QMessageBox::Yes)->text().toStdString();
  EXPECT_TRUE(box.button(QMessageBox::No)->text().startsWith("否"));
  // The box must be at least twice as wide as the caption's text, plus 120 pixels.
  EXPECT_GE(box.sizeHint().width(), box.fontMetrics().horizontalAdvance(kAppTitle) * 2 + 120);
}

// No notification area is set, so automin shows the window minimised instead of hiding it, and a
// later minimise does not hide it either.
TEST_F(MainWindowTest, WithoutANotificationAreaMinimisingOnlyMinimises) {
  Settings("autopop3=0\r\nautomin=1\r\n");
  TMain& main = Open();
  main.ShowAtStart();
  EXPECT_TRUE(main.isVisible());
  EXPECT_TRUE(main.isMinimized());
  main.showNormal();
  main.setWindowState(Qt::WindowMinimized);
  // Two event passes give a hide the chance to happen if the window wrongly did one.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_TRUE(main.isVisible());
}

TEST_F(MainWindowTest, AboutShowsTheAboutBoxModally) {
  Stopped();
  TMain& main = Open();
  TAboutBox about(&main);
  // The window's about box is replaced by one that lives on this stack.
  main.AboutBox = &about;
  bool modal = false;
  // Runs inside the modal loop that the click starts: it records whether the box is the active
  // modal widget and then rejects it, which ends the loop. Without a modal loop the flag would
  // still be false when it is checked.
  QTimer::singleShot(0, [&] {
    modal = QApplication::activeModalWidget() == &about;
    about.reject();
  });
  QTest::mouseClick(main.SpeedButton7, Qt::LeftButton);
  EXPECT_TRUE(modal);
}

// LogDateTimeText gives the locale's short date followed by its long time without the zone, and
// only the date at midnight.
TEST(LogClockTest, ShortDateThenLongTimeWithoutTheZoneAndNoTimeAtMidnight) {
  const QDateTime afternoon(QDate(2026, 12, 3), QTime(14, 5, 9));
  const QDateTime midnight(QDate(2026, 12, 3), QTime(0, 0, 0));
  const struct {
    const char* Locale;
    std::string Afternoon, Midnight;
  } cases[] = {
      {"en_US", "12/3/26 2:05:09 PM", "12/3/26"},
      {"zh_CN", "2026/12/3 14:05:09", "2026/12/3"},
      {"de_DE", "03.12.26 14:05:09", "03.12.26"},
  };
  for (const auto& c : cases) {
    const QLocale locale(c.Locale);
    EXPECT_EQ(LogDateTimeText(locale, afternoon), c.Afternoon) << c.Locale;
    EXPECT_EQ(LogDateTimeText(locale, midnight), c.Midnight) << c.Locale;
  }
}

}  // namespace
}  // namespace qv
