// clang-format off
#include "app/win32/Win32.h"
// clang-format on
#include "app/win32/SettingsSheet.h"

#include <map>
#include <vector>

#include "app/AppFiles.h"
#include "app/SettingsAccounts.h"
#include "app/SettingsFields.h"
#include "app/win32/resource.h"
#include "base/Strings.h"
#include "gateway/KnownServers.h"
#include "platform/IniProfile.h"
#include "platform/MessageBox.h"

namespace qv {

namespace {

// Places on a page, in pixels.
constexpr int kRow = 28, kLabelWidth = 168, kEditWidth = 300, kLeft = 10, kTop = 12;

// Title of the accounts tab. MakeControls compares page titles with it to build the account list
// instead of field rows, and ShowSettingsSheet adds it after every field page.
constexpr const char* kAccountsPage = "OAuth 账户";
// Title of the tab whose field rows are followed by the known-servers list and its forget button.
constexpr const char* kServersPage = "邮件服务器";

// The state of one open sheet. Every page reaches it through its TPage, and it lives on
// ShowSettingsSheet's stack for as long as PropertySheetW runs.
struct TSheet {
  explicit TSheet(const std::string& SettingsFile) : File(SettingsFile), Accounts(SettingsFile) {}
  std::string File;
  // Set by ShowSettingsSheet after construction. It is read when the known-servers list is filled
  // and when a server is forgotten.
  std::string KnownServersFile;
  TSettingsAccounts Accounts;
  // Every field's value as the file had it when the sheet opened, and while it is open: the
  // file's at first, then the pages' as the user leaves them.
  std::map<std::string, std::string> Stored, Values;
  // Filled in each page's WM_INITDIALOG. Apply collects only these pages, so a tab never opened
  // keeps the values copied from Stored.
  std::vector<::HWND> Pages;  // the pages made so far, in the order they were made
  // Set once Apply has written the file. Each page gets its own PSN_APPLY, so every page after the
  // first returns at once.
  bool Saved = false;
};

// One per tab. Its address goes in PROPSHEETPAGEW::lParam and then in the page's DWLP_USER, where
// Collect and PageProc find it.
struct TPage {
  TSheet* Sheet;
  std::string Title;
};

// The key of Stored and Values; for example, section "proxy" and key "port" give "proxy.port".
std::string FieldName(const TSettingsField& F) { return std::string(F.Section) + "." + F.Key; }

// The fields of a page, with the identifier of each one's control.
std::vector<std::pair<const TSettingsField*, int>> PageFields(const std::string& Title) {
  std::vector<std::pair<const TSettingsField*, int>> fields;
  // Identifiers count over all fields, not only this page's fields. This keeps a field's
  // identifier the same on every call: the third field overall gets IDC_FIRST_FIELD+4 and its
  // label gets +5.
  int id = IDC_FIRST_FIELD;
  for (const TSettingsField& f : SettingsFields()) {
    if (Title == f.Page) fields.emplace_back(&f, id);
    id += 2;  // the control, and its label
  }
  return fields;
}

// A control on Parent, in Parent's font.
::HWND Make(::HWND Parent, const wchar_t* Class, const std::string& Text, DWORD Style, int Id,
            int X, int Y, int W, int H, DWORD ExStyle = 0) {
  ::HWND c = CreateWindowExW(ExStyle, Class, Wide(Text).c_str(), WS_CHILD | WS_VISIBLE | Style, X,
                             Y, W, H, Parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)),
                             GetModuleHandleW(nullptr), nullptr);
  // Without this the control would draw in the system's default font rather than the page's. FALSE
  // skips an immediate redraw.
  SendMessageW(c, WM_SETFONT, SendMessageW(Parent, WM_GETFONT, 0, 0), FALSE);
  return c;
}

// A list of rows with the given columns (their titles and widths).
::HWND MakeList(::HWND Parent, int Id, int X, int Y, int W, int H,
                const std::vector<std::pair<std::string, int>>& Columns) {
  ::HWND list =
      Make(Parent, WC_LISTVIEWW, "", LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_TABSTOP,
           Id, X, Y, W, H, WS_EX_CLIENTEDGE);
  // Clicking any cell selects the whole row, and SelectedName then reads that row's first cell.
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  int i = 0;
  for (const auto& [title, width] : Columns) {
    std::wstring text = Wide(title);
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.pszText = text.data();
    column.cx = width;
    SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i++),
                 reinterpret_cast<LPARAM>(&column));
  }
  return list;
}

