// clang-format off
#include "app/win32/Win32.h"
// clang-format on
#include "app/win32/MainWindow.h"

#include <vector>

#include "app/AppFiles.h"
#include "app/JustOne.h"
#include "app/antTaskbarIcon.h"
#include "app/win32/AboutBox.h"
#include "app/win32/SettingsSheet.h"
#include "app/win32/WindowsDesktop.h"
#include "app/win32/resource.h"
#include "gateway/KnownServers.h"
#include "gateway/MailGW.h"
#include "platform/LocalAddress.h"
#include "platform/MessageBox.h"
#include "platform/MessageLoop.h"
#include "platform/NotifyIcon.h"
#include "platform/ShellOpen.h"

namespace qv {

namespace {

constexpr const char* kHomePage = "https://quorvel.org/";
constexpr const char* kHelpFile = "quorvelapp.chm";
constexpr const char* kRunningText = "POP3代理运行等待relay...";

// The date and time as the log shows them: the user's short date and long time.
std::string LogClock() {
  // Midnight exactly gives the date alone: at 00:00:00 no time is appended, and at 00:00:01 it is.
  SYSTEMTIME now;
  GetLocalTime(&now);
  // The zeroed buffer makes a failed date call give an empty string, not garbage.
  wchar_t text[100] = {};
  GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &now, nullptr, text, 100);
  std::string line = Utf8(text);
  if (now.wHour != 0 || now.wMinute != 0 || now.wSecond != 0) {
    GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &now, nullptr, text, 100);
    line += " " + Utf8(text);
  }
  return line;
}

// The rows of the window, top to bottom, in pixels of its client area (Width wide, Height
// high): the tool row, the settings row, the options row, the log's title, the log, the
// status bar.
struct TRows {
  // Each rectangle spans left, top, right, bottom in client pixels; right and bottom are exclusive
  // ends.
  RECT Tools, Settings, Options, LogTitle, Log, Status;
};
// The first four rows have fixed tops (0, 41, 89, 129) and the log takes whatever lies between row
// 169 and the last 19 pixels. For example, a client area 389 high gives the log 169 to 370 and the
// status bar 370 to 389.
TRows Rows(int Width, int Height) {
  return {{0, 0, Width, 41},    {0, 41, Width, 89},           {0, 89, Width, 129},
          {0, 129, Width, 169}, {0, 169, Width, Height - 19}, {0, Height - 19, Width, Height}};
}

// Command is the id that a press sends as WM_COMMAND; Image is an index into the shared image
// list.
struct TTool {
  int Command;
  int Image;
  const wchar_t* Caption;
};

// A row of flat buttons, each Width x 25 pixels with its glyph left of its caption.
void FillTools(::HWND Bar, HIMAGELIST Images, const std::vector<TTool>& Tools, int Width) {
  // The toolbar must be told the button structure's size before any buttons are added.
  SendMessageW(Bar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  SendMessageW(Bar, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(Images));
  std::vector<TBBUTTON> buttons;
  for (const TTool& t : Tools) {
    TBBUTTON b{};
    b.iBitmap = t.Image;
    b.idCommand = t.Command;
    b.fsState = TBSTATE_ENABLED;
    b.fsStyle = BTNS_BUTTON;
    // A toolbar accepts a string pointer here as the caption instead of an index into its string
    // list.
    b.iString = reinterpret_cast<INT_PTR>(t.Caption);
    buttons.push_back(b);
  }
  SendMessageW(Bar, TB_ADDBUTTONSW, buttons.size(), reinterpret_cast<LPARAM>(buttons.data()));
  // Equal minimum and maximum widths hold every button at exactly Width, whatever its caption.
  SendMessageW(Bar, TB_SETBUTTONWIDTH, 0, MAKELPARAM(Width, Width));
  SendMessageW(Bar, TB_SETBUTTONSIZE, 0, MAKELPARAM(Width, 25));
  SendMessageW(Bar, TB_AUTOSIZE, 0, 0);
}

bool RegisterMainClass(HINSTANCE Instance) {
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(cls);
  // A class that is already registered is kept, and the call counts as success.
  if (GetClassInfoExW(Instance, TMain::kClassName, &cls)) return true;
  // A dialog's own procedure and room, under a name a second copy can find.
  cls.lpfnWndProc = DefDlgProcW;
  cls.cbWndExtra = DLGWINDOWEXTRA;
  cls.hInstance = Instance;
  cls.hIcon = LoadIconW(Instance, MAKEINTRESOURCEW(IDI_PROGRAM));
  cls.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
  // A system colour index plus one is how Win32 accepts a system colour as a class brush.
  cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  cls.lpszClassName = TMain::kClassName;
  return RegisterClassExW(&cls) != 0;
}

}  // namespace

