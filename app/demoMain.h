// Public header: the control application's main window (unit demoMain). It owns the gateway,
// shows its state, its settings and the connection log, and keeps the settings, the log file
// and the autostart entry between runs.
//
// Threads: the Qt thread, which also runs the sockets' loop (TLoopBridge).
// Every handler that a click or the gateway starts shows what it raises in an error dialog and
// goes on, as the application's default error handling would.
#pragma once

#include <QIcon>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MainControl.h"
#include "app/QtNotifyArea.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QLocalServer;
class QMenu;
class QPlainTextEdit;
class QStatusBar;
class QToolButton;

namespace qv {

class TAboutBox;
class TantTaskbarIcon;
class TMailGateway;
class TMailGWClient;
class TObject;
class TXJustOne;

class TMain : public QWidget {
  Q_OBJECT

 public:
  explicit TMain(TMainOptions Options, QWidget* Parent = nullptr);
  ~TMain() override;

  // The components stored with the window.
  TMailGateway* MailGateway1 = nullptr;
  TantTaskbarIcon* antTaskbarIcon1 = nullptr;
  TXJustOne* XJustOne1 = nullptr;
  // What the window shows and does without drawing, shared with the Windows window.
  TMainControl& Control() { return FControl; }
  // The about box the program entry made; About shows it modally.
  TAboutBox* AboutBox = nullptr;
  // The tray icon's menu: show, Start or Stop, settings, about, exit.
  QMenu* TrayMenu = nullptr;

  // The controls, top to bottom.
  QFrame* Panel1;
  QToolButton* ListenBtn;
  QToolButton* stopbtn;
  QToolButton* SpeedButton6;
  QToolButton* SpeedButton7;
  QToolButton* SpeedButton4;
  QToolButton* SettingsButton;  // beyond the row's five, where nothing was
  QFrame* Panel2;
  QLabel* Label10;
  QLineEdit* Edit3;
  QLabel* Label1;
  QLineEdit* Edit2;
  QLabel* Label3;
  QLineEdit* ipedit;
  QFrame* Panel5;
  QCheckBox* CheckBox3;
  QCheckBox* autorunCheckBox;
  QCheckBox* autominCheckBox;
  QToolButton* SpeedButton1;
  QLabel* Panel4;
  QFrame* Panel3;
  QPlainTextEdit* Memo1;
  QStatusBar* StatusBar1;
  QLabel* StatusPanel0;
  QLabel* StatusPanel1;

  // The handlers, each as the window runs it.
  void FormCreate();
  void SpeedButton8Click();  // Start
  void stopbtnClick();       // Stop
  void SpeedButton6Click();  // Help
  void SpeedButton7Click();  // About
  void SpeedButton4Click();  // Home page
  void SpeedButton1Click();  // Clear the log
  void MailGateway1ClientConnect(TObject* Sender, TMailGWClient* Client);
  void antTaskbarIcon1Click(TObject* Sender);
  // The settings without controls in the window, in a dialog; they apply at the next Start.
  void ShowSettings();
  // The tray menu's: bring the window back, and Start or Stop, whichever applies.
  void ShowFromTray();
  void StartOrStop();
  void ApplicationMinimize();
  void FormCloseQuery(bool& CanClose);
  void FormClose();

  // The desktop session is ending: the exit question decides. After Yes the program ends
  // without writing anything, as a log-off does.
  bool SessionEndQuery();
  // The program entry's last step: a window whose state is minimised minimises as an
  // application (to its icon), any other is shown.
  void ShowAtStart();

  static constexpr int kWidth = 559;
  static constexpr int kHeight = 428;

 signals:
  // The window closed after the exit question and wrote what it keeps; the program ends.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void changeEvent(QEvent* Event) override;

 private:
  void ShowSplash();
  void CreateControls();
  void CreateComponents();
  TWindowValues Values() const;
  void ShowValues(const TWindowValues& Values);
  void ShowLog(bool Whole);
  void ShowWholeLog();
  void CreateTrayMenu();
  // One copy runs: the first listens for a second one's request to be shown; a second one asks
  // and ends without a splash or an icon of its own.
  void ListenForShowRequests();
  void AskRunningCopyToShow();
  bool SecondCopy() const;
  QLocalServer* FShowRequests = nullptr;

  // The tray's picture and menu; the icon component, made by FControl's owner, refers to them
  // until it goes.
  QIcon FTrayIcon;
  std::unique_ptr<TQtPopupMenu> FTrayPopup;
  TMainControl FControl;
  bool FSessionEnding = false;
  bool FMinimizeHandler = false;
};

}  // namespace qv