void FillList(::HWND List, const std::vector<std::vector<std::string>>& Rows) {
  // Cleared first so that a refill replaces the rows rather than adding to them.
  SendMessageW(List, LVM_DELETEALLITEMS, 0, 0);
  int row = 0;
  for (const std::vector<std::string>& cells : Rows) {
    for (size_t c = 0; c < cells.size(); ++c) {
      std::wstring text = Wide(cells[c]);
      LVITEMW item{};
      item.mask = LVIF_TEXT;
      item.iItem = row;
      item.iSubItem = static_cast<int>(c);
      item.pszText = text.data();
      // The first cell creates the row at index row; each later cell sets a subitem of that row.
      SendMessageW(List, c == 0 ? LVM_INSERTITEMW : LVM_SETITEMW, 0,
                   reinterpret_cast<LPARAM>(&item));
    }
    ++row;
  }
}

// The first cell of the selected row, or "".
std::string SelectedName(::HWND List) {
  // A start of -1 searches from the top. The result is -1 when no row is selected, which gives "".
  const LRESULT row = SendMessageW(List, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED);
  if (row < 0) return "";
  wchar_t text[256] = {};
  LVITEMW item{};
  item.iSubItem = 0;
  item.pszText = text;
  item.cchTextMax = 256;
  SendMessageW(List, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
  return Utf8(text);
}

void ShowKnownServers(::HWND Page, const TSheet& Sheet) {
  std::vector<std::vector<std::string>> rows;
  for (const TKnownServerRow& r : KnownServerRows(Sheet.KnownServersFile))
    rows.push_back({r.HostPort, r.Notes});
  FillList(GetDlgItem(Page, IDC_KNOWN), rows);
  // With no known servers there is nothing to forget, so the button is greyed.
  EnableWindow(GetDlgItem(Page, IDC_FORGET), !rows.empty());
}

void ShowAccounts(::HWND Page, const TSheet& Sheet) {
  std::vector<std::vector<std::string>> rows;
  for (const TAccountRow& a : Sheet.Accounts.Accounts())
    rows.push_back({a.Name, a.User, a.Servers, a.State});
  FillList(GetDlgItem(Page, IDC_ACCOUNTS), rows);
}

// Layout in pixels: the note is 36 high at kTop, the list is 200 high at kTop+40, and the buttons
// sit at kTop+248 (40+200+8), 88 apart at x 10, 98 and 186.
void MakeAccountsPage(::HWND Page, const TSheet& Sheet) {
  Make(Page, L"STATIC",
       "邮件客户端以 用户#服务器 登录、用本地密码作密码时，代理用账户的 OAuth 令牌登录服务器。",
       SS_LEFT, -1, kLeft, kTop, kLabelWidth + kEditWidth, 36);
  MakeList(Page, IDC_ACCOUNTS, kLeft, kTop + 40, kLabelWidth + kEditWidth, 200,
           {{"账户", 90}, {"用户", 130}, {"服务器", 150}, {"状态", 80}});
  int x = kLeft;
  for (auto [id, text] : {std::pair{IDC_ADD, "添加…"}, std::pair{IDC_REMOVE, "删除"},
                          std::pair{IDC_AUTHORIZE, "授权…"}}) {
    Make(Page, L"BUTTON", text, BS_PUSHBUTTON | WS_TABSTOP, id, x, kTop + 248, 80, 26);
    x += 88;
  }
  ShowAccounts(Page, Sheet);
}

// Runs once per tab, from its WM_INITDIALOG, using the sheet's current Values.
void MakeControls(::HWND Page, const TPage& P) {
  if (P.Title == kAccountsPage) {
    MakeAccountsPage(Page, *P.Sheet);
    return;
  }
  auto make = [Page](const wchar_t* Class, const std::string& Text, DWORD Style, int Id, int X,
                     int Y, int W, int H, DWORD ExStyle = 0) {
    return Make(Page, Class, Text, Style, Id, X, Y, W, H, ExStyle);
  };
  int y = kTop;
  for (const auto& [field, id] : PageFields(P.Title)) {
    // Values was copied from Stored, which has every field's name, so this lookup finds a string
    // for every field.
    const std::string value = P.Sheet->Values[FieldName(*field)];
    switch (field->Kind) {
      case TFieldKind::Flag: {
        ::HWND box = make(L"BUTTON", field->Label, BS_AUTOCHECKBOX | WS_TABSTOP, id, kLeft, y,
                          kLabelWidth + kEditWidth, 20);
        SendMessageW(box, BM_SETCHECK, FlagValue(value, field->DefaultOn) ? BST_CHECKED : 0, 0);
        break;
      }
      case TFieldKind::Choice: {
        make(L"STATIC", field->Label, SS_LEFT, id + 1, kLeft, y + 3, kLabelWidth, 18);
        ::HWND combo = make(WC_COMBOBOXW, "", CBS_DROPDOWNLIST | WS_TABSTOP | WS_VSCROLL, id,
                            kLeft + kLabelWidth, y, kEditWidth, 200);
        // selected stays 0 when no choice's Stored text matches the value, ignoring case. So an
        // empty or unknown value shows the first choice, and Collect would then store that choice.
        int selected = 0, index = 0;
        for (const TSettingsChoice& c : field->Choices) {
          SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(c.Shown).c_str()));
          if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, value.c_str(), -1, c.Stored, -1) ==
              CSTR_EQUAL)
            selected = index;
          ++index;
        }
        SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
        break;
      }
      case TFieldKind::Text:
      case TFieldKind::Secret: {
        make(L"STATIC", field->Label, SS_LEFT, id + 1, kLeft, y + 3, kLabelWidth, 18);
        ::HWND edit = make(
            L"EDIT", value,
            ES_AUTOHSCROLL | WS_TABSTOP | (field->Kind == TFieldKind::Secret ? ES_PASSWORD : 0), id,
            kLeft + kLabelWidth, y, kEditWidth, 22, WS_EX_CLIENTEDGE);
        // The hint shows greyed only while the edit is empty.
        SendMessageW(edit, EM_SETCUEBANNER, TRUE,
                     reinterpret_cast<LPARAM>(Wide(field->Hint).c_str()));
        break;
      }
    }
    // Rows are 28 pixels apart; the fourth field sits at y 12+3*28 = 96.
    y += kRow;
  }
  // The list starts just under the last field row, and the button starts 162 below that row.
  if (P.Title == kServersPage) {
    MakeList(Page, IDC_KNOWN, kLeft, y + 4, kLabelWidth + kEditWidth, 150,
             {{"已知服务器", 170}, {"证书指纹（SHA-256）", 280}});
    make(L"BUTTON", "忘记所选服务器", BS_PUSHBUTTON | WS_TABSTOP, IDC_FORGET, kLeft, y + 162, 140,
         26);
    ShowKnownServers(Page, *P.Sheet);
  }
}