// The order matters: the messages are registered before any window can receive them, and the
// components (among them the one-copy guard) come before the window, because a second copy must
// end without making one. In that case FWindow stays 0.
TMain::TMain(TMainOptions Options) : FControl(std::move(Options), LogClock) {
  // The same name gives the same number in every process, so the message a second copy posts
  // matches the one compared in WndProc. A failed registration gives 0.
  FShowMessage = RegisterWindowMessageW(kShowMessage);
  // Explorer broadcasts this message when it restarts.
  FTaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  CreateComponents();
  if (FControl.SecondCopy()) return;  // it asked the running copy to come forward; it ends
  CreateWindowAndControls();
  Guarded([this] { FormCreate(); });
}

TMain::~TMain() {
  // The message loop stops handing messages to the dialog before the window is destroyed.
  TMessageLoop::Current().SetDialogWindow(0);
  // FWindow is already 0 when WM_DESTROY has run, so the window is not destroyed twice.
  if (FWindow) DestroyWindow(Native(FWindow));
  if (FImages) ImageList_Destroy(static_cast<HIMAGELIST>(FImages));
}

::HWND TMain::Ctl(int Id) const { return GetDlgItem(Native(FWindow), Id); }

void TMain::CreateComponents() {
  // The callbacks are set before CreateComponents so that events raised while the components are
  // made already reach the window.
  FControl.OnLogChanged = [this](bool Whole) { ShowLog(Whole); };
  FControl.OnClientConnect = [this](TObject* Sender, TMailGWClient* Client) {
    MailGateway1ClientConnect(Sender, Client);
  };
  FControl.CreateComponents([this](TObject*) { AskRunningCopyToShow(); });
  MailGateway1 = FControl.MailGateway1;
  XJustOne1 = FControl.XJustOne1;
}

void TMain::AskRunningCopyToShow() {
  ::HWND first = FindWindowW(kClassName, nullptr);
  if (!first) return;
  // The running copy may take the foreground only because this one, which has it, says so.
  DWORD process = 0;
  GetWindowThreadProcessId(first, &process);
  // Only a process that owns the foreground may pass that right on, so this must come before the
  // post.
  AllowSetForegroundWindow(process);
  // Posted rather than sent, so this copy does not wait on the running copy.
  PostMessageW(first, FShowMessage, 0, 0);
}

