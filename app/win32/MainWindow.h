// Public header of app/win32: the control window on Windows (unit demoMain there). A modeless
// dialog made from its resource, laid out in pixels as the Linux window is, drawn by the
// system's controls; everything it decides is TMainControl's, shared with the Linux window.
//
// Threads: the program's one thread, whose message queue is also the sockets' loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/MainControl.h"

struct HWND__;  // the system's window handle, as windows.h declares it

namespace qv {

class TantTaskbarIcon;
class TAboutBox;
class TWin32PopupMenu;

class TMain {
 public:
  explicit TMain(TMainOptions Options);
  ~TMain();

  // The window (native, as an integer); 0 in a second copy, which makes none.
  uint64_t Handle() const { return FWindow; }
  TMainControl& Control() { return FControl; }
  TMailGateway* MailGateway1 = nullptr;
  TantTaskbarIcon* antTaskbarIcon1 = nullptr;
  TXJustOne* XJustOne1 = nullptr;
  TAboutBox* AboutBox = nullptr;

  // The handlers, each as the window runs it.
  void FormCreate();
  void SpeedButton8Click();  // Start
  void stopbtnClick();       // Stop
  void SpeedButton6Click();  // Help
  void SpeedButton7Click();  // About
  void SpeedButton4Click();  // Home page
  void SpeedButton1Click();  // Clear the log
  void ShowSettings();
  void MailGateway1ClientConnect(TObject* Sender, TMailGWClient* Client);
  void antTaskbarIcon1Click(TObject* Sender);
  void ApplicationMinimize();
  void FormCloseQuery(bool& CanClose);
  void FormClose();
  // The program entry's last step: minimised to the icon, or shown.
  void ShowAtStart();

  static constexpr int kWidth = 559;
  static constexpr int kHeight = 428;
  // The window class: a second copy finds the first by it, and asks it to come forward with
  // the registered message of this name.
  static constexpr const wchar_t* kClassName = L"QuorvelMain";
  static constexpr const wchar_t* kShowMessage = L"Quorvel.ShowMainWindow";

 private:
  static intptr_t __stdcall DialogProc(void* Window, unsigned Msg, uintptr_t WParam,
                                       intptr_t LParam);
  intptr_t WndProc(unsigned Msg, uintptr_t WParam, intptr_t LParam);
  void CreateWindowAndControls();
  void CreateComponents();
  void LayOut();
  void Paint();
  void Command(int Id);
  void ShowSplash();
  TWindowValues Values() const;
  void ShowValues(const TWindowValues& Values);
  void ShowLog(bool Whole);
  bool Running() const;
  void SetRunning(bool Running);
  void AskRunningCopyToShow();

  // A control of the window by its identifier (a native window handle).
  ::HWND__* Ctl(int Id) const;

  std::unique_ptr<TWin32PopupMenu> FTrayMenu;
  TMainControl FControl;
  uint64_t FWindow = 0;
  void* FImages = nullptr;  // the tool rows' glyphs
  void* FProgramIcon = nullptr;
  unsigned FShowMessage = 0;
  unsigned FTaskbarCreated = 0;
  bool FSessionEnding = false;
  bool FShown = false;
};

}  // namespace qv