// The page's controls back into the sheet's values.
void Collect(::HWND Page) {
  // Holds for every page in Sheet.Pages, since PageProc stores the pointer before the page is
  // added there.
  const auto* p = reinterpret_cast<const TPage*>(GetWindowLongPtrW(Page, DWLP_USER));
  for (const auto& [field, id] : PageFields(p->Title)) {
    ::HWND c = GetDlgItem(Page, id);
    std::string value;
    switch (field->Kind) {
      case TFieldKind::Flag:
        // Flags are kept as "1" or "0", the same text that Apply compares against the default.
        value = SendMessageW(c, BM_GETCHECK, 0, 0) == BST_CHECKED ? "1" : "0";
        break;
      case TFieldKind::Choice: {
        const LRESULT i = SendMessageW(c, CB_GETCURSEL, 0, 0);
        // With no selection CB_GETCURSEL gives -1, and the value stays empty.
        if (i >= 0 && static_cast<size_t>(i) < field->Choices.size())
          value = field->Choices[static_cast<size_t>(i)].Stored;
        break;
      }
      case TFieldKind::Text:
        value = Trim(ControlText(c));
        break;
      case TFieldKind::Secret:
        value = ControlText(c);  // a password keeps its blanks
        break;
    }
    // Overwrites the sheet's copy, so leaving a tab and coming back rebuilds nothing but keeps
    // what was typed.
    p->Sheet->Values[FieldName(*field)] = value;
  }
}