void TMain::CreateWindowAndControls() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  INITCOMMONCONTROLSEX controls{
      sizeof(controls), ICC_BAR_CLASSES | ICC_LINK_CLASS | ICC_STANDARD_CLASSES | ICC_TAB_CLASSES};
  InitCommonControlsEx(&controls);
  // The class must exist before CreateDialogParamW builds the template that names it; a failure
  // surfaces as the throw below.
  RegisterMainClass(instance);
  ::HWND window = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_MAIN), nullptr,
                                     reinterpret_cast<DLGPROC>(&TMain::DialogProc),
                                     reinterpret_cast<LPARAM>(this));
  if (!window)
    throw Exception("The main window could not be made: " + std::to_string(GetLastError()));
  // Until this assignment DialogProc passes every message except WM_INITDIALOG to default
  // handling, because FWindow is still 0.
  FWindow = qv::Handle(window);
  InstallWindowsDesktop(FWindow);
  TMessageLoop::Current().SetDialogWindow(FWindow);

  auto* images = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 8, 0);
  FImages = images;
  // The icons' order fixes their image indexes 0 to 6, which the button lists below refer to;
  // reordering one list without the other shifts the glyphs.
  for (int icon : {IDI_START, IDI_STOP, IDI_HELP, IDI_ABOUT, IDI_HOME, IDI_SETTINGS, IDI_CLEAR})
    ImageList_AddIcon(images, static_cast<::HICON>(LoadImageW(instance, MAKEINTRESOURCEW(icon),
                                                              IMAGE_ICON, 16, 16, LR_SHARED)));
  FillTools(Ctl(IDC_TOOLS), images,
            {{ID_START, 0, L"启动"},
             {ID_STOP, 1, L"停止"},
             {ID_HELP, 2, L"帮助"},
             {ID_ABOUT, 3, L"关于"},
             {ID_HOME, 4, L"主页"},
             {ID_SETTINGS, 5, L"设置"}},
            57);
  FillTools(Ctl(IDC_CLEARTOOL), images, {{ID_CLEARLOG, 6, L"清空日志"}}, 81);
  const HFONT font = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
  // The toolbars and the status bar take the dialog's font so that they match the other controls
  // and are measured alike.
  for (int id : {IDC_TOOLS, IDC_CLEARTOOL, IDC_STATUSBAR1})
    SendMessageW(Ctl(id), WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  // A limit of 0 raises the edit's text limit to its largest, so a long log is not cut off.
  SendMessageW(Ctl(IDC_MEMO1), EM_SETLIMITTEXT, 0, 0);
  // These are the defaults until FormCreate shows the stored settings.
  SetWindowTextW(Ctl(IDC_EDIT3), Wide(TWindowValues().Port).c_str());
  SetWindowTextW(Ctl(IDC_EDIT2), Wide(TWindowValues().MaxClients).c_str());
  // A shared icon belongs to the system and is not destroyed; the same small icon serves the
  // window and the tray.
  FProgramIcon =
      LoadImageW(instance, MAKEINTRESOURCEW(IDI_PROGRAM), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                 GetSystemMetrics(SM_CYSMICON), LR_SHARED);
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(FProgramIcon));
  SendMessageW(window, WM_SETICON, ICON_BIG,
               reinterpret_cast<LPARAM>(LoadIconW(instance, MAKEINTRESOURCEW(IDI_PROGRAM))));
  // The layout runs after the fonts are set, because it measures labels in their own font.
  LayOut();

  antTaskbarIcon1 = new TantTaskbarIcon(&FControl.Components());
  antTaskbarIcon1->SetName("antTaskbarIcon1");
  antTaskbarIcon1->BeginLoad();
  antTaskbarIcon1->SetIcon(reinterpret_cast<qv::HICON>(FProgramIcon));
  antTaskbarIcon1->SetVisible(true);
  antTaskbarIcon1->SetHint(kAppTitle);
  antTaskbarIcon1->OnClick = [this](TObject* Sender) { antTaskbarIcon1Click(Sender); };
  antTaskbarIcon1->Loaded();
  // The menu comes from the IDM_TRAY resource, and its items arrive at FWindow as the ID_TRAY_*
  // commands.
  FTrayMenu = std::make_unique<TWin32PopupMenu>(IDM_TRAY, FWindow);
  antTaskbarIcon1->SetPopupMenu(FTrayMenu.get());
}