// OK: every page made so far gives its values, the first page to hear of it checks and writes
// them all, once; a value that cannot be used keeps the sheet open on it.
bool Apply(TSheet& Sheet) {
  if (Sheet.Saved) return true;
  // Every page made so far is read, not only the one that got PSN_APPLY.
  for (::HWND p : Sheet.Pages) Collect(p);
  TSettingsValues values;
  for (const TSettingsField& f : SettingsFields()) {
    std::string value = Sheet.Values[FieldName(f)];
    // A flag left at its default, and not in the file, stays unwritten.
    if (f.Kind == TFieldKind::Flag && value == (f.DefaultOn ? "1" : "0") &&
        Sheet.Stored[FieldName(f)].empty())
      value.clear();
    values.emplace_back(f.Section, f.Key, value);
  }
  try {
    // A non-empty result lists the problems. Returning false makes PageProc answer
    // PSNRET_INVALID_NOCHANGEPAGE, which keeps the sheet open on that page.
    if (const std::string problems = SaveSettingsValues(Sheet.File, values); !problems.empty()) {
      ShowMessageBox(mbError, "这些设置无法使用，没有保存：" + problems);
      return false;
    }
  } catch (const std::exception& E) {
    ShowMessageBox(mbError, E.what());
    return false;
  }
  // Set only after success, so a failed attempt is tried again on the next OK.
  Sheet.Saved = true;
  return true;
}

// The account being added: its fields come from the shared list, in pixels under each other.
struct TAccountAsk {
  // Passed as the dialog's parameter, so that OK can add the account to this sheet's accounts.
  TSheet* Sheet;
};

// WM_INITDIALOG builds one row per value with identifiers counting up from IDC_ACCOUNT_FIRST:
// name, provider, each account key, then mechanism. OK reads them back in that same order.
INT_PTR CALLBACK AccountProc(::HWND Box, UINT Msg, WPARAM WParam, LPARAM LParam) {
  constexpr int label = 230, edit = 200;
  if (Msg == WM_INITDIALOG) {
    SetWindowLongPtrW(Box, DWLP_USER, LParam);
    int y = 10, id = IDC_ACCOUNT_FIRST;
    // Each row is 30 pixels below the last. Labels take -1 as their identifier, so only the inputs
    // use up identifiers.
    auto row = [&](const std::string& Label, bool Choice, const std::vector<const char*>& Items) {
      Make(Box, L"STATIC", Label, SS_LEFT, -1, 10, y + 3, label, 18);
      if (Choice) {
        ::HWND combo = Make(Box, WC_COMBOBOXW, "", CBS_DROPDOWNLIST | WS_TABSTOP | WS_VSCROLL, id,
                            10 + label, y, edit, 120);
        for (const char* i : Items)
          SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(i).c_str()));
        // The first item is preselected, so a choice is never empty.
        SendMessageW(combo, CB_SETCURSEL, 0, 0);
      } else {
        Make(Box, L"EDIT", "", ES_AUTOHSCROLL | WS_TABSTOP, id, 10 + label, y, edit, 22,
             WS_EX_CLIENTEDGE);
      }
      ++id;
      y += 30;
    };
    row("账户名：", false, {});
    row("提供者：", true, kProviders);
    for (const auto& [key, words] : AccountKeys()) row(std::string(words) + "：", false, {});
    row("机制：", true, kMechanisms);
    // The fields come first in the order of the keys (made after the template's OK and Cancel,
    // they would follow them), and the name takes the keys.
    for (int button : {IDOK, IDCANCEL})
      SetWindowPos(GetDlgItem(Box, button), HWND_BOTTOM, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    SetFocus(GetDlgItem(Box, IDC_ACCOUNT_FIRST));
    return FALSE;  // the focus is set
  }
  if (Msg != WM_COMMAND) return FALSE;
  if (LOWORD(WParam) == IDCANCEL) {
    EndDialog(Box, IDCANCEL);
    return TRUE;
  }
  if (LOWORD(WParam) != IDOK) return FALSE;
  auto* ask = reinterpret_cast<TAccountAsk*>(GetWindowLongPtrW(Box, DWLP_USER));
  auto text = [Box](int Id) { return Trim(ControlText(GetDlgItem(Box, Id))); };
  int id = IDC_ACCOUNT_FIRST;
  const std::string name = text(id++);
  // This order must match the order the rows were made in WM_INITDIALOG, or each value would be
  // read from the wrong control.
  std::vector<std::pair<std::string, std::string>> fields = {{"provider", text(id++)}};
  for (const auto& [key, words] : AccountKeys()) fields.emplace_back(key, text(id++));
  fields.emplace_back("mechanism", text(id++));
  try {
    // On problems the box stays open, since EndDialog is not called, so the user can correct the
    // entries.
    if (const std::string problems = ask->Sheet->Accounts.Add(name, fields); !problems.empty()) {
      ShowMessageBox(mbError, "这个账户无法使用，没有保存：" + problems);
      return TRUE;
    }
  } catch (const std::exception& E) {
    ShowMessageBox(mbError, E.what());
    return TRUE;
  }
  EndDialog(Box, IDOK);
  return TRUE;
}

// LParam points at the caller's string. It is written only on OK, so a cancel leaves it empty.
INT_PTR CALLBACK PasswordProc(::HWND Box, UINT Msg, WPARAM WParam, LPARAM LParam) {
  if (Msg == WM_INITDIALOG) {
    SetWindowLongPtrW(Box, DWLP_USER, LParam);
    return TRUE;
  }
  if (Msg != WM_COMMAND || (LOWORD(WParam) != IDOK && LOWORD(WParam) != IDCANCEL)) return FALSE;
  if (LOWORD(WParam) == IDOK)
    *reinterpret_cast<std::string*>(GetWindowLongPtrW(Box, DWLP_USER)) =
        ControlText(GetDlgItem(Box, IDC_PASSWORD));
  EndDialog(Box, LOWORD(WParam));
  return TRUE;
}

// Handles button clicks on any page. Only the accounts page and the servers page make the buttons
// these identifiers name.
void Command(::HWND Page, TSheet& Sheet, int Id) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  switch (Id) {
    case IDC_FORGET: {
      // Nothing happens when no server is selected. After an attempt the list is reread from the
      // file, whether or not it failed.
      const std::string server = SelectedName(GetDlgItem(Page, IDC_KNOWN));
      if (server.empty()) return;
      try {
        TKnownServers(Sheet.KnownServersFile).Forget(server);
      } catch (const std::exception& E) {
        ShowMessageBox(mbError, E.what());
      }
      ShowKnownServers(Page, Sheet);
      return;
    }
    case IDC_ADD: {
      TAccountAsk ask{&Sheet};
      // The sheet window owns the box, which keeps the box modal to the sheet. The list is
      // refreshed only when an account was added.
      if (DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_ACCOUNT), GetParent(Page), AccountProc,
                          reinterpret_cast<LPARAM>(&ask)) == IDOK)
        ShowAccounts(Page, Sheet);
      return;
    }
    case IDC_REMOVE: {
      const std::string name = SelectedName(GetDlgItem(Page, IDC_ACCOUNTS));
      if (name.empty()) return;
      try {
        Sheet.Accounts.Remove(name);
      } catch (const std::exception& E) {
        ShowMessageBox(mbError, E.what());
      }
      // Refreshed even after a failed removal, so the list shows what the accounts hold.
      ShowAccounts(Page, Sheet);
      return;
    }
    case IDC_AUTHORIZE: {
      const std::string name = SelectedName(GetDlgItem(Page, IDC_ACCOUNTS));
      std::string password;
      // It stops without asking anything on no selection, a cancelled box, or an empty password.
      if (name.empty() ||
          DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_PASSWORD), GetParent(Page), PasswordProc,
                          reinterpret_cast<LPARAM>(&password)) != IDOK ||
          password.empty())
        return;
      // The answer comes while the sheet is open (its loop runs the sockets), or not at all.
      Sheet.Accounts.Authorize(name, password, [Page, &Sheet, name](const std::string& Failure) {
        if (IsWindow(Page)) ShowAccounts(Page, Sheet);
        if (Failure.empty())
          MessageBoxW(GetParent(Page), Wide("账户 " + name + " 已授权。").c_str(),
                      Wide(kAppTitle).c_str(), MB_OK | MB_ICONINFORMATION);
        else
          ShowMessageBox(mbError, "账户 " + name + " 未能授权：" + Failure);
      });
      return;
    }
    default:
      return;
  }
}