// The window is 559 x 428 pixels with its frame, as the Linux one is without (a window manager
// draws that one's frame); the rows fill its client area.
void TMain::LayOut() {
  ::HWND window = Native(FWindow);
  // kWidth and kHeight are the outer size including the frame, so the client area the rows fill is
  // smaller.
  SetWindowPos(window, nullptr, 0, 0, kWidth, kHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT work{};
  // The work area leaves out the taskbar, so the centring ignores it.
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  SetWindowPos(window, nullptr, work.left + (work.right - work.left - kWidth) / 2,
               work.top + (work.bottom - work.top - kHeight) / 2, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT client;
  GetClientRect(window, &client);
  // A client rectangle starts at 0, 0, so its right and bottom are its width and height.
  const int width = client.right, height = client.bottom;
  const TRows rows = Rows(width, height);
  auto place = [this](int Id, int X, int Y, int W, int H) {
    SetWindowPos(Ctl(Id), nullptr, X, Y, W, H, SWP_NOZORDER | SWP_NOACTIVATE);
  };
  // Six buttons of 57 pixels plus 8 pixels of slack give 350 pixels.
  place(IDC_TOOLS, 6, rows.Tools.top + 8, 6 * 57 + 8, 27);
  // The settings row: a label, its edit, the next pair; the address at the right end.
  const int top = rows.Settings.top;
  int x = 8;
  for (auto [label, edit] : {std::pair{IDC_LABEL10, IDC_EDIT3}, std::pair{IDC_LABEL1, IDC_EDIT2}}) {
    const SIZE size = TextSize(Ctl(label), ControlText(Ctl(label)));
    place(label, x, top + 16, size.cx, size.cy);
    place(edit, x + size.cx + 2, top + 12, 33, 22);
    // For example, a label 70 wide at x 8 puts its edit at 80, and the next pair starts at 8 + 70
    // + 2 + 33 + 14 = 127.
    x += size.cx + 2 + 33 + 14;
  }
  const SIZE ipLabel = TextSize(Ctl(IDC_LABEL3), "本机IP：");
  place(IDC_IPEDIT, width - 8 - 169, top + 12, 169, 22);
  // The label ends 2 pixels before the address edit, so it stays right-aligned whatever its width.
  place(IDC_LABEL3, width - 8 - 169 - 2 - ipLabel.cx, top + 16, ipLabel.cx, ipLabel.cy);
  x = 8;
  for (int box : {IDC_CHECKBOX3, IDC_AUTORUN, IDC_AUTOMIN}) {
    const SIZE size = TextSize(Ctl(box), ControlText(Ctl(box)));
    // A check box needs its text, the system's check mark and 8 pixels of gap.
    const int w = size.cx + GetSystemMetrics(SM_CXMENUCHECK) + 8;
    // (40 - 18) / 2 = 11 centres the 18-pixel box in its 40-pixel row.
    place(box, x, rows.Options.top + (40 - 18) / 2, w, 18);
    x += w + 12;
  }
  place(IDC_CLEARTOOL, width - 8 - 81, rows.Options.top + 7, 81 + 2, 27);
  place(IDC_PANEL4, 2, rows.LogTitle.top + 2, width - 4, 36);
  place(IDC_MEMO1, 2, rows.Log.top + 2, width - 4, rows.Log.bottom - rows.Log.top - 4);
  place(IDC_STATUSBAR1, 0, rows.Status.top, width, 19);
  // Part 0 ends at x 270 and part 1 (-1) runs to the right edge; SetRunning writes the running
  // text into part 1.
  int parts[] = {270, -1};
  SendMessageW(Ctl(IDC_STATUSBAR1), SB_SETPARTS, 2, reinterpret_cast<LPARAM>(parts));
  SendMessageW(Ctl(IDC_STATUSBAR1), SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(L"Quorvel 团队出品"));
}

// The panels' raised bevels.
void TMain::Paint() {
  ::HWND window = Native(FWindow);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(window, &ps);
  RECT client;
  GetClientRect(window, &client);
  TRows rows = Rows(client.right, client.bottom);
  // The status row gets no bevel.
  for (RECT* r : {&rows.Tools, &rows.Settings, &rows.Options, &rows.LogTitle, &rows.Log})
    DrawEdge(dc, r, BDR_RAISEDINNER, BF_RECT);
  EndPaint(window, &ps);
}

intptr_t __stdcall TMain::DialogProc(void* Window, unsigned Msg, uintptr_t WParam,
                                     intptr_t LParam) {
  auto* window = static_cast<::HWND>(Window);
  if (Msg == WM_INITDIALOG) {
    // Returning TRUE lets the system give focus to the first control.
    SetWindowLongPtrW(window, DWLP_USER, LParam);
    return TRUE;
  }
  auto* main = reinterpret_cast<TMain*>(GetWindowLongPtrW(window, DWLP_USER));
  // Before WM_INITDIALOG and after WM_DESTROY has cleared FWindow, messages get default handling.
  if (!main || !main->FWindow) return FALSE;
  return main->WndProc(Msg, WParam, LParam);
}

intptr_t TMain::WndProc(unsigned Msg, uintptr_t WParam, intptr_t LParam) {
  ::HWND window = Native(FWindow);
  // The check against 0 stops a failed registration from capturing WM_NULL, whose value is 0.
  if (Msg == FShowMessage && FShowMessage != 0) {
    antTaskbarIcon1Click(nullptr);
    return TRUE;
  }
  if (Msg == FTaskbarCreated && FTaskbarCreated != 0) {
    // Explorer started again and has forgotten the icon: it goes in again.
    if (antTaskbarIcon1->Visible()) antTaskbarIcon1->ShowIcon();
    return TRUE;
  }
  switch (Msg) {
    case WM_PAINT:
      Paint();
      return TRUE;
    // Read-only and disabled edits ask for colours through this message; the returned brush paints
    // their background.
    case WM_CTLCOLORSTATIC:
      // The log and the address read as text, black on the window's colour, not as greyed
      // controls (the system draws a read-only edit so).
      if (reinterpret_cast<::HWND>(LParam) == Ctl(IDC_MEMO1) ||
          reinterpret_cast<::HWND>(LParam) == Ctl(IDC_IPEDIT)) {
        auto* dc = reinterpret_cast<HDC>(WParam);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<intptr_t>(GetSysColorBrush(COLOR_WINDOW));
      }
      return FALSE;
    case WM_COMMAND:
      // Enter in an edit is no button's press; Escape does not close the window.
      if (LOWORD(WParam) == IDOK || LOWORD(WParam) == IDCANCEL) return TRUE;
      Command(LOWORD(WParam));
      return TRUE;
    case WM_SIZE:
      // FShown is false until start-up has placed the window, so a minimise done then does not
      // hide it. FALSE lets default handling go on.
      if (WParam == SIZE_MINIMIZED && FShown) ApplicationMinimize();
      return FALSE;
    case WM_CLOSE: {
      // A session that is ending has had its question; it writes nothing.
      if (!FSessionEnding) {
        bool canClose = true;
        // Answering No, or an exception in the question, leaves the window open. A failing write
        // is shown by Guarded, and the window still goes.
        if (!Guarded([&] { FormCloseQuery(canClose); }) || !canClose) return TRUE;
        Guarded([this] { FormClose(); });
      }
      DestroyWindow(window);
      return TRUE;
    }
    case WM_DESTROY:
      // What the gateway still reports until the loop ends has no window to show it in.
      FWindow = 0;
      // Posting quit ends the message loop and so the program.
      PostQuitMessage(0);
      return TRUE;
    case WM_QUERYENDSESSION: {
      bool canClose = true;
      Guarded([&] { FormCloseQuery(canClose); });
      FSessionEnding = canClose;
      // A dialog procedure returns only whether it handled a message; the answer itself travels in
      // DWLP_MSGRESULT.
      SetWindowLongPtrW(window, DWLP_MSGRESULT, canClose ? TRUE : FALSE);
      return TRUE;
    }
    case WM_ENDSESSION:
      // The session ends after Yes: the program goes without writing anything. When another
      // program refused and the session goes on, so does a close's writing.
      if (WParam && FSessionEnding)
        DestroyWindow(window);
      else
        FSessionEnding = false;
      return TRUE;
    default:
      return FALSE;
  }
}

// Each handler runs under Guarded, so an exception is shown and the window goes on; showing from
// the tray is not guarded.
void TMain::Command(int Id) {
  switch (Id) {
    case ID_START:
      Guarded([this] { SpeedButton8Click(); });
      break;
    case ID_STOP:
      Guarded([this] { stopbtnClick(); });
      break;
    case ID_HELP:
      Guarded([this] { SpeedButton6Click(); });
      break;
    case ID_ABOUT:
    case ID_TRAY_ABOUT:
      Guarded([this] { SpeedButton7Click(); });
      break;
    case ID_HOME:
      Guarded([this] { SpeedButton4Click(); });
      break;
    case ID_SETTINGS:
    case ID_TRAY_SETTINGS:
      Guarded([this] { ShowSettings(); });
      break;
    case ID_CLEARLOG:
      Guarded([this] { SpeedButton1Click(); });
      break;
    case ID_TRAY_SHOW:
      antTaskbarIcon1Click(nullptr);
      break;
    case ID_TRAY_STARTSTOP:
      // Running reads the toolbar's state, so the menu item does whichever the buttons would
      // allow.
      Guarded([this] { Running() ? stopbtnClick() : SpeedButton8Click(); });
      break;
    case ID_TRAY_EXIT:
      // Posting WM_CLOSE runs the same exit question as the close box.
      PostMessageW(Native(FWindow), WM_CLOSE, 0, 0);
      break;
    default:
      break;
  }
}

// The settings are read, the log loaded and the port checked before anything is shown. Start then
// follows the stored relay setting, after the address is on screen.
void TMain::FormCreate() {
  ShowSplash();
  TWindowValues values = FControl.ReadSettings();
  FControl.LoadLog();
  FControl.TakeUsablePort(values);
  ShowValues(values);
  SetWindowTextW(Ctl(IDC_IPEDIT), Wide(LocalAddress()).c_str());
  if (values.Relay) SpeedButton8Click();
}

// The splash blocks the thread for SplashMs.
void TMain::ShowSplash() { TAboutBox::Splash(FControl.Options().SplashMs); }

TWindowValues TMain::Values() const {
  // An indeterminate box counts as unticked.
  auto ticked = [this](int Id) { return SendMessageW(Ctl(Id), BM_GETCHECK, 0, 0) == BST_CHECKED; };
  TWindowValues values;
  values.AutoRun = ticked(IDC_AUTORUN);
  values.AutoMin = ticked(IDC_AUTOMIN);
  values.Relay = ticked(IDC_CHECKBOX3);
  values.MaxClients = ControlText(Ctl(IDC_EDIT2));
  values.Port = ControlText(Ctl(IDC_EDIT3));
  return values;
}

void TMain::ShowValues(const TWindowValues& Values) {
  auto tick = [this](int Id, bool On) {
    SendMessageW(Ctl(Id), BM_SETCHECK, On ? BST_CHECKED : BST_UNCHECKED, 0);
  };
  tick(IDC_AUTORUN, Values.AutoRun);
  tick(IDC_AUTOMIN, Values.AutoMin);
  tick(IDC_CHECKBOX3, Values.Relay);
  SetWindowTextW(Ctl(IDC_EDIT2), Wide(Values.MaxClients).c_str());
  SetWindowTextW(Ctl(IDC_EDIT3), Wide(Values.Port).c_str());
}

void TMain::ShowLog(bool Whole) {
  if (!FWindow) return;
  auto* memo = Ctl(IDC_MEMO1);
  const std::vector<std::string>& lines = FControl.Log().Lines();
  if (Whole) {
    std::string text;
    // The edit needs CRLF between lines; the first line gets no separator.
    for (const std::string& line : lines) text += (text.empty() ? "" : "\r\n") + line;
    SetWindowTextW(memo, Wide(text).c_str());
  } else {
    // Moving the caret to the end and replacing the empty selection there appends. The separator
    // comes only when the edit already has text, so the first line starts it cleanly.
    const int end = GetWindowTextLengthW(memo);
    SendMessageW(memo, EM_SETSEL, end, end);
    const std::wstring line = Wide((end > 0 ? "\r\n" : "") + lines.back());
    SendMessageW(memo, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
  }
  // The newest line in sight.
  const int end = GetWindowTextLengthW(memo);
  SendMessageW(memo, EM_SETSEL, end, end);
  SendMessageW(memo, EM_SCROLLCARET, 0, 0);
}

bool TMain::Running() const {
  // No flag is kept: running means the Start button is disabled, and SetRunning keeps the buttons
  // in step.
  return !SendMessageW(Ctl(IDC_TOOLS), TB_ISBUTTONENABLED, ID_START, 0);
}

void TMain::SetRunning(bool On) {
  EnableWindow(Ctl(IDC_EDIT3), !On);
  SendMessageW(Ctl(IDC_TOOLS), TB_ENABLEBUTTON, ID_START, MAKELONG(!On, 0));
  SendMessageW(Ctl(IDC_TOOLS), TB_ENABLEBUTTON, ID_STOP, MAKELONG(On, 0));
  // The temporary wide string lives until this call returns, which is as long as the status bar
  // needs it.
  SendMessageW(Ctl(IDC_STATUSBAR1), SB_SETTEXTW, 1,
               reinterpret_cast<LPARAM>(On ? Wide(kRunningText).c_str() : L""));
  FTrayMenu->SetText(ID_TRAY_STARTSTOP, On ? "停止" : "启动");
}

void TMain::SpeedButton8Click() {
  // When Start fails, the controls stay as they were.
  if (!FControl.Start(Values())) return;
  SetRunning(true);
  antTaskbarIcon1->SetHint(FControl.TrayHint());
}

void TMain::stopbtnClick() {
  // Stopping when not running does nothing.
  if (!Running()) return;
  SetRunning(false);
  FControl.Stop();
  antTaskbarIcon1->SetHint(FControl.TrayHint());
}

void TMain::SpeedButton6Click() {
  // The guide is named without a folder: the one in the current folder opens.
  const std::string folder = FControl.HelpFolder();
  // This changes the whole process's current folder, which the bare file name below then relies
  // on.
  SetCurrentDirectoryW(Wide(folder).c_str());
  ShellOpen(kHelpFile);
}

void TMain::SpeedButton7Click() {
  // When the program entry made no about box, nothing happens.
  if (AboutBox) AboutBox->ShowModal();
}

void TMain::SpeedButton4Click() { ShellOpen(kHomePage); }

void TMain::SpeedButton1Click() { FControl.ClearLog(); }

void TMain::ShowSettings() {
  ShowSettingsSheet(FWindow, FControl.SettingsFile(), TKnownServers::DefaultPath());
  // A running gateway keeps what it started with; Start takes the new settings.
  FControl.SettingsChanged();
}

void TMain::MailGateway1ClientConnect(TObject*, TMailGWClient* Client) {
  FControl.AddClientLine(Client);
}

void TMain::antTaskbarIcon1Click(TObject*) {
  ::HWND window = Native(FWindow);
  // FShown is set first, so a later minimise hides the window to the tray.
  FShown = true;
  // SW_RESTORE brings a minimised window back; a hidden one is only shown.
  ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  ::SetForegroundWindow(window);
}

void TMain::ApplicationMinimize() {
  // Without the icon nothing could bring the window back: it stays minimised.
  if (!NotifyArea().Available() || !antTaskbarIcon1->Visible()) return;
  ShowWindow(Native(FWindow), SW_HIDE);
}

void TMain::ShowAtStart() {
  if (!FWindow) return;
  // AutoMin is read from its check box, as FormCreate set it from the settings.
  const bool minimised = Values().AutoMin;
  if (!minimised) {
    ShowWindow(Native(FWindow), SW_SHOW);
    ::SetForegroundWindow(Native(FWindow));
  } else if (!NotifyArea().Available() || !antTaskbarIcon1->Visible()) {
    ShowWindow(Native(FWindow), SW_SHOWMINNOACTIVE);
  }
  // (minimised to the icon: never shown)
  FShown = true;
}

void TMain::FormCloseQuery(bool& CanClose) {
  // When the answer is No, CanClose turns false, and the caller then keeps the window open.
  if (!ShowMessageBox(mbConfirmation, "确认退出Quorvel吗?")) CanClose = false;
}

// What is written is whatever the controls show at that moment.
void TMain::FormClose() { FControl.WriteAll(Values()); }

}  // namespace qv