INT_PTR CALLBACK PageProc(::HWND Page, UINT Msg, WPARAM WParam, LPARAM LParam) {
  switch (Msg) {
    case WM_INITDIALOG: {
      // For a property page, WM_INITDIALOG's LParam points at its PROPSHEETPAGEW, whose lParam
      // carries the TPage.
      auto* p = reinterpret_cast<TPage*>(reinterpret_cast<PROPSHEETPAGEW*>(LParam)->lParam);
      SetWindowLongPtrW(Page, DWLP_USER, reinterpret_cast<LONG_PTR>(p));
      p->Sheet->Pages.push_back(Page);
      MakeControls(Page, *p);
      return TRUE;
    }
    case WM_COMMAND: {
      auto* p = reinterpret_cast<TPage*>(GetWindowLongPtrW(Page, DWLP_USER));
      // Only clicks are acted on; other notices, such as edit or selection changes, pass through.
      if (p && HIWORD(WParam) == BN_CLICKED) Command(Page, *p->Sheet, LOWORD(WParam));
      return FALSE;
    }
    case WM_NOTIFY: {
      auto* p = reinterpret_cast<TPage*>(GetWindowLongPtrW(Page, DWLP_USER));
      const auto* header = reinterpret_cast<const NMHDR*>(LParam);
      if (header->code == PSN_KILLACTIVE) {
        Collect(Page);
        // Collecting on leave keeps a tab's edits in Values. FALSE lets the page change.
        SetWindowLongPtrW(Page, DWLP_MSGRESULT, FALSE);
        return TRUE;
      }
      if (header->code == PSN_APPLY) {
        SetWindowLongPtrW(Page, DWLP_MSGRESULT,
                          Apply(*p->Sheet) ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

// Runs a modal sheet; the settings are written only when OK's Apply succeeds. The known-servers
// and accounts actions take effect at once, independent of OK or Cancel.
void ShowSettingsSheet(uint64_t Owner, const std::string& SettingsFile,
                       const std::string& KnownServersFile) {
  TSheet sheet(SettingsFile);
  sheet.KnownServersFile = KnownServersFile;
  const TIniFile ini(SettingsFile);
  std::vector<std::string> titles;
  for (const TSettingsField& f : SettingsFields()) {
    sheet.Stored[FieldName(f)] = ini.ReadString(f.Section, f.Key, "");
    // A new tab starts each time a field's page differs from the one before it; fields on pages A,
    // A, B give tabs A, B, then the accounts tab.
    if (titles.empty() || titles.back() != f.Page) titles.push_back(f.Page);
  }
  // Both maps start equal: Stored keeps the file's values for Apply's flag test, and Values gets
  // the edits.
  sheet.Values = sheet.Stored;
  titles.push_back(kAccountsPage);
  // The loop filling pages ends before any address is taken, so a later push_back cannot move the
  // TPages that lParam points to.
  std::vector<TPage> pages;
  for (const std::string& t : titles) pages.push_back({&sheet, t});
  std::vector<std::wstring> wideTitles;
  for (const std::string& t : titles) wideTitles.push_back(Wide(t));
  std::vector<HPROPSHEETPAGE> handles;
  for (size_t i = 0; i < pages.size(); ++i) {
    PROPSHEETPAGEW page{};
    page.dwSize = sizeof(page);
    page.dwFlags = PSP_USETITLE;
    page.hInstance = GetModuleHandleW(nullptr);
    page.pszTemplate = MAKEINTRESOURCEW(IDD_PAGE_SETTINGS);
    page.pszTitle = wideTitles[i].c_str();
    page.pfnDlgProc = PageProc;
    page.lParam = reinterpret_cast<LPARAM>(&pages[i]);
    handles.push_back(CreatePropertySheetPageW(&page));
  }
  PROPSHEETHEADERW header{};
  header.dwSize = sizeof(header);
  // There is no Apply Now button, so writing happens only on OK.
  header.dwFlags = PSH_NOAPPLYNOW | PSH_NOCONTEXTHELP;
  header.hwndParent = Native(Owner);
  header.hInstance = GetModuleHandleW(nullptr);
  const std::wstring caption = L"设置";
  header.pszCaption = caption.c_str();
  header.nPages = static_cast<UINT>(handles.size());
  header.phpage = handles.data();
  // Returns when the sheet closes. Until then sheet, pages and titles stay alive on this stack.
  PropertySheetW(&header);
}

}  // namespace qv
